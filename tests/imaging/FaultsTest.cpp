// Faults on the write side, seen through a whole conversion: full disks,
// read-only folders and files, a target that is a folder, a folder that goes
// away halfway, and a process killed in the middle of a save.
//
// Each fault is arranged in a forked child, which runs the conversion and
// inspects the folder while the fault is still in place (a mount namespace or
// a dropped identity ends with the child), then reports back in text. Tests
// run as root here and in CI, where permission bits stop nothing: a read-only
// case runs as the unprivileged user "nobody" over a tree it owns, and falls
// back to the immutable attribute, which root honours too.

#include "conversion/Convert.h"
#include "conversion/OutputFormats.h"
#include "imaging/Flat.h"
#include "imaging/Objects.h"
#include "imaging/CodecTable.h"
#include "imaging/core/Files.h"
#include "tests/support/Fixtures.h"
#include "tests/support/Processes.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <linux/fs.h>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using conversion::kOutputFormats;
using imaging::Status;
using testing_support::TempDir;

using testing_support::ChildResult;
using testing_support::runInChild;
using testing_support::say;

constexpr std::size_t kRows = kOutputFormats.size();

// --- The scene: a source picture, and ChangedImages with earlier files -----

struct Scene {
    fs::path root;
    fs::path source;
    fs::path folder;
    std::array<fs::path, kRows> targets;
    std::array<std::vector<std::uint8_t>, kRows> earlier;
    std::array<bool, kRows> targetIsFolder{};
    std::set<std::string> otherEntries;  // what an arrangement adds beside the targets
    bool folderGone = false;
    int width = 0;
    int height = 0;

    std::string saveFolder() const { return folder.string() + "/"; }

    void writeEarlierFiles()
    {
        for (std::size_t i = 0; i < kRows; ++i) {
            earlier[i] = std::vector<std::uint8_t>(64, std::uint8_t('a' + i));
            testing_support::writeFile(targets[i], earlier[i]);
        }
    }
};

Status encodeTo(const imaging::Picture& picture, const char* mime, const fs::path& file)
{
    for (const imaging::CodecInfo& codec : imaging::codecTable())
        if (codec.encode && std::string_view(codec.mimeType) == mime)
            return imaging::saveAtomically(file, [&](imaging::ByteSink& sink) { return codec.encode(picture, sink); });
    return Status::EncoderNotFound;
}

Scene makeScene(const fs::path& root)
{
    Scene scene;
    scene.root = root;
    fs::create_directories(root / "Pictures");
    scene.source = root / "Pictures" / "cat.bmp";
    // Noise does not compress, so every output is several kilobytes.
    const imaging::Picture picture = testing_support::makePicture(96, 64, imaging::PixelFormat::Rgb24,
                                                                  testing_support::Pattern::Noise, 5);
    scene.width = picture.width();
    scene.height = picture.height();
    if (encodeTo(picture, "image/bmp", scene.source) != Status::Ok)
        ADD_FAILURE() << "could not write the source picture";
    scene.folder = root / "ChangedImages";
    fs::create_directories(scene.folder);
    for (std::size_t i = 0; i < kRows; ++i)
        scene.targets[i] = conversion::outputPath(scene.saveFolder(), scene.source.string(), kOutputFormats[i]);
    scene.writeEarlierFiles();
    return scene;
}

// --- Making things read-only in a way root honours --------------------------

void setImmutable(const fs::path& path, bool on)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    ::close(fd);
}

bool isImmutable(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int flags = 0;
    const bool on = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL);
    if (fd >= 0)
        ::close(fd);
    return on;
}

