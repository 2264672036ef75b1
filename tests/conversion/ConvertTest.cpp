// The convert steps as the window runs them: one decode, five saves named by
// the output path rule in table order, and what stays on disk when the source
// or the save folder is unusable. Sources are written by Qt, so the decoders
// under test never judge their own output.

#include "conversion/Convert.h"
#include "conversion/FileNames.h"
#include "imaging/Flat.h"
#include "imaging/CodecTable.h"
#include "imaging/core/Files.h"
#include "tests/support/Fixtures.h"
#include "tests/support/Processes.h"

#include <QImage>
#include <QString>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using imaging::Picture;
using imaging::PixelFormat;
using imaging::Status;
using testing_support::Pattern;
using testing_support::TempDir;

// In the same order as conversion::kOutputFormats and the report's rows: the tests use one index
// for all three, so 2 means ".gif" here and the GIF row there.
constexpr std::array<const char*, 5> kExtensions = {".bmp", ".jpg", ".gif", ".png", ".tif"};

// u8string() yields char8_t text, which does not convert to std::string, so the bytes are copied
// over one by one. The result is UTF-8 whatever the locale.
std::string utf8(const fs::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// The reverse of utf8(): the cast marks the bytes as UTF-8, so the path does not depend on the
// locale's narrow encoding. The text must be null-terminated.
fs::path pathOf(const char* utf8Text)
{
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8Text)));
}

// convertPicture is given its save folder with the delimiter already at the end, so
// ".../ChangedImages" is passed as ".../ChangedImages/".
std::string folderText(const fs::path& folder) { return conversion::withTrailingDelimiter(utf8(folder)); }

// Converts row by row through RGBA, so a picture in another pixel format reaches Qt in one known
// layout.
QImage toQImage(const Picture& picture)
{
    QImage image(picture.width(), picture.height(), QImage::Format_RGBA8888);
    for (int y = 0; y < picture.height(); ++y)
        imaging::convertRow(picture.pixels.row(y), picture.pixels.format(), image.scanLine(y),
                            PixelFormat::Rgba32, picture.width());
    // Without this step an opaque picture would be saved with an alpha channel that its source
    // does not have.
    return picture.hasAlpha() ? image : image.convertToFormat(QImage::Format_RGB888);
}

// Writes `picture` with Qt's own writer ("PNG" or "JPEG").
void writeWithQt(const fs::path& file, const Picture& picture, const char* format)
{
    // A fatal assertion leaves this helper but not the calling test, which carries on and then
    // fails again on the unusable source.
    ASSERT_TRUE(toQImage(picture).save(QString::fromStdString(utf8(file)), format)) << utf8(file);
}

Picture decoded(const fs::path& file)
{
    Picture picture;
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. After a failure the caller goes on with whatever the picture holds.
    EXPECT_EQ(imaging::decodeFile(file, {}, picture), Status::Ok) << utf8(file);
    return picture;
}

// The MIME type of the codec that recognises the file's content.
std::string sniffedMime(const fs::path& file)
{
    const auto bytes = testing_support::readFile(file);
    // The lookup gets the bytes and not the name, so a PNG saved as "cat.gif" would come back as
    // image/png and fail the comparison.
    const imaging::CodecInfo* codec = imaging::findDecoder(bytes);
    return codec ? codec->mimeType : "(unrecognised)";
}

// Lists files and folders alike, without descending into subfolders. The iterator throws if the
// folder does not exist, so callers check a removed folder through its parent.
std::set<std::string> entries(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(utf8(entry.path().filename()));
    return names;
}

// Comparing this set with entries() for equality catches a missing target as well as a leftover
// temporary file.
std::set<std::string> targetNames(const std::string& stem)
{
    std::set<std::string> names;
    for (const char* ext : kExtensions)
        names.insert(stem + ext);
    return names;
}

// Stands for an earlier save. A target that was not touched reads back as exactly these three
// bytes.
const std::vector<std::uint8_t> kOldContent = {'o', 'l', 'd'};

// Puts an earlier file in all five target places, so a failed conversion that deletes, truncates
// or replaces one of them is noticed.
void seedOldTargets(const fs::path& folder, const std::string& stem)
{
    for (const char* ext : kExtensions)
        testing_support::writeFile(folder / (stem + ext), kOldContent);
}

