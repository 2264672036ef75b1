// Saves that last through a power cut: each file is flushed to the disk
// before it is renamed over its target, and the folder once after the
// renames, so that a target is never found empty or short after the machine
// comes back. A flush that fails is a save that fails.
//
// This program defines fsync, fdatasync and rename itself: the product code
// linked into it calls these instead of the C library's, which record each
// call (the file it flushed, what it renamed) while a test listens, can be
// told to fail, and otherwise pass the call on to the kernel.

#include "conversion/Convert.h"
#include "imaging/core/Files.h"
#include "imaging/Flat.h"
#include "tests/support/Fixtures.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using imaging::Status;
using testing_support::TempDir;
using Bytes = std::vector<std::uint8_t>;

struct Call {
    enum class Kind { FlushFile, FlushFolder, Rename } kind;
    std::string path;  // what was flushed, or renamed from
    std::string to;    // renamed to
};

// What the stand-ins saw, and how they are to fail.
struct Recording {
    std::mutex mutex;
    std::vector<Call> calls;
    std::atomic<bool> on{false};
    int failFiles = 0;
    int failFolders = 0;
};

Recording& recording()
{
    static Recording r;
    return r;
}

// Answers the errno a stand-in is to fail with, or 0.
int record(Call call, bool folder)
{
    Recording& r = recording();
    if (!r.on.load())
        return 0;
    const std::lock_guard<std::mutex> lock(r.mutex);
    r.calls.push_back(std::move(call));
    return folder ? r.failFolders : r.failFiles;
}

// What the product code asked of the kernel while a Listener was alive.
class Listener {
public:
    Listener()
    {
        Recording& r = recording();
        const std::lock_guard<std::mutex> lock(r.mutex);
        r.calls.clear();
        r.failFiles = 0;
        r.failFolders = 0;
        r.on.store(true);
    }
    ~Listener() { recording().on.store(false); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Flushes of files, or of folders, fail with `error` from now on.
    void failFileFlushes(int error) { set(recording().failFiles, error); }
    void failFolderFlushes(int error) { set(recording().failFolders, error); }

    std::vector<Call> calls() const
    {
        const std::lock_guard<std::mutex> lock(recording().mutex);
        return recording().calls;
    }

private:
    static void set(int& slot, int error)
    {
        const std::lock_guard<std::mutex> lock(recording().mutex);
        slot = error;
    }
};

std::string canonical(const std::string& path)
{
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(path, ec);
    return ec ? path : resolved.string();
}

int flushStandIn(int fd, long call)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX + 1] = {};
    const ssize_t n = ::readlink(link, target, PATH_MAX);
    struct stat st {};
    const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    const Call::Kind kind = folder ? Call::Kind::FlushFolder : Call::Kind::FlushFile;
    if (const int error = record({kind, n > 0 ? std::string(target, std::size_t(n)) : "", ""}, folder)) {
        errno = error;
        return -1;
    }
    return int(::syscall(call, fd));
}

}  // namespace

extern "C" int fsync(int fd) { return flushStandIn(fd, SYS_fsync); }

extern "C" int fdatasync(int fd) { return flushStandIn(fd, SYS_fdatasync); }

extern "C" int rename(const char* from, const char* to)
{
    const fs::path target(to);
    record({Call::Kind::Rename, canonical(from), canonical(target.parent_path().string()) + "/" +
                                                     target.filename().string()},
           false);
    return int(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0));
}