// Makes `path` read-only for the rest of this (child) process. Returns an
// empty text, or why it cannot be done here.
std::string makeReadOnly(const Scene& scene, const fs::path& path)
{
    const mode_t mode = fs::is_directory(path) ? 0555 : 0444;
    if (::chmod(path.c_str(), mode) != 0)
        return std::string("chmod: ") + std::strerror(errno);
    if (::geteuid() != 0 || testing_support::becomeNobodyOwning(scene.root))
        return {};
    setImmutable(path, true);
    if (isImmutable(path))
        return {};
    return "running as root, and neither setuid(nobody) nor the immutable attribute is available";
}

// --- Arrangements, one per fault ---------------------------------------------

std::string limitFileSize(Scene&)
{
    const rlimit limit{1024, 1024};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
        return std::string("setrlimit: ") + std::strerror(errno);
    return {};
}

std::string privateMounts()
{
    if (::unshare(CLONE_NEWNS) != 0)
        return std::string("no mount namespace: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("cannot make mounts private: ") + std::strerror(errno);
    return {};
}

// A small file system of its own over ChangedImages, filled to the last
// byte after the earlier files are in place.
std::string fillFileSystem(Scene& scene)
{
    if (std::string why = privateMounts(); !why.empty())
        return why;
    if (::mount("tmpfs", scene.folder.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0)
        return std::string("cannot mount tmpfs: ") + std::strerror(errno);
    scene.writeEarlierFiles();
    const fs::path filler = scene.folder / "filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const std::vector<char> block(4096, 'x');
    while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
    }
    if (fd >= 0)
        ::close(fd);
    scene.otherEntries.insert("filler");
    return {};
}

std::string readOnlyFolder(Scene& scene) { return makeReadOnly(scene, scene.folder); }

std::string readOnlyMount(Scene& scene)
{
    if (std::string why = privateMounts(); !why.empty())
        return why;
    const char* folder = scene.folder.c_str();
    if (::mount(folder, folder, nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, folder, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        return std::string("cannot bind-mount read-only: ") + std::strerror(errno);
    return {};
}

constexpr std::size_t kGifRow = 2;
constexpr std::size_t kPngRow = 3;

std::string targetIsFolder(Scene& scene)
{
    const fs::path& target = scene.targets[kGifRow];
    fs::remove(target);
    fs::create_directory(target);
    testing_support::writeFile(target / "keep.txt", {'k'});
    scene.targetIsFolder[kGifRow] = true;
    return {};
}

std::string readOnlyTarget(Scene& scene) { return makeReadOnly(scene, scene.targets[kPngRow]); }

std::string folderMissing(Scene& scene)
{
    fs::remove_all(scene.folder);
    scene.folderGone = true;
    return {};
}

// --- Running the conversion and looking at the folder afterwards ------------

using Statuses = std::array<Status, kRows>;

Statuses convert(Scene& scene)
{
    const conversion::ConvertReport report = conversion::convertPicture(scene.source.string(), scene.saveFolder());
    Statuses statuses;
    for (std::size_t i = 0; i < kRows; ++i)
        statuses[i] = report.rows[i].status;
    return statuses;
}

// The conversion's own steps, with the folder taken away once the first row
// is written: what happens when another program (or the user) deletes it.
Statuses convertRemovingFolderAfterFirstRow(Scene& scene)
{
    Statuses statuses;
    statuses.fill(Status::EncoderNotFound);
    imaging::Bitmap bitmap(scene.source);
    imaging::Guid clsid;
    for (std::size_t i = 0; i < kRows; ++i) {
        if (imaging::FindEncoderByMimeType(kOutputFormats[i].mimeType, clsid) < 0)
            continue;
        statuses[i] = bitmap.save(scene.targets[i], clsid);
        if (i == 0) {
            fs::remove_all(scene.folder);
            scene.folderGone = true;
        }
    }
    return statuses;
}

std::vector<std::string> inspect(const Scene& scene, const Statuses& statuses)
{
    std::vector<std::string> problems;
    std::error_code ec;
    if (scene.folderGone) {
        if (fs::exists(scene.folder, ec))
            problems.push_back("the missing folder was created");
        return problems;
    }
    std::set<std::string> allowed = scene.otherEntries;
    for (const fs::path& target : scene.targets)
        allowed.insert(target.filename().string());
    for (const auto& entry : fs::directory_iterator(scene.folder, ec))
        if (!allowed.count(entry.path().filename().string()))
            problems.push_back("left behind: " + entry.path().filename().string());
    for (std::size_t i = 0; i < kRows; ++i) {
        const fs::path& target = scene.targets[i];
        const std::string name = target.filename().string();
        if (statuses[i] == Status::Ok) {
            imaging::Picture back;
            const Status s = imaging::decodeFile(target, {}, back);
            if (s != Status::Ok || back.width() != scene.width || back.height() != scene.height)
                problems.push_back(name + " was saved but does not decode to the whole picture");
        } else if (scene.targetIsFolder[i]) {
            if (!fs::is_directory(target, ec) || !fs::exists(target / "keep.txt", ec))
                problems.push_back(name + ", a folder, was changed");
        } else if (testing_support::readFile(target) != scene.earlier[i]) {
            problems.push_back("the earlier " + name + " was changed by a failed save");
        }
    }
    return problems;
}

// --- The table ---------------------------------------------------------------

struct Fault {
    const char* name;
    std::string (*arrange)(Scene&);
    Statuses (*run)(Scene&);
    Statuses expected;
};

constexpr Status kOk = Status::Ok;

const Fault kFaults[] = {
    {"FileSizeLimit", limitFileSize, convert,
     {Status::DiskFull, Status::DiskFull, Status::DiskFull, Status::DiskFull, Status::DiskFull}},
    {"FileSystemFull", fillFileSystem, convert,
     {Status::DiskFull, Status::DiskFull, Status::DiskFull, Status::DiskFull, Status::DiskFull}},
    {"ReadOnlyFolder", readOnlyFolder, convert,
     {Status::AccessDenied, Status::AccessDenied, Status::AccessDenied, Status::AccessDenied, Status::AccessDenied}},
    {"ReadOnlyMount", readOnlyMount, convert,
     {Status::AccessDenied, Status::AccessDenied, Status::AccessDenied, Status::AccessDenied, Status::AccessDenied}},
    {"TargetIsAFolder", targetIsFolder, convert, {kOk, kOk, Status::AccessDenied, kOk, kOk}},
    {"TargetIsAReadOnlyFile", readOnlyTarget, convert, {kOk, kOk, kOk, Status::AccessDenied, kOk}},
    {"FolderMissing", folderMissing, convert,
     {Status::FileNotFound, Status::FileNotFound, Status::FileNotFound, Status::FileNotFound, Status::FileNotFound}},
    {"FolderRemovedAfterFirstRow", nullptr, convertRemovingFolderAfterFirstRow,
     {kOk, Status::FileNotFound, Status::FileNotFound, Status::FileNotFound, Status::FileNotFound}},
};

void PrintTo(const Fault& fault, std::ostream* os) { *os << fault.name; }

class SaveFault : public ::testing::TestWithParam<Fault> {
protected:
    void TearDown() override
    {
        // An immutable file outlives the child that set it.
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dir_.path(), ec); it != fs::recursive_directory_iterator();
             it.increment(ec))
            setImmutable(it->path(), false);
    }
    TempDir dir_;
};

TEST_P(SaveFault, FailsWithAStatusLeavesEarlierFilesAndTriesEveryRow)
{
    const Fault& fault = GetParam();
    Scene scene = makeScene(dir_.path());
    const ChildResult child = runInChild([&](int out) {
        const std::string why = fault.arrange ? fault.arrange(scene) : std::string();
        if (!why.empty()) {
            say(out, "skip " + why);
            return;
        }
        const Statuses statuses = fault.run(scene);
        for (std::size_t i = 0; i < kRows; ++i)
            say(out, std::string("status ") + imaging::statusText(statuses[i]));
        for (const std::string& problem : inspect(scene, statuses))
            say(out, "problem " + problem);
    });
    ASSERT_TRUE(WIFEXITED(child.waitStatus) && WEXITSTATUS(child.waitStatus) == 0)
        << "the child died: " << child.output;

    std::istringstream lines(child.output);
    std::vector<std::string> statuses;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("skip ", 0) == 0)
            GTEST_SKIP() << line.substr(5);
        if (line.rfind("status ", 0) == 0)
            statuses.push_back(line.substr(7));
        if (line.rfind("problem ", 0) == 0)
            ADD_FAILURE() << line.substr(8);
    }
    ASSERT_EQ(statuses.size(), kRows) << child.output;
    for (std::size_t i = 0; i < kRows; ++i)
        EXPECT_EQ(statuses[i], imaging::statusText(fault.expected[i])) << "row " << kOutputFormats[i].extension;
}

