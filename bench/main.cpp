// Measures the conversion the window's convert command runs and the paints
// that follow it, picture by picture, and prints one tab-separated line per
// picture.

#include "conversion/Convert.h"
#include "conversion/FileNames.h"
#include "imaging/Objects.h"
#include "imaging/core/Files.h"
#include "imaging/core/Process.h"
#include "ui/PaintProbe.h"

#include <QApplication>
#include <QImage>
#include <QString>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <system_error>
#include <vector>

namespace {

constexpr int kUsageExit = 2;

const char* const kUsage = "usage: picformats-bench [--out DIR] [--paint DIR] [--repeat N] PICTURE...\n";

const char* const kHelp =
    "Converts each PICTURE exactly as the window's convert command does (decode\n"
    "once, then BMP, JPEG, GIF, PNG and TIFF in that order) and prints a header\n"
    "and one tab-separated line per picture:\n"
    "  picture width height decode_ms bmp_ms jpg_ms gif_ms png_ms tif_ms total_ms\n"
    "  paint_ms repaint_ms peak_rss_mb written\n"
    "\n"
    "  --out DIR     write the five files into DIR (created when missing); default:\n"
    "                a fresh temporary folder, removed at exit\n"
    "  --paint DIR   also save the window's client area, painted offscreen after\n"
    "                the conversion, as DIR/<name>.png\n"
    "  --repeat N    convert (and paint) each picture N times and report the\n"
    "                median of each time column (default 1)\n"
    "\n"
    "Each row's time is its own encode and rename; the rows run side by side, so\n"
    "total_ms, the whole conversion from the decode to the last rename, is less\n"
    "than their sum. paint_ms is the window's first paint after the conversion,\n"
    "repaint_ms the paint right after it, nothing changed in between; both are\n"
    "'-' while the window cannot paint. written counts the files written (0-5); a\n"
    "picture that cannot be decoded shows 0 and does not change the exit status.\n"
    "peak_rss_mb is the process's peak resident memory after that picture. It\n"
    "never goes down, so a line shows the largest of all pictures so far; run\n"
    "the bench once per picture to measure each on its own.\n";

struct Options {
    std::string outDir;
    std::string paintDir;
    int repeat = 1;
    std::vector<std::string> pictures;
};

int usageError(const std::string& message)
{
    std::fprintf(stderr, "picformats-bench: %s\n%s", message.c_str(), kUsage);
    return kUsageExit;
}

std::optional<int> parseCount(std::string_view text)
{
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Returns -1 when the options are fine, otherwise the exit status.
int parseOptions(int argc, char** argv, Options& options)
{
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
            options.pictures.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (arg != "--out" && arg != "--paint" && arg != "--repeat")
            return usageError("unknown option " + std::string(arg));
        if (i + 1 >= argc)
            return usageError(std::string(arg) + " needs a value");
        const std::string_view value = argv[++i];
        if (value.empty())
            return usageError(std::string(arg) + " needs a value");
        if (arg == "--out") {
            options.outDir = value;
        } else if (arg == "--paint") {
            options.paintDir = value;
        } else {
            const std::optional<int> n = parseCount(value);
            if (!n || *n < 1)
                return usageError("--repeat needs a whole number of at least 1, not " + std::string(value));
            options.repeat = *n;
        }
    }
    if (options.pictures.empty())
        return usageError("no pictures given");
    return -1;
}

// The default output folder: made fresh, removed with everything in it when
// the bench ends.
class ScratchFolder {
public:
    ScratchFolder()
    {
        std::error_code ec;
        std::string pattern = (std::filesystem::temp_directory_path(ec) / "picformats-bench-XXXXXX").string();
        if (!ec && ::mkdtemp(pattern.data()))
            path_ = pattern;
    }
    ~ScratchFolder()
    {
        if (path_.empty())
            return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

bool ensureFolder(const std::string& folder)
{
    std::error_code ec;
    std::filesystem::create_directories(imaging::pathFromBytes(folder), ec);
    if (std::filesystem::is_directory(imaging::pathFromBytes(folder), ec))
        return true;
    std::fprintf(stderr, "picformats-bench: cannot use folder %s\n", folder.c_str());
    return false;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Locale-independent: QApplication switches the C library to the user's
// locale, and a decimal comma would break every reader of this output.
std::string fixed1(double value)
{
    char text[64];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 1);
    return error == std::errc() ? std::string(text, end) : std::string("nan");
}

double peakRssMegabytes()
{
    rusage usage {};
    if (::getrusage(RUSAGE_SELF, &usage) != 0)
        return 0;
    return double(usage.ru_maxrss) / 1024.0;  // Linux reports kilobytes
}

constexpr std::size_t kRows = conversion::kOutputFormats.size();
constexpr std::size_t kColumns = kRows + 4;  // decode, the rows, total, paint, repaint
constexpr std::size_t kDecodeColumn = 0;
constexpr std::size_t kTotalColumn = kRows + 1;
constexpr std::size_t kPaintColumn = kRows + 2;
constexpr std::size_t kRepaintColumn = kRows + 3;

struct Measured {
    std::vector<double> columns[kColumns];
    conversion::ConvertReport last;
    bool painted = false;
};

void reportFailures(const std::string& picture, const conversion::ConvertReport& report)
{
    using imaging::Status;
    if (report.decodeStatus != Status::Ok) {
        std::fprintf(stderr, "picformats-bench: %s: decode: %s\n", picture.c_str(),
                     imaging::statusText(report.decodeStatus));
        return;
    }
    for (std::size_t i = 0; i < kRows; ++i)
        if (report.rows[i].status != Status::Ok)
            std::fprintf(stderr, "picformats-bench: %s: %s: %s\n", picture.c_str(),
                         std::string(conversion::kOutputFormats[i].mimeType).c_str(),
                         imaging::statusText(report.rows[i].status));
}

void savePaint(const QImage& image, const std::string& picture, const std::string& paintDir)
{
    const std::string name = conversion::extensionReplaced(conversion::namePart(picture), ".png");
    const std::string target = conversion::withTrailingDelimiter(paintDir) + name;
    if (!image.save(QString::fromStdString(target), "PNG"))
        std::fprintf(stderr, "picformats-bench: cannot save %s\n", target.c_str());
}

Measured measure(const std::string& picture, const std::string& saveFolder, const Options& options)
{
    Measured m;
    for (int run = 0; run < options.repeat; ++run) {
        // A fresh window each run, as after the program's start: what the
        // previous run left in its cells does not help this one.
        ui::PaintProbe window;
        m.last = window.convert(picture, saveFolder);
        m.columns[kDecodeColumn].push_back(m.last.decodeMilliseconds);
        for (std::size_t i = 0; i < kRows; ++i)
            m.columns[1 + i].push_back(m.last.rows[i].milliseconds);
        m.columns[kTotalColumn].push_back(m.last.totalMilliseconds);

        double paintMs = 0;
        double repaintMs = 0;
        const QImage painted = window.paint(&paintMs);
        window.paint(&repaintMs);
        m.painted = !painted.isNull();
        if (m.painted) {
            m.columns[kPaintColumn].push_back(paintMs);
            m.columns[kRepaintColumn].push_back(repaintMs);
        }
        if (m.painted && run + 1 == options.repeat && !options.paintDir.empty())
            savePaint(painted, picture, options.paintDir);
    }
    return m;
}

void printLine(const std::string& picture, const Measured& m)
{
    std::string line = picture;
    line += '\t' + std::to_string(m.last.width) + '\t' + std::to_string(m.last.height);
    for (std::size_t c = 0; c < kPaintColumn; ++c)
        line += '\t' + fixed1(median(m.columns[c]));
    for (std::size_t c : {kPaintColumn, kRepaintColumn})
        line += '\t' + (m.painted ? fixed1(median(m.columns[c])) : std::string("-"));
    line += '\t' + fixed1(peakRssMegabytes());
    line += '\t' + std::to_string(m.last.written());
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

int runBench(const Options& options)
{
    ScratchFolder scratch;
    std::string outDir = options.outDir;
    if (outDir.empty()) {
        outDir = scratch.path();
        if (outDir.empty()) {
            std::fprintf(stderr, "picformats-bench: cannot make a temporary folder\n");
            return 1;
        }
    } else {
        // An unusable folder still runs every picture: the saves fail and
        // the lines show written 0, as the window would silently do.
        ensureFolder(outDir);
    }
    Options effective = options;
    if (!effective.paintDir.empty() && !ensureFolder(effective.paintDir))
        effective.paintDir.clear();
    const std::string saveFolder = conversion::withTrailingDelimiter(outDir);

    std::printf("picture\twidth\theight\tdecode_ms\tbmp_ms\tjpg_ms\tgif_ms\tpng_ms\ttif_ms\ttotal_ms\t"
                "paint_ms\trepaint_ms\tpeak_rss_mb\twritten\n");
    for (const std::string& picture : options.pictures) {
        const Measured m = measure(picture, saveFolder, effective);
        reportFailures(picture, m.last);
        printLine(picture, m);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    imaging::makeProcessWideChoices();
    Options options;
    if (const int exitStatus = parseOptions(argc, argv, options); exitStatus >= 0)
        return exitStatus;

    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Qt gets no command line of ours: it would take options such as
    // -display or -style out of the picture list.
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QApplication app(qtArgc, qtArgv);
    imaging::ImagingSession session;
    return runBench(options);
}