// What happens in a folder, in order: each file created there ("+name") and
// each file renamed into it ("name"). An atomic save shows as the creation of
// its temporary file, then the rename of that file to the target's name.
class FolderWatch {
public:
    // inotify queues events from the moment the watch is added, so construct this after the folder
    // has been prepared and before the conversion starts.
    explicit FolderWatch(const fs::path& folder)
    {
        // Non-blocking, so that the read loop in events() ends once the queue is empty instead of
        // waiting for another event.
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0)
            ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO);
    }
    ~FolderWatch()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // A copy would share the descriptor, and both destructors would close it.
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;
    bool ok() const { return fd_ >= 0; }

    // Drains the kernel's queue into seen_ and returns the whole history, so a second call still
    // includes what the first one read. The kernel does the recording, so changes made by a child
    // process show up too.
    std::vector<std::string> events()
    {
        // The records are read in place through a cast, so the buffer needs the alignment of
        // inotify_event. It has room for many records, and the kernel hands over whole records
        // only.
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            // An empty queue makes the non-blocking read return -1, which is the usual way out of
            // the loop.
            if (n <= 0)
                break;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // Records without a name, such as a queue overflow notice, have a length of 0 and
                // are skipped. The name is padded with null bytes, so it is read up to the first
                // one.
                if (event->len > 0)
                    seen_.push_back(std::string((event->mask & IN_CREATE) ? "+" : "") + event->name);
                // The length counts the padding as well. "cat.bmp" takes 8 bytes with its null and
                // is padded to 16, so with the 16-byte header the next record starts 32 bytes on.
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        return seen_;
    }

    // Goes through events(), so it reads whatever is still queued. A file whose own name begins
    // with '+' would be taken for a creation; the targets used here do not.
    std::vector<std::string> renamedNames()
    {
        std::vector<std::string> names;
        for (const std::string& event : events())
            if (event.front() != '+')
                names.push_back(event);
        return names;
    }

private:
    // -1 means that no descriptor was opened; the destructor then has nothing to close.
    int fd_ = -1;
    // Kept across calls because a record read from the descriptor is gone from the queue.
    std::vector<std::string> seen_;
};

// GoogleTest builds a new fixture object for each test, so no test sees another's files. The
// parameterised suites below derive from this class to get the same two folders.
class Convert : public ::testing::Test {
protected:
    // Must stay above the two paths: members are initialised in declaration order, and both
    // initialisers use it.
    TempDir temp;
    fs::path sources = temp / "OriginalImages";
    fs::path saves = temp / "ChangedImages";

    void SetUp() override
    {
        fs::create_directory(sources);
        fs::create_directory(saves);
    }
};

TEST_F(Convert, WritesTheFiveFormatsNamedByTheRuleInTableOrder)
{
    // A width of 37 gives 111 bytes of RGB per row, which is not a multiple of four, so a mistake
    // in row padding would shift the pixels.
    const Picture source = testing_support::makePicture(37, 23, PixelFormat::Rgb24, Pattern::Gradient);
    writeWithQt(sources / "cat.png", source, "PNG");
    // The source already exists and lies in another folder, so what the watch records comes from
    // the conversion alone.
    FolderWatch watch(saves);
    ASSERT_TRUE(watch.ok());

    const conversion::ConvertReport report = conversion::convertPicture(utf8(sources / "cat.png"), folderText(saves));

    EXPECT_EQ(report.decodeStatus, Status::Ok);
    EXPECT_EQ(report.width, 37);
    EXPECT_EQ(report.height, 23);
    EXPECT_EQ(report.written(), 5);
    const std::vector<std::string> expectedOrder = {"cat.bmp", "cat.jpg", "cat.gif", "cat.png", "cat.tif"};
    // A target written directly under its own name would appear as "+cat.bmp" and be absent from
    // this list, so the check covers the atomic save as well as the order.
    EXPECT_EQ(watch.renamedNames(), expectedOrder);
    EXPECT_EQ(entries(saves), targetNames("cat")) << "nothing but the five targets, no temporary files";

    // Row i of the report, of kOutputFormats and of kExtensions describe the same file, which is
    // read back from disk here and not judged by its status alone.
    for (std::size_t i = 0; i < kExtensions.size(); ++i) {
        const fs::path file = saves / (std::string("cat") + kExtensions[i]);
        SCOPED_TRACE(utf8(file));
        EXPECT_GE(report.rows[i].encoderIndex, 0);
        EXPECT_EQ(report.rows[i].status, Status::Ok);
        EXPECT_EQ(sniffedMime(file), conversion::kOutputFormats[i].mimeType);
        const Picture back = decoded(file);
        EXPECT_EQ(back.width(), 37);
        EXPECT_EQ(back.height(), 23);
    }
    // JPEG is lossy and a GIF frame is limited to a palette, so for those two only the type and
    // size are checked.
    for (const char* lossless : {"cat.bmp", "cat.png", "cat.tif"})
        EXPECT_TRUE(testing_support::samePixels(source, decoded(saves / lossless))) << lossless;
}

