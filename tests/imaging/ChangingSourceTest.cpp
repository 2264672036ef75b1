// A source picture that another program changes while we read it: a
// download or copy still in progress, an editor saving over it in place, a
// tool rewriting it. Large files are memory-mapped, so a rewrite in place
// shows through the mapping in the middle of a decode, and touching a mapped
// page past a truncated end raises SIGBUS. Whatever the moment, a read ends
// with the picture of the version it opened, whole, or with FileChanged:
// never with a signal, and never Ok with a mix of two versions (or of one
// and the zeros that stand for what was cut off).
//
// Each read runs in a forked child, so a signal kills the child and not the
// test. The child opens the picture (the mapping is made then), tells the
// parent, and uses it; the parent changes the file at several moments of that
// use, measured beforehand on the same file. A conversion in a child is
// raced the same way from the moment it opens the file: it writes the five
// files of one whole version, or none.

#include "conversion/Convert.h"
#include "imaging/Flat.h"
#include "imaging/Objects.h"
#include "tests/support/Fixtures.h"

#include <QImage>
#include <QRect>
#include <QRectF>

#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using imaging::PixelFormat;
using imaging::Status;
using testing_support::Pattern;
using testing_support::TempDir;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr int kCellSide = 110;
// A child's exit code when a use said Ok with pixels of neither version.
constexpr int kMixed = 200;
// A child's exit code when a conversion that read a changed file wrote
// something all the same, or one that said Ok did not write all five.
constexpr int kWroteWrongly = 201;
// A child's exit code when the parent never told it to go on.
constexpr int kNoParent = 202;
// A conversion's exit code when it wrote the five files of the next
// version, whole: it waited for the rewrite to end.
constexpr int kNextVersion = 203;

struct Source {
    const char* name;
    const char* mime;
    // Large enough to be mapped (1 MB and up), and to take some milliseconds
    // to decode; noise, so that each version differs from the other everywhere.
    int width;
    int height;
};

void PrintTo(const Source& source, std::ostream* os) { *os << source.name; }

const Source kSources[] = {
    {"Bmp", "image/bmp", 2400, 1600},  {"Png", "image/png", 2400, 1600}, {"Jpeg", "image/jpeg", 2400, 1600},
    {"Tiff", "image/tiff", 2400, 1600}, {"Gif", "image/gif", 1600, 1000},
};

// Two versions of one picture file: what the child opens, and what another
// program writes there meanwhile.
struct Versions {
    Bytes opened;
    Bytes next;
};

Versions versionsOf(const Source& source)
{
    const auto version = [&](std::uint32_t seed) {
        const imaging::Picture picture =
            testing_support::makePicture(source.width, source.height, PixelFormat::Rgb24, Pattern::Noise, seed);
        return testing_support::encodedAs(source.mime, picture);
    };
    Versions v{version(3), version(4)};
    EXPECT_GT(v.opened.size(), std::size_t{1} << 20) << "too small to be mapped";
    return v;
}

// The opened version, last written long ago: a change now has a later
// modification time even where the file system's clock is coarse.
void writeOpenedVersion(const fs::path& file, const Versions& versions)
{
    testing_support::writeFile(file, versions.opened);
    const timespec longAgo{std::time(nullptr) - 3600, 0};
    const timespec times[2] = {longAgo, longAgo};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

enum class Change { OverwriteInPlace, TruncateAndRewrite, CutToHalf, CutToNothing };

const char* changeName(Change change)
{
    switch (change) {
    case Change::OverwriteInPlace: return "overwritten in place";
    case Change::TruncateAndRewrite: return "truncated and rewritten";
    case Change::CutToHalf: return "cut to half";
    case Change::CutToNothing: return "cut to nothing";
    }
    return "?";
}

constexpr Change kChanges[] = {Change::OverwriteInPlace, Change::TruncateAndRewrite, Change::CutToHalf,
                               Change::CutToNothing};

void apply(Change change, const fs::path& file, const Versions& versions)
{
    const bool rewrite = change == Change::OverwriteInPlace || change == Change::TruncateAndRewrite;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | (change == Change::TruncateAndRewrite ? O_TRUNC : 0));
    bool done = fd >= 0;
    if (done && rewrite)
        done = ::write(fd, versions.next.data(), versions.next.size()) == ssize_t(versions.next.size());
    if (done && change == Change::CutToHalf)
        done = ::ftruncate(fd, off_t(versions.opened.size() / 2)) == 0;
    if (done && change == Change::CutToNothing)
        done = ::ftruncate(fd, 0) == 0;
    if (!done)
        ADD_FAILURE() << "could not change the file: " << std::strerror(errno);
    if (fd >= 0)
        ::close(fd);
}

