// A source picture that another program truncates while we decode it: a
// download or copy still in progress, an editor saving over it in place.
// Large files are memory-mapped, and touching a mapped page past a file's new
// end raises SIGBUS; the decode must end with a status instead, both for a
// full decode and for a cell-sized paint.
//
// The decode runs in a forked child, so a signal kills the child and not the
// test. The child opens the picture (the mapping is made then), tells the
// parent, and decodes; the parent truncates the file at several moments of
// that decode, measured beforehand on the same file.

#include "imaging/CodecTable.h"
#include "imaging/Flat.h"
#include "imaging/Objects.h"
#include "tests/support/Fixtures.h"

#include <QImage>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using imaging::PixelFormat;
using imaging::Status;
using testing_support::TempDir;
using Clock = std::chrono::steady_clock;

// Large enough to be mapped, and to take some milliseconds to decode.
constexpr int kWidth = 2400;
constexpr int kHeight = 1600;
constexpr int kCellSide = 110;
// A child's exit code when a decode said Ok but gave the wrong size.
constexpr int kWrongSize = 200;

struct Source {
    const char* name;
    const char* mime;
};

void PrintTo(const Source& source, std::ostream* os) { *os << source.name; }

std::vector<std::uint8_t> encodeAs(const char* mime, const imaging::Picture& picture)
{
    for (const imaging::CodecInfo& codec : imaging::codecTable())
        if (codec.encode && std::string_view(codec.mimeType) == mime)
            return testing_support::encodedWith(codec.encode, picture);
    ADD_FAILURE() << "no encoder for " << mime;
    return {};
}

enum class Use { Decode, Paint };

const char* useName(Use use) { return use == Use::Decode ? "full decode" : "paint"; }

// What the program does with an opened picture: decode it whole (as a
// conversion does) or draw it into a cell (as the window's paint does).
Status use(const imaging::Image& image, Use how)
{
    if (how == Use::Decode) {
        std::uint32_t width = 0, height = 0;
        Status s = imaging::GdipGetImageWidth(image.handle(), &width);
        if (s == Status::Ok)
            s = imaging::GdipGetImageHeight(image.handle(), &height);
        if (s == Status::Ok && (width != kWidth || height != kHeight))
            return Status(kWrongSize);
        return s;
    }
    QImage surface(kCellSide, kCellSide, QImage::Format_ARGB32_Premultiplied);
    imaging::Graphics graphics(&surface);
    return graphics.drawImage(image, 0, 0, kCellSide, kCellSide);
}

double millisecondsToUse(const fs::path& file, Use how)
{
    const Clock::time_point start = Clock::now();
    const imaging::Image image(file);
    EXPECT_EQ(use(image, how), Status::Ok) << useName(how) << " of the whole file";
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Outcome {
    bool signalled = false;
    int signal = 0;
    int code = 0;
};

// Opens `file` in a child and uses it; truncates the file to `newSize`
// `delay` after the child has opened it.
Outcome raceTruncation(const fs::path& file, Use how, std::chrono::microseconds delay, off_t newSize)
{
    int ready[2];
    if (::pipe(ready) != 0)
        return {true, 0, 0};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        const imaging::Image image(file);
        if (image.lastStatus() != Status::Ok)
            ::_exit(int(image.lastStatus()));
        const char opened = 'o';
        [[maybe_unused]] ssize_t ignored = ::write(ready[1], &opened, 1);
        ::_exit(int(use(image, how)));
    }
    ::close(ready[1]);
    char opened = 0;
    const bool childOpened = ::read(ready[0], &opened, 1) == 1;
    ::close(ready[0]);
    if (childOpened) {
        std::this_thread::sleep_for(delay);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0 || ::ftruncate(fd, newSize) != 0)
            ADD_FAILURE() << "could not truncate: " << std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status))
        return {true, WTERMSIG(status), 0};
    return {false, 0, WEXITSTATUS(status)};
}

class ShrinkingSource : public ::testing::TestWithParam<Source> {};

TEST_P(ShrinkingSource, EndsWithAStatusAndNeverASignal)
{
    TempDir dir;
    const fs::path file = dir / "growing-download";
    const std::vector<std::uint8_t> whole =
        encodeAs(GetParam().mime, testing_support::makePicture(kWidth, kHeight, PixelFormat::Rgb24,
                                                               testing_support::Pattern::Noise, 3));
    ASSERT_GT(whole.size(), std::size_t{1} << 20) << "too small to be mapped";
    const double fractions[] = {0.0, 0.1, 0.25, 0.5, 0.75, 1.0};
    int cutShort = 0;
    for (const Use how : {Use::Decode, Use::Paint}) {
        testing_support::writeFile(file, whole);
        const double duration = millisecondsToUse(file, how);
        int round = 0;
        for (const double fraction : fractions) {
            testing_support::writeFile(file, whole);
            const auto delay = std::chrono::microseconds(std::int64_t(fraction * duration * 1000));
            // Cut to nothing (a save that truncates first) or to half (a copy
            // restarted, or a download that only got so far).
            const off_t newSize = round++ % 2 == 0 ? 0 : off_t(whole.size() / 2);
            const Outcome outcome = raceTruncation(file, how, delay, newSize);
            const std::string when = std::string(useName(how)) + ", truncated to " + std::to_string(newSize) +
                                     " bytes " + std::to_string(delay.count()) + " us after opening";
            ASSERT_FALSE(outcome.signalled) << "killed by signal " << outcome.signal << ": " << when;
            ASSERT_NE(outcome.code, kWrongSize) << "an Ok decode of the wrong size: " << when;
            const Status status = Status(outcome.code);
            EXPECT_TRUE(status == Status::Ok || status == Status::TruncatedData)
                << imaging::statusText(status) << ": " << when;
            cutShort += status != Status::Ok;
        }
    }
    // Truncating right after the file was opened lands inside the use,
    // unless this process was held up for the whole of it.
    EXPECT_GE(cutShort, 1) << "the truncation never raced the decode";
}

INSTANTIATE_TEST_SUITE_P(Formats, ShrinkingSource,
                         ::testing::Values(Source{"Bmp", "image/bmp"}, Source{"Png", "image/png"},
                                           Source{"Jpeg", "image/jpeg"}),
                         [](const ::testing::TestParamInfo<Source>& info) { return std::string(info.param.name); });

}  // namespace
