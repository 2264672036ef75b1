#pragma once

// The process's peak resident memory as the kernel counts it: the pages
// really touched, whatever allocator (or sanitizer) is in between. For the
// fuzz harness's memory rule and the decode bench.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace testing_support {

// A field of /proc/self/status, in kilobytes ("VmRSS:", "VmHWM:").
inline std::uint64_t statusKilobytes(const char* field)
{
    std::FILE* status = std::fopen("/proc/self/status", "re");
    if (!status)
        return 0;
    char line[256];
    std::uint64_t kilobytes = 0;
    const std::size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, status))
        if (std::strncmp(line, field, length) == 0) {
            kilobytes = std::strtoull(line + length, nullptr, 10);
            break;
        }
    std::fclose(status);
    return kilobytes;
}

// How much the process's peak resident memory grows over the object's life.
class PeakGrowth {
public:
    PeakGrowth()
    {
        // Writing 5 resets the peak to what is resident now. Where that is
        // not allowed, only growth beyond the earlier peak is seen.
        std::FILE* clear = std::fopen("/proc/self/clear_refs", "we");
        bool reset = clear && std::fputs("5", clear) >= 0;
        if (clear)
            reset = std::fclose(clear) == 0 && reset;
        start_ = statusKilobytes(reset ? "VmRSS:" : "VmHWM:");
    }
    std::uint64_t bytes() const
    {
        const std::uint64_t peak = statusKilobytes("VmHWM:");
        return peak > start_ ? (peak - start_) * 1024 : 0;
    }

private:
    std::uint64_t start_ = 0;
};

}  // namespace testing_support