struct Outcome {
    bool signalled = false;
    int signal = 0;
    int code = 0;
};

// Tells when `file` is next opened: a change that comes only after that
// races a read, rather than the open itself.
class OpenWatch {
public:
    explicit OpenWatch(const fs::path& file) : fd_(::inotify_init1(IN_CLOEXEC))
    {
        if (fd_ < 0 || ::inotify_add_watch(fd_, file.c_str(), IN_OPEN) < 0)
            ADD_FAILURE() << "cannot watch " << file << ": " << std::strerror(errno);
    }
    ~OpenWatch()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    bool waitForOpen() const
    {
        constexpr int kLongestWaitMs = 30'000;
        pollfd poll{fd_, POLLIN, 0};
        alignas(inotify_event) char event[sizeof(inotify_event) + NAME_MAX + 1];
        return ::poll(&poll, 1, kLongestWaitMs) == 1 && ::read(fd_, event, sizeof event) > 0;
    }

private:
    int fd_;
};

// Forks a child that runs `open`, tells the parent, and exits with what
// `use` returns; changes the file `delay` after the child is ready, or with
// `opening`, `delay` after the child next opens the file.
template <typename Open, typename Use>
Outcome race(const fs::path& file, const Versions& versions, Change change, std::chrono::microseconds delay,
             Open&& open, Use&& use, const OpenWatch* opening = nullptr)
{
    int ready[2];
    if (::pipe(ready) != 0)
        return {true, 0, 0};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        auto opened = open();
        const char go = 'o';
        if (::write(ready[1], &go, 1) != 1)
            ::_exit(kNoParent);
        ::_exit(use(opened));
    }
    ::close(ready[1]);
    char go = 0;
    const bool childReady = ::read(ready[0], &go, 1) == 1 && (!opening || opening->waitForOpen());
    ::close(ready[0]);
    if (childReady) {
        std::this_thread::sleep_for(delay);
        apply(change, file, versions);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status))
        return {true, WTERMSIG(status), 0};
    return {false, 0, WEXITSTATUS(status)};
}

// --- Reads: a full decode, as a conversion makes, and a paint's cell ----------

enum class Use { Decode, Paint };

const char* useName(Use use) { return use == Use::Decode ? "full decode" : "paint"; }

// What the program does with an opened picture, as pixels to compare: the
// whole picture drawn at its own size after its full decode, or the picture
// drawn into a cell as the window's paint draws it.
Status draw(imaging::Image& image, Use how, QImage& out)
{
    int width = kCellSide;
    int height = kCellSide;
    if (how == Use::Decode) {
        width = int(image.width());
        height = int(image.height());
        if (image.lastStatus() != Status::Ok)
            return image.lastStatus();
    }
    QImage surface(width, height, QImage::Format_ARGB32_Premultiplied);
    surface.fill(0);
    Status s;
    {
        imaging::Graphics graphics(&surface);
        s = graphics.drawImage(image, 0, 0, width, height);
    }
    out = surface;
    return s;
}

class ChangingSource : public ::testing::TestWithParam<Source> {};

