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

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <linux/fs.h>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/file.h>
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
using testing_support::kNobody;
using testing_support::kNoGroup;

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
    // Owner, group and permission bits every saved target must have (-1: any).
    uid_t savedOwner = uid_t(-1);
    gid_t savedGroup = gid_t(-1);
    mode_t savedMode = mode_t(-1);
    bool folderGone = false;
    // A row whose target is a link to a file elsewhere, and that file as it
    // was (kRows: none).
    std::size_t linkedRow = kRows;
    fs::path linkedFile;
    std::vector<std::uint8_t> linkedBytes;
    struct stat linkedBefore {};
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

// A source whose name takes all the bytes a file name may have, and so
// does the name of each of its outputs.
std::string longSourceName(Scene& scene)
{
    const fs::path renamed = scene.source.parent_path() / (std::string(NAME_MAX - 4, 'c') + ".bmp");
    fs::rename(scene.source, renamed);
    scene.source = renamed;
    for (std::size_t i = 0; i < kRows; ++i) {
        fs::remove(scene.targets[i]);
        scene.targets[i] = conversion::outputPath(scene.saveFolder(), scene.source.string(), kOutputFormats[i]);
    }
    scene.writeEarlierFiles();
    return {};
}

constexpr int kHourAgo = 3600;

std::string plantFile(const fs::path& file, int secondsSinceWritten)
{
    testing_support::writeFile(file, std::vector<std::uint8_t>(256 * 1024, 'x'));
    const timespec when{std::time(nullptr) - secondsSinceWritten, 0};
    const timespec times[2] = {when, when};
    if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0)
        return std::string("utimensat: ") + std::strerror(errno);
    return {};
}

// What killed runs left in ChangedImages, beside what the conversion must
// keep: the file of a save another copy of the program is still writing
// (it holds the lock), one of another picture written a moment ago, and
// another program's. One of this picture written a moment ago is a killed
// run's as soon as its row is saved again.
std::string leftoversOfKilledRuns(Scene& scene)
{
    struct Planted {
        const char* name;
        int age;
        bool stays;
    };
    const Planted planted[] = {
        {".cat.bmp.picformats-k1LLed", kHourAgo, false},
        {".cat.png.picformats-K2lled", 100 * kHourAgo, false},
        {".cat.jpg.picformats-runn1n", kHourAgo, true},
        {".dog.gif.picformats-fresh0", 0, true},
        {".cat.gif.picformats-fresh1", 0, false},
        {".cat.tif.Ab12Cd", kHourAgo, true},
    };
    for (const Planted& p : planted) {
        if (std::string why = plantFile(scene.folder / p.name, p.age); !why.empty())
            return why;
        if (p.stays)
            scene.otherEntries.insert(p.name);  // the others must go
    }
    // Held open, with its lock, until this child ends.
    const int running = ::open((scene.folder / planted[2].name).c_str(), O_RDONLY | O_CLOEXEC);
    if (running < 0 || ::flock(running, LOCK_EX) != 0)
        return std::string("cannot lock: ") + std::strerror(errno);
    return {};
}

// The PNG's target is a link to another user's private file: the save must
// neither write that file nor take its owner and permissions.
std::string targetIsALinkToAPrivateFile(Scene& scene)
{
    scene.linkedRow = kPngRow;
    scene.linkedFile = scene.root / "victim";
    scene.linkedBytes = std::vector<std::uint8_t>(100, 'v');
    testing_support::writeFile(scene.linkedFile, scene.linkedBytes);
    if (::geteuid() == 0 && ::chown(scene.linkedFile.c_str(), kNobody, kNoGroup) != 0)
        return std::string("chown: ") + std::strerror(errno);
    if (::chmod(scene.linkedFile.c_str(), 0600) != 0)
        return std::string("chmod: ") + std::strerror(errno);
    if (::stat(scene.linkedFile.c_str(), &scene.linkedBefore) != 0)
        return std::string("stat: ") + std::strerror(errno);
    const fs::path& target = scene.targets[kPngRow];
    fs::remove(target);
    fs::create_symlink(scene.linkedFile, target);
    return {};
}