// Noise makes the GIF by far the slowest row and the BMP the quickest: a
// conversion that put each file in place as soon as it was written would
// rename them out of table order.
TEST_F(Convert, EncodesTheRowsSideBySideThenRenamesThemInTableOrder)
{
    writeWithQt(sources / "cat.png", testing_support::makePicture(640, 480, PixelFormat::Rgb24, Pattern::Noise), "PNG");
    FolderWatch watch(saves);
    ASSERT_TRUE(watch.ok());

    const conversion::ConvertReport report = conversion::convertPicture(utf8(sources / "cat.png"), folderText(saves));

    EXPECT_EQ(report.written(), 5);
    const std::vector<std::string> events = watch.events();
    // If nothing was renamed this is end(): the renamed list below is then empty and its
    // comparison fails.
    const auto firstRename = std::find_if(events.begin(), events.end(), [](const std::string& e) { return e[0] != '+'; });
    const std::vector<std::string> created(events.begin(), firstRename);
    EXPECT_EQ(created.size(), 5u) << "every row's temporary file before the first rename";
    // substr(1) drops the '+' that events() puts before a created name.
    for (const std::string& name : created)
        EXPECT_TRUE(imaging::detail::isTempName(name.substr(1))) << name;
    // Takes everything from the first rename on, creations included, so a temporary file made late
    // would show as an extra "+" entry and break the comparison.
    const std::vector<std::string> renamed(firstRename, events.end());
    const std::vector<std::string> expectedOrder = {"cat.bmp", "cat.jpg", "cat.gif", "cat.png", "cat.tif"};
    EXPECT_EQ(renamed, expectedOrder);
    EXPECT_EQ(entries(saves), targetNames("cat"));
}

// One row of the table is made to fail while the other four must succeed. The row number counts
// from 0 and indexes kExtensions and the report alike.
struct FailingRowCase {
    const char* label;
    std::size_t row;                                  // the row that cannot be written
    Status status;                                    // and what it reports
    std::function<void(const fs::path&)> arrange;     // given the save folder
    std::function<void(const fs::path&)> leftAlone;   // checks the failed row's target
    // Defaults to false, so a case that needs no limit can leave it out of its initialiser.
    bool fileSizeLimit = false;                       // run under a small file-size limit
};

// GoogleTest prints the parameter with this operator when a case fails; without it the message
// would show raw bytes.
std::ostream& operator<<(std::ostream& out, const FailingRowCase& c) { return out << c.label; }

// The source is one flat colour: every format but the uncompressed BMP
// stays far below the limit.
constexpr int kFlatWidth = 1000;
// At three bytes a pixel, 1000 x 700 comes to 2,100,000 bytes, about twice the limit of 1,048,576.
constexpr int kFlatHeight = 700;
constexpr rlim_t kFileSizeLimit = 1024 * 1024;

// Row 2 is the GIF and row 0 the BMP. Both cases put something under the target's name first, so
// that its survival can be checked after the failure.
const FailingRowCase kFailingRows[] = {
    {"FolderInTheGifsPlace", 2, Status::NotAFile,
     [](const fs::path& saves) { fs::create_directory(saves / "cat.gif"); },
     [](const fs::path& target) {
         EXPECT_TRUE(fs::is_directory(target));
         // Still empty, so the save did not put its file inside the folder that took the target's
         // name.
         EXPECT_TRUE(fs::is_empty(target));
     }},
    {"BmpBeyondTheFileSizeLimit", 0, Status::DiskFull,
     [](const fs::path& saves) { testing_support::writeFile(saves / "cat.bmp", kOldContent); },
     [](const fs::path& target) { EXPECT_EQ(testing_support::readFile(target), kOldContent); }, true},
};

class FailingRow : public Convert, public ::testing::WithParamInterface<FailingRowCase> {};