TEST_P(ChangingSource, ReadsTheOpenedVersionWholeOrSaysTheFileChanged)
{
    TempDir dir;
    const fs::path file = dir / "picture";
    const Versions versions = versionsOf(GetParam());
    const double fractions[] = {0.0, 0.2, 0.5, 0.9};
    for (const Use how : {Use::Decode, Use::Paint}) {
        writeOpenedVersion(file, versions);
        QImage expected;
        const Clock::time_point start = Clock::now();
        {
            imaging::Image image(file);
            ASSERT_EQ(draw(image, how, expected), Status::Ok) << useName(how) << " of the unchanged file";
        }
        const double duration = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        int changed = 0;
        for (const Change change : kChanges) {
            for (const double fraction : fractions) {
                writeOpenedVersion(file, versions);
                const auto delay = std::chrono::microseconds(std::int64_t(fraction * duration));
                const Outcome outcome = race(
                    file, versions, change, delay, [&] { return imaging::Image(file); },
                    [&](imaging::Image& image) {
                        if (image.lastStatus() != Status::Ok)
                            return int(image.lastStatus());
                        QImage drawn;
                        const Status s = draw(image, how, drawn);
                        if (s != Status::Ok)
                            return int(s);
                        return drawn == expected ? 0 : kMixed;
                    });
                const std::string when = std::string(useName(how)) + ", " + changeName(change) + " " +
                                         std::to_string(delay.count()) + " us after opening";
                ASSERT_FALSE(outcome.signalled) << "killed by signal " << outcome.signal << ": " << when;
                ASSERT_NE(outcome.code, kMixed) << "Ok with pixels of neither version: " << when;
                const Status status = Status(outcome.code);
                EXPECT_TRUE(status == Status::Ok || status == Status::FileChanged)
                    << imaging::statusText(status) << ": " << when;
                changed += status == Status::FileChanged;
            }
        }
        // A change right after the file was opened lands inside the use,
        // unless this process was held up for the whole of it.
        EXPECT_GE(changed, 1) << "no change raced the " << useName(how);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, ChangingSource, ::testing::ValuesIn(kSources),
    [](const ::testing::TestParamInfo<Source>& instance) { return std::string(instance.param.name); });

// --- A change between opening and using, at no particular speed -------------
//
// An image is recognised when opened and decoded when first used: whatever
// happens to a mapped file in between shows at that use. A small file is
// copied when opened and keeps what it copied.

struct Between {
    const char* name;
    void (*change)(const fs::path& file, const Versions& versions);
};

void PrintTo(const Between& c, std::ostream* os) { *os << c.name; }

const Between kBetweens[] = {
    {"OverwrittenInPlace", [](const fs::path& f, const Versions& v) { apply(Change::OverwriteInPlace, f, v); }},
    {"CutShort", [](const fs::path& f, const Versions& v) { apply(Change::CutToHalf, f, v); }},
    {"ReplacedByRename",
     [](const fs::path& f, const Versions& v) {
         testing_support::writeFile(f.string() + ".new", v.next);
         fs::rename(f.string() + ".new", f);
     }},
    {"Removed", [](const fs::path& f, const Versions&) { fs::remove(f); }},
    {"Touched", [](const fs::path& f, const Versions&) { testing_support::touch(f); }},
};

// Each way the program uses an opened image.
struct Usage {
    const char* name;
    Status (*use)(imaging::Image& image, const fs::path& folder);
};

const Usage kUsages[] = {
    {"Size",
     [](imaging::Image& image, const fs::path&) { return image.width() > 0 ? Status::Ok : image.lastStatus(); }},
    {"Paint",
     [](imaging::Image& image, const fs::path&) {
         QImage cell(kCellSide, kCellSide, QImage::Format_ARGB32_Premultiplied);
         imaging::Graphics graphics(&cell);
         return graphics.drawImage(image, 0, 0, kCellSide, kCellSide);
     }},
    {"CellAhead",
     [](imaging::Image& image, const fs::path&) {
         QImage cell;
         QRectF placement;
         return imaging::renderImageCell(image.handle(), QRect(0, 0, kCellSide, kCellSide), 1, 0, &cell,
                                         &placement);
     }},
    {"Save",
     [](imaging::Image& image, const fs::path& folder) {
         imaging::Guid png;
         if (imaging::FindEncoderByMimeType("image/png", png) < 0)
             return Status::EncoderNotFound;
         return image.save(folder / "saved.png", png);
     }},
};

class ChangedBetweenOpeningAndUse : public ::testing::TestWithParam<Between> {};

TEST_P(ChangedBetweenOpeningAndUse, AMappedFileSaysSoAtEveryUseACopiedOneKeepsWhatItRead)
{
    TempDir dir;
    const fs::path file = dir / "picture.bmp";
    const Versions mapped = versionsOf(kSources[0]);
    const imaging::Picture small = testing_support::makePicture(40, 30, PixelFormat::Rgb24, Pattern::Noise, 5);
    const Versions copied{testing_support::encodedAs("image/bmp", small),
                          testing_support::encodedAs("image/bmp", small)};
    for (const Usage& usage : kUsages) {
        for (const Versions* versions : {&mapped, &copied}) {
            writeOpenedVersion(file, *versions);
            imaging::Image image(file);
            ASSERT_EQ(image.lastStatus(), Status::Ok);
            GetParam().change(file, *versions);
            const Status s = usage.use(image, dir.path());
            const Status expected = versions == &mapped ? Status::FileChanged : Status::Ok;
            EXPECT_EQ(s, expected) << usage.name << " of a " << (versions == &mapped ? "mapped" : "copied")
                                   << " file: " << imaging::statusText(s);
            fs::remove(dir / "saved.png");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangedBetweenOpeningAndUse, ::testing::ValuesIn(kBetweens),
                         [](const auto& instance) { return std::string(instance.param.name); });

// --- A whole conversion ------------------------------------------------------

constexpr std::array<const char*, 5> kExtensions = {".bmp", ".jpg", ".gif", ".png", ".tif"};

bool emptyFolder(const fs::path& folder)
{
    std::error_code ec;
    return fs::is_empty(folder, ec) && !ec;
}

// The child's conversion: the five files of one whole version, or none. The
// file is changed from the moment the conversion opens it, so its read may
// still find the next version whole, or the empty file of a rewrite in the
// moment after its truncation: a version too, if no picture.
int convertAndCheck(const fs::path& file, const fs::path& folder, const Versions& versions)
{
    const conversion::ConvertReport report = conversion::convertPicture(file.string(), folder.string() + "/");
    if (report.decodeStatus != Status::Ok)
        return emptyFolder(folder) ? int(report.decodeStatus) : kWroteWrongly;
    if (report.written() != int(kExtensions.size()))
        return kWroteWrongly;
    // The lossless output holds the decoded pixels exactly.
    imaging::Picture png;
    if (imaging::decodeFile(folder / ("picture" + std::string(".png")), {}, png) != Status::Ok)
        return kWroteWrongly;
    for (const Bytes* version : {&versions.opened, &versions.next}) {
        imaging::Picture whole;
        if (imaging::decodeBytes(*version, {}, whole) == Status::Ok && testing_support::samePixels(whole, png))
            return version == &versions.opened ? 0 : kNextVersion;
    }
    return kMixed;
}

class ChangingSourceOfAConversion : public ::testing::TestWithParam<Source> {};

TEST_P(ChangingSourceOfAConversion, WritesTheFiveFilesOfOneWholeVersionOrNone)
{
    TempDir dir;
    const fs::path file = dir / "picture.src";
    const fs::path folder = dir / "ChangedImages";
    fs::create_directory(folder);
    const Versions versions = versionsOf(GetParam());
    writeOpenedVersion(file, versions);
    const double decodeMicroseconds =
        1000 * conversion::convertPicture(file.string(), folder.string() + "/").decodeMilliseconds;
    int changed = 0;
    for (const Change change : {Change::OverwriteInPlace, Change::TruncateAndRewrite}) {
        for (const double fraction : {0.0, 0.5}) {
            fs::remove_all(folder);
            fs::create_directory(folder);
            writeOpenedVersion(file, versions);
            const OpenWatch opening(file);
            const auto delay = std::chrono::microseconds(std::int64_t(fraction * decodeMicroseconds));
            const Outcome outcome = race(
                file, versions, change, delay, [] { return 0; },
                [&](int) { return convertAndCheck(file, folder, versions); }, &opening);
            const std::string when = std::string(changeName(change)) + " " + std::to_string(delay.count()) +
                                     " us after the conversion opened it";
            ASSERT_FALSE(outcome.signalled) << "killed by signal " << outcome.signal << ": " << when;
            ASSERT_NE(outcome.code, kMixed) << "the outputs mix two versions: " << when;
            ASSERT_NE(outcome.code, kWroteWrongly) << "written from a changed file, or not all five: " << when;
            const bool next = outcome.code == kNextVersion;
            const Status status = next ? Status::Ok : Status(outcome.code);
            // Every version an overwrite in place leaves on its way is a mix.
            if (change == Change::OverwriteInPlace) {
                EXPECT_TRUE(status == Status::Ok || status == Status::FileChanged)
                    << imaging::statusText(status) << ": " << when;
            }
            // The change reached the conversion: it saw the file change, or
            // waited for the rewrite and read the next version whole.
            changed += status == Status::FileChanged || next;
        }
    }
    EXPECT_GE(changed, 1) << "no change raced the conversion's decode";
}

// The two whose decoders notice least on their own: no checksum in either.
INSTANTIATE_TEST_SUITE_P(Formats, ChangingSourceOfAConversion, ::testing::Values(kSources[0], kSources[2]),
    [](const ::testing::TestParamInfo<Source>& instance) { return std::string(instance.param.name); });

}  // namespace
