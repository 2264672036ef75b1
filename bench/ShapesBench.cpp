// Measures each encoder on a picture made here, of any shape: the time and
// the growth of peak memory of one encode, its bytes counted and dropped.
// A picture of extreme aspect ratio should cost about what a square one of
// the same pixel count costs.
//   picformats-bench-shapes WIDTH HEIGHT [ENCODER...]
// ENCODER is bmp, jpeg, gif, png or tiff (default: all); prints
// `encoder width height ms peak_growth_mb bytes status` per encoder.

#include "imaging/codecs/Bmp.h"
#include "imaging/codecs/Gif.h"
#include "imaging/codecs/Jpeg.h"
#include "imaging/codecs/Png.h"
#include "imaging/codecs/Tiff.h"
#include "imaging/core/Process.h"
#include "imaging/core/Sinks.h"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kUsageExit = 2;

const char* const kUsage = "usage: picformats-bench-shapes WIDTH HEIGHT [bmp|jpeg|gif|png|tiff...]\n";

// Counts what is written and keeps nothing: the encoders' own memory is
// what is measured.
class CountingSink final : public imaging::ByteSink {
public:
    bool write(const void*, std::size_t size) override
    {
        position_ += size;
        size_ = std::max(size_, position_);
        return true;
    }
    bool seek(std::uint64_t position) override
    {
        position_ = position;
        return true;
    }
    std::uint64_t tell() const override { return position_; }
    std::uint64_t size() const override { return size_; }
    std::size_t readAt(std::uint64_t, void*, std::size_t) override { return 0; }
    bool flush() override { return true; }

private:
    std::uint64_t position_ = 0;
    std::uint64_t size_ = 0;
};

double peakMegabytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

// A photo-like picture: smooth ramps with a little noise, so that neither
// a palette nor long matches make it trivially cheap.
imaging::Status makePicture(int width, int height, imaging::Picture& out)
{
    if (imaging::Status s = imaging::PixelBuffer::allocate(width, height, imaging::PixelFormat::Rgb24, out.pixels);
        s != imaging::Status::Ok)
        return s;
    std::uint32_t state = 1;
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = out.pixels.row(y);
        for (int x = 0; x < width; ++x) {
            state = state * 1664525u + 1013904223u;
            const int noise = int(state >> 29);
            row[3 * x] = std::uint8_t((x + y) / 64 + noise);
            row[3 * x + 1] = std::uint8_t(x / 32 + noise);
            row[3 * x + 2] = std::uint8_t(y / 32 + noise);
        }
    }
    return imaging::Status::Ok;
}

struct Encoder {
    const char* name;
    imaging::EncodeFn encode;
};

constexpr Encoder kEncoders[] = {{"bmp", imaging::codecs::bmp::encode},
                                 {"jpeg", imaging::codecs::jpeg::encode},
                                 {"gif", imaging::codecs::gif::encode},
                                 {"png", imaging::codecs::png::encode},
                                 {"tiff", imaging::codecs::tiff::encode}};

bool parse(std::string_view text, int& value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value > 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // The program's allocator settings: which buffers come from the system
    // changes what an encode costs.
    imaging::makeProcessWideChoices();
    int width = 0, height = 0;
    if (argc < 3 || !parse(argv[1], width) || !parse(argv[2], height)) {
        std::fputs(kUsage, stderr);
        return kUsageExit;
    }
    std::vector<const Encoder*> chosen;
    for (int i = 3; i < argc; ++i) {
        const Encoder* found = nullptr;
        for (const Encoder& e : kEncoders)
            if (std::strcmp(argv[i], e.name) == 0)
                found = &e;
        if (!found) {
            std::fputs(kUsage, stderr);
            return kUsageExit;
        }
        chosen.push_back(found);
    }
    if (chosen.empty())
        for (const Encoder& e : kEncoders)
            chosen.push_back(&e);
    imaging::Picture picture;
    if (makePicture(width, height, picture) != imaging::Status::Ok) {
        std::fprintf(stderr, "picformats-bench-shapes: no memory for %d x %d\n", width, height);
        return 1;
    }
    std::printf("encoder\twidth\theight\tms\tpeak_growth_mb\tbytes\tstatus\n");
    for (const Encoder* e : chosen) {
        const double before = peakMegabytes();
        CountingSink sink;
        const auto start = std::chrono::steady_clock::now();
        const imaging::Status s = e->encode(picture, sink);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        std::printf("%s\t%d\t%d\t%.1f\t%.1f\t%llu\t%s\n", e->name, width, height, ms, peakMegabytes() - before,
                    static_cast<unsigned long long>(sink.size()), imaging::statusText(s));
        std::fflush(stdout);
    }
    return 0;
}