// The full disk is a file-size limit, set in a child process so that it ends
// with the case; the child reports each row's status.
TEST_P(FailingRow, LeavesTheOtherRowsWrittenInOrderAndNoTemporaryFiles)
{
    const FailingRowCase& c = GetParam();
    writeWithQt(sources / "cat.png", testing_support::solidPicture(kFlatWidth, kFlatHeight, 10, 20, 30), "PNG");
    // Comes before the watch, so the obstacle itself is not among the recorded events.
    c.arrange(saves);
    FolderWatch watch(saves);
    ASSERT_TRUE(watch.ok());

    const std::string source = utf8(sources / "cat.png");
    const std::string folder = folderText(saves);
    // The limit holds for the child process only. The parent has already written the source
    // without it and does the checks afterwards.
    const testing_support::ChildResult child = testing_support::runInChild([&](int out) {
        if (c.fileSizeLimit) {
            const rlimit limit{kFileSizeLimit, kFileSizeLimit};
            // If the limit cannot be set, the text sent back differs from the expected statuses,
            // so the case fails instead of passing without a full disk.
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                return testing_support::say(out, "no limit");
        }
        const conversion::ConvertReport report = conversion::convertPicture(source, folder);
        for (const conversion::RowResult& row : report.rows)
            testing_support::say(out, std::to_string(int(row.status)));
    });
    // Passing a file-size limit raises SIGXFSZ, whose default action ends the process. A child
    // killed that way did not exit normally and is caught here.
    ASSERT_TRUE(WIFEXITED(child.waitStatus) && WEXITSTATUS(child.waitStatus) == 0) << child.output;

    std::string expectedStatuses;
    std::vector<std::string> expectedRenames;
    for (std::size_t i = 0; i < kExtensions.size(); ++i) {
        // One line per row, in table order. In the GIF case the third line holds NotAFile and the
        // other four Ok.
        expectedStatuses += std::to_string(int(i == c.row ? c.status : Status::Ok)) + "\n";
        // The failed row is left out of the renames: the GIF case expects cat.bmp, cat.jpg,
        // cat.png, cat.tif.
        if (i != c.row)
            expectedRenames.push_back(std::string("cat") + kExtensions[i]);
    }
    EXPECT_EQ(child.output, expectedStatuses);
    EXPECT_EQ(watch.renamedNames(), expectedRenames);
    // All five names are expected even though one row failed, because arrange() had already put
    // something under that row's name.
    EXPECT_EQ(entries(saves), targetNames("cat")) << "no temporary files";
    for (std::size_t i = 0; i < kExtensions.size(); ++i) {
        const fs::path target = saves / (std::string("cat") + kExtensions[i]);
        if (i == c.row)
            c.leftAlone(target);
        else
            EXPECT_EQ(sniffedMime(target), conversion::kOutputFormats[i].mimeType) << kExtensions[i];
    }
}

// The label becomes part of the test's name, so it must be unique within the table and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Faults, FailingRow, ::testing::ValuesIn(kFailingRows),
                         [](const auto& instance) { return std::string(instance.param.label); });

struct UndecodableCase {
    const char* label;
    std::function<void(const fs::path&)> make;  // creates (or not) the source at this path
};

std::ostream& operator<<(std::ostream& out, const UndecodableCase& c) { return out << c.label; }

// Makes the file in a scratch folder of its own, so that "x.png" does not turn up in the folders
// whose contents a test compares.
std::vector<std::uint8_t> qtPngBytes()
{
    TempDir scratch;
    const Picture picture = testing_support::makePicture(16, 16, PixelFormat::Rgb24, Pattern::Noise);
    toQImage(picture).save(QString::fromStdString(utf8(scratch / "x.png")), "PNG");
    return testing_support::readFile(scratch / "x.png");
}

const UndecodableCase kUndecodable[] = {
    {"MissingFile", [](const fs::path&) {}},
    {"EmptyFile", [](const fs::path& p) { testing_support::writeFile(p, {}); }},
    {"TextFile", [](const fs::path& p) {
         const std::string text = "not a picture at all\n";
         testing_support::writeFile(p, std::vector<std::uint8_t>(text.begin(), text.end()));
     }},
    {"PngCutAfterHeader", [](const fs::path& p) {
         auto bytes = qtPngBytes();
         // A PNG's signature takes 8 bytes and its IHDR chunk 25, so 41 bytes keep the whole
         // header and 8 bytes more: the size is readable, the pixels are not there. The min()
         // keeps a shorter file from being padded with zeros.
         bytes.resize(std::min<std::size_t>(bytes.size(), 41));
         testing_support::writeFile(p, bytes);
     }},
    {"FolderInsteadOfFile", [](const fs::path& p) { fs::create_directory(p); }},
};