// Earlier files shared with a group: the new ones replace them with the
// same owner, group and permissions.
std::string earlierFilesSharedWithAGroup(Scene& scene)
{
    constexpr mode_t kShared = 0640;
    for (const fs::path& target : scene.targets) {
        if (::geteuid() == 0 && ::chown(target.c_str(), kNobody, kNoGroup) != 0)
            return std::string("chown: ") + std::strerror(errno);
        if (::chmod(target.c_str(), kShared) != 0)
            return std::string("chmod: ") + std::strerror(errno);
    }
    scene.savedMode = kShared;
    if (::geteuid() == 0) {
        scene.savedOwner = kNobody;
        scene.savedGroup = kNoGroup;
    }
    return {};
}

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
    if (scene.linkedRow < kRows) {
        const fs::path& target = scene.targets[scene.linkedRow];
        const mode_t umask = ::umask(0);
        ::umask(umask);
        struct stat saved {};
        struct stat linked {};
        if (::lstat(target.c_str(), &saved) != 0 || !S_ISREG(saved.st_mode))
            problems.push_back(target.filename().string() + " is not a plain file in place of the link");
        else if ((saved.st_mode & 07777) != (0666 & ~umask) || saved.st_uid != ::geteuid())
            problems.push_back(target.filename().string() + " took the owner or permissions of the linked file");
        if (::stat(scene.linkedFile.c_str(), &linked) != 0 || linked.st_uid != scene.linkedBefore.st_uid ||
            linked.st_mode != scene.linkedBefore.st_mode || linked.st_ino != scene.linkedBefore.st_ino ||
            testing_support::readFile(scene.linkedFile) != scene.linkedBytes)
            problems.push_back("the file the link points to was changed");
    }
    std::set<std::string> allowed = scene.otherEntries;
    for (const fs::path& target : scene.targets)
        allowed.insert(target.filename().string());
    for (const auto& entry : fs::directory_iterator(scene.folder, ec))
        if (!allowed.count(entry.path().filename().string()))
            problems.push_back("left behind: " + entry.path().filename().string());
    for (const std::string& name : scene.otherEntries)
        if (!fs::exists(scene.folder / name, ec))
            problems.push_back("removed, though not ours to remove: " + name);
    for (std::size_t i = 0; i < kRows; ++i) {
        const fs::path& target = scene.targets[i];
        const std::string name = target.filename().string();
        if (statuses[i] == Status::Ok) {
            imaging::Picture back;
            const Status s = imaging::decodeFile(target, {}, back);
            if (s != Status::Ok || back.width() != scene.width || back.height() != scene.height)
                problems.push_back(name + " was saved but does not decode to the whole picture");
            struct stat st {};
            ::stat(target.c_str(), &st);
            if ((scene.savedMode != mode_t(-1) && (st.st_mode & 07777) != scene.savedMode) ||
                (scene.savedOwner != uid_t(-1) && st.st_uid != scene.savedOwner) ||
                (scene.savedGroup != gid_t(-1) && st.st_gid != scene.savedGroup))
                problems.push_back(name + " lost the owner, group or permissions of the file it replaced");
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
    {"TargetIsAFolder", targetIsFolder, convert, {kOk, kOk, Status::NotAFile, kOk, kOk}},
    {"TargetIsAReadOnlyFile", readOnlyTarget, convert, {kOk, kOk, kOk, Status::AccessDenied, kOk}},
    {"LongSourceName", longSourceName, convert, {kOk, kOk, kOk, kOk, kOk}},
    {"LeftoversOfKilledRuns", leftoversOfKilledRuns, convert, {kOk, kOk, kOk, kOk, kOk}},
    {"EarlierFilesSharedWithAGroup", earlierFilesSharedWithAGroup, convert, {kOk, kOk, kOk, kOk, kOk}},
    {"TargetIsALinkToAPrivateFile", targetIsALinkToAPrivateFile, convert, {kOk, kOk, kOk, kOk, kOk}},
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
    [](const ::testing::TestParamInfo<Fault>& instance) { return std::string(instance.param.name); });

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
// its temporary file, so one named ".<target>.picformats-XXXXXX" may stay
// behind; nothing else may. The next save of that target removes those,
// however fresh: no running save holds their locks.
TEST_P(KilledMidSave, LeavesTheTargetAbsentOrWholeAndTheNextRunCleansUp)
{
    const KillCase& c = GetParam();
    TempDir dir;
    const fs::path target = dir / c.file;
    const imaging::Picture picture = testing_support::makePicture(4000, 4000, imaging::PixelFormat::Rgb24,
                                                                  testing_support::Pattern::Gradient);
    const std::string tempPrefix = std::string(".").append(c.file).append(".");
    {
        // Elsewhere: this process has saved nothing into `dir`, so a child
        // forked from it saves there as the first save of a run would.
        TempDir probe;
        ASSERT_EQ(encodeTo(picture, c.mime, probe / "probe"), Status::Ok) << "the encoder cannot save this picture";
    }
    struct Round {
        bool afterFirstSave;
        int delayMs;
        bool keepLeftover;  // stale, and 48 MB: most are not worth keeping
    };
    std::vector<fs::path> leftovers;
    for (const Round round : {Round{false, 0, false}, Round{false, 3, false}, Round{false, 20, false},
                              Round{false, 70, false}, Round{true, 0, false}, Round{true, 5, true},
                              Round{true, 30, true}, Round{true, 90, true}}) {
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
            if (name.rfind(tempPrefix, 0) == 0 && imaging::detail::isTempName(name)) {
                if (!round.keepLeftover)
                    fs::remove(entry.path(), ec);
                else if (std::find(leftovers.begin(), leftovers.end(), entry.path()) == leftovers.end())
                    leftovers.push_back(entry.path());
            } else {
                EXPECT_EQ(name, c.file) << "left behind, killed " << when;
            }
        }
    }

    // A kill in the middle of the second save leaves its temporary file.
    ASSERT_FALSE(leftovers.empty()) << "no round was killed during a save";
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(int(encodeTo(testing_support::solidPicture(8, 8, 1, 2, 3), c.mime, target)));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == int(Status::Ok));
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>{c.file}) << "the next save of the target left killed saves' files";
}

INSTANTIATE_TEST_SUITE_P(Saves, KilledMidSave,
                         ::testing::Values(KillCase{"Bmp", "image/bmp", "big.bmp"},
                                           KillCase{"Png", "image/png", "big.png"}),
    [](const ::testing::TestParamInfo<KillCase>& instance) { return std::string(instance.param.name); });

}  // namespace
