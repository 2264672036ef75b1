// Measures one encoder alone: decodes each picture once, encodes it to memory
// N times and prints the median wall time, the median CPU time of the whole
// process (every encoder thread counted) and the bytes written.
//   picformats-bench-encoder [--encoder NAME] [--repeat N] [--out DIR] PICTURE...

#include "imaging/CodecTable.h"
#include "imaging/codecs/Bmp.h"
#include "imaging/codecs/Gif.h"
#include "imaging/codecs/Jpeg.h"
#include "imaging/codecs/Png.h"
#include "imaging/codecs/Tiff.h"
#include "imaging/core/Sinks.h"
#include "imaging/core/Process.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kUsageExit = 2;

const char* const kUsage =
    "usage: picformats-bench-encoder [--encoder bmp|jpeg|gif|png|tiff] [--repeat N] [--out DIR] PICTURE...\n";

struct Encoder {
    std::string_view name;
    imaging::EncodeFn encode;
};

constexpr Encoder kEncoders[] = {
    {"bmp", imaging::codecs::bmp::encode},   {"jpeg", imaging::codecs::jpeg::encode},
    {"gif", imaging::codecs::gif::encode},   {"png", imaging::codecs::png::encode},
    {"tiff", imaging::codecs::tiff::encode},
};

const Encoder* findEncoder(std::string_view name)
{
    for (const Encoder& e : kEncoders)
        if (e.name == name)
            return &e;
    return nullptr;
}

int usageError()
{
    std::fputs(kUsage, stderr);
    return kUsageExit;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double cpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

bool readFile(const std::string& path, std::vector<std::uint8_t>& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

int benchOne(const Encoder& encoder, const std::string& path, int repeat, const std::string& outDir)
{
    std::vector<std::uint8_t> file;
    if (!readFile(path, file)) {
        std::fprintf(stderr, "picformats-bench-encoder: cannot read %s\n", path.c_str());
        return 1;
    }
    const imaging::CodecInfo* codec = imaging::findDecoder(imaging::Bytes(file.data(), file.size()));
    imaging::Picture picture;
    if (!codec || codec->decode(imaging::Bytes(file.data(), file.size()), {}, picture) != imaging::Status::Ok) {
        std::fprintf(stderr, "picformats-bench-encoder: cannot decode %s\n", path.c_str());
        return 1;
    }
    std::vector<double> wall, cpu;
    std::vector<std::uint8_t> written;
    for (int run = 0; run < repeat; ++run) {
        imaging::MemorySink sink;
        const double cpu0 = cpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        const imaging::Status s = encoder.encode(picture, sink);
        const auto t1 = std::chrono::steady_clock::now();
        cpu.push_back(cpuSeconds() - cpu0);
        wall.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        if (s != imaging::Status::Ok) {
            std::fprintf(stderr, "picformats-bench-encoder: %s: %s\n", path.c_str(), imaging::statusText(s));
            return 1;
        }
        written = sink.bytes();
    }
    if (!outDir.empty()) {
        std::filesystem::path name = std::filesystem::path(path).filename();
        name.replace_extension(std::filesystem::path(encoder.name));
        const std::filesystem::path target = std::filesystem::path(outDir) / name;
        std::ofstream(target, std::ios::binary).write(reinterpret_cast<const char*>(written.data()),
                                                      std::streamsize(written.size()));
    }
    std::printf("%s\t%d\t%d\t%.1f\t%.3f\t%zu\n", path.c_str(), picture.width(), picture.height(), median(wall),
                median(cpu), written.size());
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    imaging::makeProcessWideChoices();
    int repeat = 1;
    const Encoder* encoder = findEncoder("gif");
    std::string outDir;
    std::vector<std::string> pictures;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--repeat" || arg == "--out" || arg == "--encoder") && i + 1 < argc) {
            const std::string value = argv[++i];
            if (arg == "--out") {
                outDir = value;
                continue;
            }
            if (arg == "--encoder") {
                encoder = findEncoder(value);
                if (!encoder)
                    return usageError();
                continue;
            }
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), repeat);
            if (error != std::errc() || end != value.data() + value.size() || repeat < 1)
                return usageError();
        } else if (!arg.empty() && arg[0] == '-') {
            return usageError();
        } else {
            pictures.push_back(arg);
        }
    }
    if (pictures.empty())
        return usageError();
    std::printf("picture\twidth\theight\tms\tcpu_s\tbytes\n");
    int status = 0;
    for (const std::string& picture : pictures)
        status |= benchOne(*encoder, picture, repeat, outDir);
    return status;
}