// Each case spoils the source in a different way; the expected outcome is the same for all of
// them.
class UndecodableSource : public Convert, public ::testing::WithParamInterface<UndecodableCase> {};

TEST_P(UndecodableSource, WritesNothingAndLeavesEarlierFilesIntact)
{
    const fs::path source = sources / "cat.png";
    GetParam().make(source);
    seedOldTargets(saves, "cat");

    const conversion::ConvertReport report = conversion::convertPicture(utf8(source), folderText(saves));

    // The exact status is left open, since a missing file, a folder and a damaged picture fail for
    // different reasons.
    EXPECT_NE(report.decodeStatus, Status::Ok);
    EXPECT_EQ(report.written(), 0);
    // Rows that were not attempted must not report Ok either, or a caller looking at the rows
    // alone would take them for written.
    for (const conversion::RowResult& row : report.rows)
        EXPECT_NE(row.status, Status::Ok);
    EXPECT_EQ(entries(saves), targetNames("cat"));
    for (const char* ext : kExtensions)
        EXPECT_EQ(testing_support::readFile(saves / (std::string("cat") + ext)), kOldContent) << ext;
}

INSTANTIATE_TEST_SUITE_P(Sources, UndecodableSource, ::testing::ValuesIn(kUndecodable),
                         [](const auto& instance) { return std::string(instance.param.label); });

TEST_F(Convert, MissingSaveFolderWritesAndCreatesNothing)
{
    writeWithQt(sources / "cat.png", testing_support::solidPicture(4, 4, 1, 2, 3), "PNG");
    // fs::remove deletes a folder only when it is empty, which it still is here.
    fs::remove(saves);

    const conversion::ConvertReport report = conversion::convertPicture(utf8(sources / "cat.png"), folderText(saves));

    // Decoding does not depend on the save folder, so the failure has to show in the rows and not
    // in the decode status.
    EXPECT_EQ(report.decodeStatus, Status::Ok);
    EXPECT_EQ(report.written(), 0);
    for (const conversion::RowResult& row : report.rows)
        EXPECT_EQ(row.status, Status::FileNotFound);
    EXPECT_FALSE(fs::exists(saves));
    // Looks one level up, where a recreated save folder or a stray temporary file would appear.
    EXPECT_EQ(entries(temp.path()), std::set<std::string>{"OriginalImages"});
    EXPECT_EQ(entries(sources), std::set<std::string>{"cat.png"});
}

// The name's extension has to match the Qt format, because the source must sit exactly where one
// of the five targets will be written.
struct SelfTargetCase {
    const char* label;
    const char* name;
    const char* qtFormat;
};

std::ostream& operator<<(std::ostream& out, const SelfTargetCase& c) { return out << c.label; }

// A JPEG source is replaced by the second row; if the later rows read the
// file again instead of the first decode, they would carry a second
// generation of JPEG loss.
const SelfTargetCase kSelfTargets[] = {
    {"Png", "x.png", "PNG"},
    {"Jpeg", "x.jpg", "JPEG"},
};

class SourceInSaveFolder : public Convert, public ::testing::WithParamInterface<SelfTargetCase> {};

TEST_P(SourceInSaveFolder, IsDecodedFirstThenReplacedByRename)
{
    const fs::path source = saves / GetParam().name;
    writeWithQt(source, testing_support::makePicture(40, 30, PixelFormat::Rgb24, Pattern::Gradient),
                GetParam().qtFormat);
    const auto originalBytes = testing_support::readFile(source);
    // Decoded before the conversion replaces the file. For the JPEG case this, and not the
    // generated picture, is the reference, as it already carries the first loss.
    const Picture original = decoded(source);
    // Held open across the conversion: an in-place rewrite would change what
    // it reads, a rename leaves the old file's content behind it.
    const int held = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);

    const conversion::ConvertReport report = conversion::convertPicture(utf8(source), folderText(saves));

    // Sixteen bytes more than the original, so a file that had grown is seen as longer instead of
    // being cut to the expected size.
    std::vector<std::uint8_t> heldBytes(originalBytes.size() + 16);
    const ssize_t n = ::pread(held, heldBytes.data(), heldBytes.size(), 0);
    ::close(held);
    // A failed read gives -1, which becomes an empty vector and fails the comparison below.
    heldBytes.resize(std::size_t(std::max<ssize_t>(n, 0)));
    EXPECT_EQ(heldBytes, originalBytes);

    EXPECT_EQ(report.written(), 5);
    EXPECT_EQ(entries(saves), targetNames("x"));
    for (const char* lossless : {"x.bmp", "x.png", "x.tif"})
        EXPECT_TRUE(testing_support::samePixels(original, decoded(saves / lossless))) << lossless;
}

