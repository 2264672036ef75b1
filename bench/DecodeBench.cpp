// Measures decoders alone: each picture decoded at full size, the median
// wall and CPU time over the runs (the decoders run on one thread, so on a
// busy machine the CPU time is the steadier) and the growth of the
// process's peak resident memory during one decode, with what came out.
//   picformats-bench-decode [--repeat N] [--target WxH] [--costly [--only TEXT]] [--write DIR] [PICTURE...]
// --costly adds the pictures that once cost a decoder seconds or gigabytes
// for a few bytes (made in code, tests/support/CostlyRasters), those whose
// name holds TEXT with --only; --target decodes for a picture of at least
// that size, as a preview cell asks (default: full size); --write DIR
// keeps them as files for the whole-conversion bench.

#include "imaging/Flat.h"
#include "imaging/core/Files.h"
#include "tests/support/CostlyRasters.h"
#include "tests/support/PeakMemory.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kUsageExit = 2;

const char* const kUsage = "usage: picformats-bench-decode [--repeat N] [--target WxH] [--costly [--only TEXT]] [--write DIR] "
    "[PICTURE...]\n";

struct Input {
    std::string name;
    std::vector<std::uint8_t> bytes;
};

double cpuMilliseconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) * 1e-6;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

const char* shortfallName(imaging::Shortfall shortfall)
{
    switch (shortfall) {
    case imaging::Shortfall::None: return "complete";
    case imaging::Shortfall::CutShort: return "cut-short";
    case imaging::Shortfall::Damaged: return "damaged";
    case imaging::Shortfall::OutOfTime: return "out-of-time";
    }
    return "?";
}

void benchOne(const Input& input, int repeat, const imaging::DecodeRequest& request)
{
    const imaging::Bytes bytes(input.bytes.data(), input.bytes.size());
    std::vector<double> times, cpu;
    std::uint64_t peak = 0;
    imaging::Status status = imaging::Status::Ok;
    int width = 0, height = 0;
    imaging::Completeness completeness;
    for (int run = 0; run < repeat; ++run) {
        const testing_support::PeakGrowth growth;
        imaging::Picture picture;
        const double cpu0 = cpuMilliseconds();
        const auto t0 = std::chrono::steady_clock::now();
        status = imaging::decodeBytes(bytes, request, picture);
        const auto t1 = std::chrono::steady_clock::now();
        cpu.push_back(cpuMilliseconds() - cpu0);
        times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        peak = std::max(peak, growth.bytes());
        width = picture.width();
        height = picture.height();
        completeness = picture.completeness;
    }
    std::printf("%s\t%zu\t%s\t%d\t%d\t%s %.3f\t%.0f\t%.0f\t%.0f\n", input.name.c_str(), input.bytes.size(),
                imaging::statusText(status), width, height, shortfallName(completeness.shortfall),
                completeness.arrived, median(times), median(cpu), double(peak) / (1 << 20));
    std::fflush(stdout);
}

bool writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

const char* extensionOf(const std::string& name)
{
    const std::string kind = name.substr(0, name.find('-'));
    if (kind == "jpeg")
        return ".jpg";
    if (kind == "tiff")
        return ".tif";
    return kind == "bmp" ? ".bmp" : ".png";
}

}  // namespace

int main(int argc, char** argv)
{
    int repeat = 1;
    bool costly = false;
    std::string writeDir;
    std::string only;
    imaging::DecodeRequest request;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--repeat" && i + 1 < argc) {
            const char* text = argv[++i];
            const auto [end, ec] = std::from_chars(text, text + std::strlen(text), repeat);
            if (ec != std::errc() || *end || repeat < 1) {
                std::fputs(kUsage, stderr);
                return kUsageExit;
            }
        } else if (arg == "--costly") {
            costly = true;
        } else if (arg == "--target" && i + 1 < argc) {
            if (std::sscanf(argv[++i], "%dx%d", &request.targetWidth, &request.targetHeight) != 2 ||
                !request.reduced()) {
                std::fputs(kUsage, stderr);
                return kUsageExit;
            }
        } else if (arg == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else if (arg == "--write" && i + 1 < argc) {
            writeDir = argv[++i];
        } else if (arg == "--help" || arg == "-h" || arg.starts_with("--")) {
            std::fputs(kUsage, arg.starts_with("--h") || arg == "-h" ? stdout : stderr);
            return arg.starts_with("--h") || arg == "-h" ? 0 : kUsageExit;
        } else {
            paths.push_back(arg);
        }
    }
    if (paths.empty() && !costly) {
        std::fputs(kUsage, stderr);
        return kUsageExit;
    }
    imaging::StartupToken token = 0;
    imaging::GdiplusStartup(&token);
    std::puts("picture\tbytes\tstatus\twidth\theight\tarrived\tdecode_ms\tcpu_ms\tpeak_growth_mb");
    for (const std::string& path : paths) {
        imaging::FileBytes file;
        if (imaging::FileBytes::load(path, file) != imaging::Status::Ok) {
            std::fprintf(stderr, "picformats-bench-decode: cannot read %s\n", path.c_str());
            continue;
        }
        const Input input{std::filesystem::path(path).filename().string(), {file.bytes().begin(), file.bytes().end()}};
        benchOne(input, repeat, request);
    }
    if (costly) {
        for (testing_support::CostlyRaster& raster : testing_support::costlyRasters()) {
            if (raster.name.find(only) == std::string::npos)
                continue;
            Input input{raster.name, std::move(raster.bytes)};
            if (!writeDir.empty() &&
                !writeFile(std::filesystem::path(writeDir) / (input.name + extensionOf(input.name)), input.bytes))
                std::fprintf(stderr, "picformats-bench-decode: cannot write %s\n", input.name.c_str());
            benchOne(input, repeat, request);
        }
    }
    imaging::GdiplusShutdown(token);
    return 0;
}