INSTANTIATE_TEST_SUITE_P(Faults, SaveFault, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

// --- A process killed in the middle of a save --------------------------------

struct KillCase {
    const char* name;
    const char* mime;
    const char* file;
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class KilledMidSave : public ::testing::TestWithParam<KillCase> {};

// A child saves a large picture over the same target again and again and is
// killed at a different moment each round: counted from its start (often
// before the first save has finished) or from when the first save has
// finished (so a second save is under way). The target must then be absent
// or a whole picture, never a truncated one. A killed process cannot remove
// its temporary file, so one named ".<target>.XXXXXX" may stay behind;
// nothing else may.
TEST_P(KilledMidSave, LeavesTheTargetAbsentOrWhole)
{
    const KillCase& c = GetParam();
    TempDir dir;
    const fs::path target = dir / c.file;
    const imaging::Picture picture = testing_support::makePicture(4000, 4000, imaging::PixelFormat::Rgb24,
                                                                  testing_support::Pattern::Gradient);
    const std::string tempPrefix = std::string(".").append(c.file).append(".");
    ASSERT_EQ(encodeTo(picture, c.mime, dir / "probe"), Status::Ok) << "the encoder cannot save this picture";
    fs::remove(dir / "probe");
    struct Round {
        bool afterFirstSave;
        int delayMs;
    };
    for (const Round round : {Round{false, 0}, Round{false, 3}, Round{false, 20}, Round{false, 70},
                              Round{true, 0}, Round{true, 5}, Round{true, 30}, Round{true, 90}}) {
        std::error_code ec;
        fs::remove(target, ec);
        const pid_t pid = ::fork();
        if (pid == 0) {
            for (;;)
                encodeTo(picture, c.mime, target);
        }
        ASSERT_GT(pid, 0);
        if (round.afterFirstSave)
            for (int waited = 0; !fs::exists(target, ec) && waited < 120000; waited += 2)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(round.delayMs));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);

        const std::string when = std::string(round.afterFirstSave ? "after the first save + " : "after ") +
                                 std::to_string(round.delayMs) + " ms";
        if (round.afterFirstSave) {
            ASSERT_TRUE(fs::exists(target, ec)) << "a saved target vanished, killed " << when;
        }
        if (fs::exists(target, ec)) {
            imaging::Picture back;
            ASSERT_EQ(imaging::decodeFile(target, {}, back), Status::Ok) << "killed " << when;
            ASSERT_EQ(back.width(), picture.width()) << "killed " << when;
            ASSERT_EQ(back.height(), picture.height()) << "killed " << when;
        }
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(tempPrefix, 0) == 0)
                fs::remove(entry.path(), ec);  // stale, and 48 MB: not worth keeping for the next round
            else
                EXPECT_EQ(name, c.file) << "left behind, killed " << when;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Saves, KilledMidSave,
                         ::testing::Values(KillCase{"Bmp", "image/bmp", "big.bmp"},
                                           KillCase{"Png", "image/png", "big.png"}),
                         [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

}  // namespace