namespace {

std::set<std::string> entries(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

void writeSource(const fs::path& file, int width, int height)
{
    testing_support::writeFile(file, testing_support::encodedAs("image/bmp",
                                                                testing_support::makePicture(
                                                                    width, height, imaging::PixelFormat::Rgb24,
                                                                    testing_support::Pattern::Gradient)));
}

imaging::Status saveBytes(const fs::path& target, const Bytes& bytes)
{
    return imaging::saveAtomically(target, [&](imaging::ByteSink& sink) {
        return sink.write(bytes.data(), bytes.size()) ? Status::Ok : sink.status();
    });
}

// The calls of one save, each file flushed before it is renamed, in order:
// which targets were renamed into place, and where the folder flushes came.
struct Order {
    std::vector<std::string> renamedTo;
    std::vector<std::size_t> folderFlushesAfterRenames;  // renames done at each folder flush
    std::vector<std::string> problems;
};

Order orderOf(const std::vector<Call>& calls)
{
    Order order;
    std::set<std::string> flushedFiles;
    for (const Call& call : calls) {
        switch (call.kind) {
        case Call::Kind::FlushFile: flushedFiles.insert(call.path); break;
        case Call::Kind::FlushFolder: order.folderFlushesAfterRenames.push_back(order.renamedTo.size()); break;
        case Call::Kind::Rename:
            if (!flushedFiles.count(call.path))
                order.problems.push_back(call.path + " renamed before it was flushed");
            order.renamedTo.push_back(call.to);
            break;
        }
    }
    return order;
}

TEST(DurableSave, FlushesTheFileBeforeItsRenameAndTheFolderAfterIt)
{
    TempDir temp;
    const fs::path target = temp / "cat.png";
    testing_support::writeFile(target, {'o', 'l', 'd'});
    std::vector<Call> calls;
    {
        const Listener listener;
        ASSERT_EQ(saveBytes(target, Bytes(70000, 'n')), Status::Ok);
        calls = listener.calls();
    }
    const Order order = orderOf(calls);
    EXPECT_EQ(order.problems, std::vector<std::string>{});
    EXPECT_EQ(order.renamedTo, std::vector<std::string>{canonical(target)});
    EXPECT_EQ(order.folderFlushesAfterRenames, std::vector<std::size_t>{1});
    for (const Call& call : calls) {
        if (call.kind == Call::Kind::FlushFolder) {
            EXPECT_EQ(call.path, canonical(temp.path()));
        }
    }
}

TEST(DurableSave, AConversionFlushesEveryFileBeforeItsRenameAndTheFolderOnceAfterAll)
{
    TempDir temp;
    const fs::path source = temp / "cat.bmp";
    const fs::path folder = temp / "ChangedImages";
    fs::create_directory(folder);
    writeSource(source, 64, 48);
    std::vector<Call> calls;
    conversion::ConvertReport report;
    {
        const Listener listener;
        report = conversion::convertPicture(source.string(), folder.string() + "/");
        calls = listener.calls();
    }
    ASSERT_EQ(report.written(), 5);
    const Order order = orderOf(calls);
    EXPECT_EQ(order.problems, std::vector<std::string>{});
    std::vector<std::string> targets;
    for (const char* ext : {".bmp", ".jpg", ".gif", ".png", ".tif"})
        targets.push_back(canonical(folder / (std::string("cat") + ext)));
    EXPECT_EQ(order.renamedTo, targets);
    EXPECT_EQ(order.folderFlushesAfterRenames, std::vector<std::size_t>{5});
}

struct FailedFlush {
    const char* label;
    int error;
    Status expected;  // Ok: a file system that has nothing it could flush
};

void PrintTo(const FailedFlush& c, std::ostream* os) { *os << c.label; }

const FailedFlush kFailedFlushes[] = {
    {"IoError", EIO, Status::WriteFailed},
    {"DiskFull", ENOSPC, Status::DiskFull},
    {"QuotaFull", EDQUOT, Status::DiskFull},
    {"NotSupportedHere", EINVAL, Status::Ok},
};

class FileFlushFails : public ::testing::TestWithParam<FailedFlush> {};

TEST_P(FileFlushFails, FailsTheSaveAndLeavesTheEarlierFileAndNoTemporaryFile)
{
    const FailedFlush& c = GetParam();
    TempDir temp;
    const fs::path target = temp / "cat.png";
    const Bytes old = {'o', 'l', 'd'};
    const Bytes next(5000, 'n');
    testing_support::writeFile(target, old);
    Status s;
    {
        Listener listener;
        listener.failFileFlushes(c.error);
        s = saveBytes(target, next);
    }
    EXPECT_EQ(s, c.expected) << imaging::statusText(s);
    EXPECT_EQ(testing_support::readFile(target), c.expected == Status::Ok ? next : old);
    EXPECT_EQ(entries(temp.path()), std::set<std::string>{"cat.png"});
}

INSTANTIATE_TEST_SUITE_P(Errors, FileFlushFails, ::testing::ValuesIn(kFailedFlushes),
                         [](const auto& instance) { return std::string(instance.param.label); });

class FolderFlushFails : public ::testing::TestWithParam<FailedFlush> {};

// The files are in place, but their renames may not outlast a power cut:
// the rows say why, and the window shows none of them as this run's.
TEST_P(FolderFlushFails, FailsEveryRowOfTheConversion)
{
    const FailedFlush& c = GetParam();
    TempDir temp;
    const fs::path source = temp / "cat.bmp";
    const fs::path folder = temp / "ChangedImages";
    fs::create_directory(folder);
    writeSource(source, 16, 16);
    conversion::ConvertReport report;
    {
        Listener listener;
        listener.failFolderFlushes(c.error);
        report = conversion::convertPicture(source.string(), folder.string() + "/");
    }
    ASSERT_EQ(report.decodeStatus, Status::Ok);
    for (const conversion::RowResult& row : report.rows)
        EXPECT_EQ(row.status, c.expected) << imaging::statusText(row.status);
}

INSTANTIATE_TEST_SUITE_P(Errors, FolderFlushFails, ::testing::ValuesIn(kFailedFlushes),
                         [](const auto& instance) { return std::string(instance.param.label); });

}  // namespace