INSTANTIATE_TEST_SUITE_P(Sources, SourceInSaveFolder, ::testing::ValuesIn(kSelfTargets),
                         [](const auto& instance) { return std::string(instance.param.label); });

// The rule uses only the source's name, so a/cat.png and b/cat.png lead to the same five targets
// and the later conversion wins.
TEST_F(Convert, SameNameFromAnotherFolderReplacesTheSameTargets)
{
    fs::create_directory(sources / "a");
    fs::create_directory(sources / "b");
    writeWithQt(sources / "a" / "cat.png", testing_support::solidPicture(6, 6, 255, 0, 0), "PNG");
    // Differs from the first source in size as well as colour, so a file left over from the first
    // conversion cannot pass as the second's.
    const Picture blue = testing_support::solidPicture(9, 3, 0, 0, 255);
    writeWithQt(sources / "b" / "cat.png", blue, "PNG");

    EXPECT_EQ(conversion::convertPicture(utf8(sources / "a" / "cat.png"), folderText(saves)).written(), 5);
    EXPECT_EQ(conversion::convertPicture(utf8(sources / "b" / "cat.png"), folderText(saves)).written(), 5);

    EXPECT_EQ(entries(saves), targetNames("cat"));
    EXPECT_TRUE(testing_support::samePixels(blue, decoded(saves / "cat.png")));
}

// The folder and file are where the source is made; the stem is the file name after the output
// path rule has removed its extension.
struct UnicodeCase {
    const char* label;
    const char* folder;
    const char* file;
    const char* stem;
};

std::ostream& operator<<(std::ostream& out, const UnicodeCase& c) { return out << c.label; }

// Only the text from the last dot on is dropped: "a.b c&d.png" gives "a.b c&d", and "猫.画像" gives
// "猫". The last two sources hold PNG data under names that do not say so, and must still decode.
const UnicodeCase kUnicodeNames[] = {
    {"JapaneseSpacesAmpersand", "写真 & 絵", "猫 & 犬 の写真.png", "猫 & 犬 の写真"},
    {"SeveralDotsAndAmpersand", "a.b c", "a.b c&d.png", "a.b c&d"},
    {"NoExtension", "フォルダ", "写真", "写真"},
    {"JapaneseExtension", "x", "猫.画像", "猫"},
};

class UnicodeNames : public Convert, public ::testing::WithParamInterface<UnicodeCase> {};

TEST_P(UnicodeNames, AreReadAndWrittenUnchanged)
{
    const fs::path folder = sources / pathOf(GetParam().folder);
    const fs::path source = folder / pathOf(GetParam().file);
    // The save folder has non-ASCII characters, spaces and an ampersand too, so both ends of the
    // conversion are covered.
    const fs::path saveFolder = temp / pathOf("出力 & 結果");
    fs::create_directories(folder);
    fs::create_directory(saveFolder);
    const Picture picture = testing_support::makePicture(11, 7, PixelFormat::Rgb24, Pattern::FewColors);
    // The format is given explicitly, because Qt could not work it out from a name such as "写真".
    writeWithQt(source, picture, "PNG");

    const conversion::ConvertReport report = conversion::convertPicture(utf8(source), folderText(saveFolder));

    EXPECT_EQ(report.decodeStatus, Status::Ok);
    EXPECT_EQ(report.written(), 5);
    // Directory entries are compared as UTF-8 bytes, so a name that was re-encoded or normalised
    // on the way would not match.
    EXPECT_EQ(entries(saveFolder), targetNames(GetParam().stem));
    const fs::path png = saveFolder / pathOf((std::string(GetParam().stem) + ".png").c_str());
    EXPECT_TRUE(testing_support::samePixels(picture, decoded(png)));
}

INSTANTIATE_TEST_SUITE_P(Names, UnicodeNames, ::testing::ValuesIn(kUnicodeNames),
                         [](const auto& instance) { return std::string(instance.param.label); });

}  // namespace
