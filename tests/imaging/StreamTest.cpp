// Byte sinks, whole-file reads and atomic saves: what ends up on disk when a
// save succeeds, when the encoder fails, and when the file system refuses.

#include "imaging/core/Files.h"
#include "tests/support/Fixtures.h"
#include "tests/support/Processes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <climits>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using imaging::ByteSink;
using imaging::Status;
using testing_support::TempDir;
using testing_support::runningAsRoot;

using Bytes = std::vector<std::uint8_t>;

// The bytes depend on size and seed alone, so a test can call this again with the same arguments
// instead of keeping a copy. Old and new contents take different seeds, which keeps them
// distinguishable byte for byte.
Bytes pattern(std::size_t size, std::uint32_t seed)
{
    Bytes bytes(size);
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        state = state * 1103515245u + 12345u;
        // The top byte is taken because the low bits of a generator modulo 2^32 repeat quickly:
        // with an odd multiplier and an odd increment, the lowest bit simply alternates.
        b = std::uint8_t(state >> 24);
    }
    return bytes;
}

// Lists one level, hidden names included, since directory_iterator leaves out only "." and "..". A
// set makes the comparison independent of directory order, and comparing the whole set is how the
// tests notice a stray temporary file.
std::set<std::string> entries(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// An encoder stand-in: writes `bytes` in pieces, then answers `result`.
auto writer(const Bytes& bytes, Status result = Status::Ok)
{
    // `bytes` is captured by reference, so the vector must outlive the callable. A temporary, as
    // in writer(pattern(10, 7)), lasts to the end of the full expression and so through the save
    // that calls it; storing such a writer in a variable would leave the reference dangling.
    return [&bytes, result](ByteSink& sink) {
        // The odd piece size, 65543 bytes, keeps writes off round buffer boundaries. Content of 3
        // MiB + 11 bytes goes out as 47 full pieces and a last one of 65218.
        const std::size_t piece = 64 * 1024 + 7;
        // An empty vector makes no write at all and goes straight to `result`. When the sink
        // refuses a piece, its own status is answered and `result` is dropped, as an encoder would
        // pass on a write error.
        for (std::size_t at = 0; at < bytes.size(); at += piece)
            if (!sink.write(bytes.data() + at, std::min(piece, bytes.size() - at)))
                return sink.status();
        return result;
    };
}

// Saves `bytes` over `target` as an ordinary user who owns `folder`: in a
// child process, which as root first becomes "nobody" (permission bits stop
// nothing for root). Empty when the child could not become that user.
std::optional<Status> saveAsOrdinaryUser(const fs::path& folder, const fs::path& target, const Bytes& bytes)
{
    const testing_support::ChildResult child = testing_support::runInChild([&](int out) {
        // Returning without printing leaves the output empty, which the parent reads as "could not
        // become that user" rather than as a failed save.
        if (::geteuid() == 0 && !testing_support::becomeNobodyOwning(folder))
            return;
        // The status crosses the process boundary as a decimal number, and the parent turns it
        // back with stoi. The save has to run here because the change of user applies to the child
        // alone.
        testing_support::say(out, std::to_string(int(imaging::saveAtomically(target, writer(bytes)))));
    });
    // A crash or a nonzero exit is reported as a test failure at once, so that it is not mistaken
    // for the quiet nullopt of the empty output below.
    if (!WIFEXITED(child.waitStatus) || WEXITSTATUS(child.waitStatus) != 0) {
        ADD_FAILURE() << "the saving child died: " << child.output;
        return std::nullopt;
    }
    if (child.output.empty())
        return std::nullopt;
    return Status(std::stoi(child.output));
}

class AtomicSave : public ::testing::Test {
protected:
    // Must stay declared before `target`: members are initialised in declaration order, and the
    // target's path is built from this folder.
    TempDir temp;
    fs::path target = temp / "cat.png";
    const Bytes old = pattern(1000, 1);
};

TEST_F(AtomicSave, CreatesANewFileWithTheUsualPermissions)
{
    // The umask belongs to the whole process, so it is put back right after the save and before
    // any assertion can leave the test. A new file's 0666 under 022 becomes the 0644 checked
    // below.
    const mode_t previous = ::umask(022);
    const Bytes content = pattern(5000, 2);
    const Status s = imaging::saveAtomically(target, writer(content));
    ::umask(previous);

    EXPECT_EQ(s, Status::Ok);
    EXPECT_EQ(testing_support::readFile(target), content);
    EXPECT_EQ(entries(temp.path()), std::set<std::string>{"cat.png"});
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(AtomicSave, ReplacesTheTargetByRename)
{
    testing_support::writeFile(target, old);
    // The open descriptor keeps the old file's inode alive after its name is taken over.
    // Truncating and rewriting the same file would show through this descriptor, while a rename
    // leaves it reading the old bytes.
    const int held = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const Bytes content = pattern(3 * 1024 * 1024 + 11, 3);  // past the sink's buffer

    EXPECT_EQ(imaging::saveAtomically(target, writer(content)), Status::Ok);

    EXPECT_EQ(testing_support::readFile(target), content);
    // The old file was replaced, not rewritten: an open reader still sees it.
    Bytes seen(old.size() + 10);
    // The buffer has room for 10 bytes more than the old content, so a file that had grown would
    // give a longer result instead of being cut to a matching length.
    const ssize_t n = ::pread(held, seen.data(), seen.size(), 0);
    ::close(held);
    // A failed pread gives -1, which as a size_t would ask for an enormous vector. Clamped to 0,
    // it becomes an empty result that simply fails the comparison.
    seen.resize(std::size_t(std::max<ssize_t>(n, 0)));
    EXPECT_EQ(seen, old);
    EXPECT_EQ(entries(temp.path()), std::set<std::string>{"cat.png"});
}

struct FailingWriteCase {
    const char* label;
    // How much the writer hands over successfully before it fails. Zero means the sink is never
    // written to.
    std::size_t bytesBeforeFailure;
    Status failure;
    bool throws = false;  // the writer fails by throwing instead
};

std::ostream& operator<<(std::ostream& out, const FailingWriteCase& c) { return out << c.label; }

// The returned failures differ from row to row, so a save that replaced them with one general
// error would be noticed. In the throwing rows Status::Ok is a filler: saveFailing does not read
// `failure` there.
const FailingWriteCase kFailingWrites[] = {
    {"BeforeAnyByte", 0, Status::WriteFailed},
    {"AfterAFewBytes", 100, Status::CorruptData},
    {"AfterTheBufferSpilled", 3 * 1024 * 1024, Status::OutOfMemory},
    {"ThrowsBeforeAnyByte", 0, Status::Ok, true},
    {"ThrowsAfterTheBufferSpilled", 3 * 1024 * 1024, Status::Ok, true},
};

// AtomicSave already derives from ::testing::Test, so the parameter comes through
// WithParamInterface. TestWithParam would bring in a second Test base and make the class
// ambiguous.
class FailingWrite : public AtomicSave, public ::testing::WithParamInterface<FailingWriteCase> {
protected:
    // Saves `partial` and fails as the case says; checks what the save answered.
    void saveFailing(const Bytes& partial)
    {
        const FailingWriteCase& c = GetParam();
        if (!c.throws) {
            // The writer delivers every byte of `partial` and then answers the failure, so the
            // sink itself is still healthy. The save has to act on the writer's answer, not just
            // on the sink's status, and return it unchanged.
            EXPECT_EQ(imaging::saveAtomically(target, writer(partial, c.failure)), c.failure);
            return;
        }
        // The exception must reach the caller with its type intact, after the save has cleaned up
        // behind it. The lambda names its return type because its body never returns a value from
        // which Status could be deduced.
        EXPECT_THROW(imaging::saveAtomically(target,
                                             [&](ByteSink& sink) -> Status {
                                                 writer(partial)(sink);
                                                 throw std::runtime_error("an encoder's bug");
                                             }),
                     std::runtime_error);
    }
};

TEST_P(FailingWrite, LeavesTheEarlierFileAndNoTemporaryFile)
{
    testing_support::writeFile(target, old);
    // The target already holds the old bytes here, so any writing straight into it, even of 100
    // bytes, would be caught by the content check that follows.
    saveFailing(pattern(GetParam().bytesBeforeFailure, 4));

    EXPECT_EQ(testing_support::readFile(target), old);
    EXPECT_EQ(entries(temp.path()), std::set<std::string>{"cat.png"});
}

TEST_P(FailingWrite, CreatesNothingWhenThereWasNoFile)
{
    saveFailing(pattern(GetParam().bytesBeforeFailure, 5));
    // An empty folder rules out both a partly written target and a forgotten temporary file in one
    // check.
    EXPECT_TRUE(fs::is_empty(temp.path()));
}

// The label becomes the last part of the test's name, as in
// Writes/FailingWrite.CreatesNothingWhenThereWasNoFile/BeforeAnyByte. GoogleTest needs these
// suffixes to be unique within a suite and made of letters, digits and underscores, so new rows
// must keep to that.
INSTANTIATE_TEST_SUITE_P(Writes, FailingWrite, ::testing::ValuesIn(kFailingWrites),
                         [](const auto& instance) { return std::string(instance.param.label); });

TEST_F(AtomicSave, MissingFolderFailsAndCreatesNothing)
{
    testing_support::writeFile(temp / "plain-file", old);
    const fs::path targets[] = {
        temp / "ChangedImages" / "cat.png",
        temp / "ChangedImages" / "deeper" / "cat.png",
        temp / "plain-file" / "cat.png",  // a file where a folder should be
    };
    const Bytes content = pattern(10, 6);
    for (const fs::path& t : targets) {
        SCOPED_TRACE(t.string());
        // Records whether the encoder ran at all. Encoding can be costly, so the save is expected
        // to find out about the missing folder before calling it.
        bool called = false;
        const Status s = imaging::saveAtomically(t, [&](ByteSink& sink) {
            called = true;
            return writer(content)(sink);
        });
        // The third path runs through an ordinary file, which the file system reports differently
        // from a missing folder (ENOTDIR rather than ENOENT). Both are expected to come out as the
        // same status.
        EXPECT_EQ(s, Status::FileNotFound);
        EXPECT_FALSE(called) << "nothing to encode when the folder is missing";
    }
    // The set shows that the save did not create ChangedImages on its own, neither for the plain
    // path nor for the nested one.
    EXPECT_EQ(entries(temp.path()), std::set<std::string>{"plain-file"});
    EXPECT_EQ(testing_support::readFile(temp / "plain-file"), old);
}

TEST_F(AtomicSave, TargetThatIsAFolderIsRefusedAndKept)
{
    fs::create_directory(target);
    // With a file inside, the folder could not be replaced by accident even where an empty one
    // might be, and its survival can be checked by content.
    testing_support::writeFile(target / "inside", old);

    EXPECT_EQ(imaging::saveAtomically(target, writer(pattern(10, 7))), Status::NotAFile);

    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(entries(target), std::set<std::string>{"inside"});
    EXPECT_EQ(entries(temp.path()), std::set<std::string>{"cat.png"});
}

TEST_F(AtomicSave, ReadOnlyFolderIsRefused)
{
    testing_support::writeFile(target, old);
    // Without write permission on the folder, an ordinary user can neither create a temporary file
    // in it nor rename over an entry. Read and execute stay, so the target can still be looked up
    // and the refusal concerns writing.
    fs::permissions(temp.path(), fs::perms::owner_read | fs::perms::owner_exec);

    const std::optional<Status> s = saveAsOrdinaryUser(temp.path(), target, pattern(10, 8));

    // Permissions come back before the first ASSERT, because a failed ASSERT leaves the test at
    // once and would leave the folder locked for whatever follows.
    fs::permissions(temp.path(), fs::perms::owner_all);
    ASSERT_TRUE(s.has_value()) << "running as root, and cannot become an ordinary user";
    EXPECT_EQ(*s, Status::AccessDenied);
    EXPECT_EQ(testing_support::readFile(target), old);
    EXPECT_EQ(entries(temp.path()), std::set<std::string>{"cat.png"});
}

TEST_F(AtomicSave, ReadOnlyTargetIsRefused)
{
    testing_support::writeFile(target, old);
    // Renaming over a file needs write permission on its folder, not on the file, so the file
    // system alone would let this replacement through. The refusal expected below has to come from
    // the save itself.
    fs::permissions(target, fs::perms::owner_read);

    const std::optional<Status> s = saveAsOrdinaryUser(temp.path(), target, pattern(10, 9));

    ASSERT_TRUE(s.has_value()) << "running as root, and cannot become an ordinary user";
    EXPECT_EQ(*s, Status::AccessDenied);
    EXPECT_EQ(testing_support::readFile(target), old);
    EXPECT_EQ(entries(temp.path()), std::set<std::string>{"cat.png"});
}

// The two steps of a save that waits for its turn: written beside the target
// first, in the target's place only once committed.
TEST_F(AtomicSave, AStagedSaveReplacesTheTargetOnlyWhenCommitted)
{
    testing_support::writeFile(target, old);
    const Bytes content = pattern(200 * 1024 + 3, 4);
    imaging::StagedSave save;
    // The new content is complete on disk after this call, yet under a temporary name. A failure
    // in encoding or writing would therefore show here, before the target is touched.
    ASSERT_EQ(imaging::StagedSave::stage(target, writer(content), save), Status::Ok);

    EXPECT_TRUE(save.staged());
    EXPECT_EQ(testing_support::readFile(target), old);
    // Two names are expected: the target and one temporary file. Erasing the target's name must
    // bring the count to one, which proves both that the target was there and that the remaining
    // name is the temporary one.
    std::set<std::string> names = entries(temp.path());
    ASSERT_EQ(names.size(), 2u);
    names.erase("cat.png");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(imaging::detail::isTempName(*names.begin())) << *names.begin();
    EXPECT_EQ(testing_support::readFile(temp / *names.begin()), content);

    EXPECT_EQ(save.commit(), Status::Ok);
    // Committing uses up the staged file, so the object is empty afterwards and a second commit is
    // refused instead of renaming something that no longer exists.
    EXPECT_FALSE(save.staged());
    EXPECT_EQ(testing_support::readFile(target), content);
    EXPECT_EQ(entries(temp.path()), std::set<std::string>{"cat.png"});
    EXPECT_EQ(save.commit(), Status::InvalidParameter) << "a save is committed once";
}

TEST_F(AtomicSave, AStagedSaveDroppedUncommittedLeavesTheTargetAndNoTemporaryFile)
{
    testing_support::writeFile(target, old);
    {
        imaging::StagedSave save;
        ASSERT_EQ(imaging::StagedSave::stage(target, writer(pattern(5000, 5)), save), Status::Ok);
        // The move hands the temporary file to `moved`. The source must stop being staged, or its
        // destructor would delete a file that the other object still intends to commit. The count
        // of two entries shows that the move itself deleted nothing.
        imaging::StagedSave moved = std::move(save);
        EXPECT_FALSE(save.staged());
        EXPECT_TRUE(moved.staged());
        EXPECT_EQ(entries(temp.path()).size(), 2u);
    }
    // Both objects have been destroyed by now. The one still holding the staged file removed it,
    // and the target was never involved.
    EXPECT_EQ(testing_support::readFile(target), old);
    EXPECT_EQ(entries(temp.path()), std::set<std::string>{"cat.png"});
}

struct DiskFullCase {
    const char* label;
    std::size_t bytes;
};

std::ostream& operator<<(std::ostream& out, const DiskFullCase& c) { return out << c.label; }

// Both sizes lie well above the 64 KiB limit set in the child: even the smaller is 204800 bytes
// against 65536. They differ so that the limit is met on different paths through the sink.
const DiskFullCase kDiskFull[] = {
    {"FailsWhenTheBufferIsWritten", 200 * 1024},
    {"FailsInALargeDirectWrite", 3 * 1024 * 1024},
};

class DiskFull : public AtomicSave, public ::testing::WithParamInterface<DiskFullCase> {};

// A small file-size limit stands in for a full disk. It applies in a child
// process only; the child inherits the test program's imaging session, which
// turns SIGXFSZ into a failing write as the program's own session does.
TEST_P(DiskFull, FailsWithDiskFullAndLeavesTheEarlierFile)
{
    testing_support::writeFile(target, old);
    const Bytes content = pattern(GetParam().bytes, 10);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on both paths, so neither the TempDir destructor nor the test
    // program's exit handlers run there. Otherwise the child could delete the folder that the
    // parent is about to inspect.
    if (child == 0) {
        rlimit limit {};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        // Lowering the soft limit alone needs no privilege. The hard limit keeps the value just
        // read, since setrlimit sets both at once.
        limit.rlim_cur = 64 * 1024;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            ::_exit(100);
        ::_exit(int(imaging::saveAtomically(target, writer(content))));
    }
    int wstatus = 0;
    ASSERT_EQ(::waitpid(child, &wstatus, 0), child);

    // By default SIGXFSZ kills a process that writes past its file-size limit. This check
    // separates that from a save that ran to its end and returned a status through the exit code.
    ASSERT_TRUE(WIFEXITED(wstatus)) << "the save was killed by signal " << WTERMSIG(wstatus);
    EXPECT_EQ(WEXITSTATUS(wstatus), int(Status::DiskFull));
    EXPECT_EQ(testing_support::readFile(target), old);
    EXPECT_EQ(entries(temp.path()), std::set<std::string>{"cat.png"});
}

INSTANTIATE_TEST_SUITE_P(Limits, DiskFull, ::testing::ValuesIn(kDiskFull),
                         [](const auto& instance) { return std::string(instance.param.label); });

// --- Names, permissions and what a killed save left behind -------------------

bool validUtf8(std::string_view text)
{
    // Advances a whole character at a time, so `i` stands on a lead byte at the start of each
    // round. Empty text runs no round and counts as valid.
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The leading bits give the length: 0xxxxxxx is one byte, 110xxxxx two, 1110xxxx three,
        // 11110xxx four. Anything else, including a continuation byte in lead position, gives 0
        // and is rejected. U+5199 is E5 86 99, and 0xE5 >> 4 is 0xE, hence three.
        const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        // The second half catches the cut this test looks for: a name ending in E5 86 has a lead
        // byte that asks for three bytes where two are left.
        if (length == 0 || i + length > text.size())
            return false;
        // The bytes after the lead must look like 10xxxxxx. Only this structure is checked, not
        // whether the decoded value is a permitted character.
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += length;
    }
    return true;
}

// Builds names of an exact byte length: 83 copies of a three-byte character are 249 bytes, and
// "ab.png" brings them to 255.
std::string repeated(std::string_view piece, std::size_t times)
{
    std::string text;
    for (std::size_t i = 0; i < times; ++i)
        text += piece;
    return text;
}

struct NameCase {
    const char* label;
    std::string name;
};

std::ostream& operator<<(std::ostream& out, const NameCase& c) { return out << c.label; }

// NAME_MAX is 255 bytes; a temporary name of the target's name plus a few
// bytes once made every name from 248 bytes on unsaveable.
const NameCase kNames[] = {
    {"Short", "cat.png"},
    {"Of247Bytes", std::string(243, 'n') + ".png"},
    {"Of248Bytes", std::string(244, 'n') + ".png"},
    {"Of251Bytes", std::string(247, 'n') + ".png"},
    {"Of255Bytes", std::string(251, 'n') + ".png"},
    // 83 three-byte characters: a cut to fit lands inside one of them.
    {"JapaneseOf255Bytes", repeated("\u5199", 83) + "ab.png"},
};

class SaveName : public ::testing::TestWithParam<NameCase> {};

TEST_P(SaveName, IsSavedThroughALockedTemporaryFileThatFits)
{
    TempDir temp;
    const std::string& name = GetParam().name;
    // The target's own name must be legal, so that a failing save can be blamed on the temporary
    // name and not on the test's input.
    ASSERT_LE(name.size(), std::size_t{NAME_MAX});
    const fs::path target = temp / name;
    const Bytes content = pattern(200 * 1024, 12);
    std::set<std::string> during;
    bool lockedByTheSave = false;
    const Status s = imaging::saveAtomically(target, [&](ByteSink& sink) {
        // The callback runs in the middle of the save, which is the moment the temporary file
        // exists and can be observed from outside.
        during = entries(temp.path());
        for (const std::string& entry : during) {
            const int fd = ::open((temp / entry).c_str(), O_RDONLY | O_CLOEXEC);
            // flock locks belong to the open file description, so this second open conflicts with
            // the save's lock even within one process. LOCK_NB makes the attempt fail with
            // EWOULDBLOCK instead of waiting forever for a save that is itself waiting for this
            // callback.
            lockedByTheSave = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
            if (fd >= 0)
                ::close(fd);
        }
        return writer(content)(sink);
    });

    ASSERT_EQ(s, Status::Ok);
    EXPECT_EQ(testing_support::readFile(target), content);
    EXPECT_EQ(entries(temp.path()), std::set<std::string>{name});
    ASSERT_EQ(during.size(), 1u) << "the temporary file, and nothing else, while the save runs";
    const std::string tempName = *during.begin();
    EXPECT_TRUE(imaging::detail::isTempName(tempName)) << tempName;
    EXPECT_LE(tempName.size(), std::size_t{NAME_MAX});
    EXPECT_TRUE(validUtf8(tempName)) << "cut inside a character: " << tempName;
    // rfind with position 0 can match only at the start, so this is a prefix test. It compares
    // bytes: "cat.png" is shorter than 8 and is used whole, while the Japanese name gives two
    // characters and two bytes of the third.
    EXPECT_EQ(tempName.rfind("." + name.substr(0, 8), 0), 0u) << "named after its target: " << tempName;
    EXPECT_TRUE(lockedByTheSave) << "another copy of the program could take it for stale";
}

INSTANTIATE_TEST_SUITE_P(Lengths, SaveName, ::testing::ValuesIn(kNames),
                         [](const auto& instance) { return std::string(instance.param.label); });

struct ModeCase {
    const char* label;
    mode_t umask;
    std::optional<mode_t> earlier;  // the replaced file's mode; none: a new file
    mode_t expected;
};

std::ostream& operator<<(std::ostream& out, const ModeCase& c) { return out << c.label; }

// New files get 0666 without the umask's bits: 077 leaves 0600 and 002 leaves 0664. Replaced files
// ignore the umask, so 0755 survives 077, and they lose the set-id bits, so 06750 becomes 0750.
const ModeCase kModes[] = {
    {"NewWithUmask077", 077, std::nullopt, 0600},
    {"NewWithUmask002", 002, std::nullopt, 0664},
    {"ReplacedPrivate", 022, 0600, 0600},
    {"ReplacedGroupWritable", 022, 0664, 0664},
    {"ReplacedExecutableUnderAStrictUmask", 077, 0755, 0755},
    {"ReplacedReadOnly", 022, 0444, 0444},
    // A write to the old file would have cleared the set-id bits too.
    {"ReplacedSetIdLosesOnlyThoseBits", 022, 06750, 0750},
};

class SaveMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(SaveMode, NewFilesFollowTheUmaskReplacedOnesKeepTheirMode)
{
    const ModeCase& c = GetParam();
    // Rows without the owner's write bit, such as 0444, would be answered with AccessDenied for an
    // ordinary user, as ReadOnlyTargetIsRefused expects. They can only be tried as root.
    if (c.earlier && (*c.earlier & 0200) == 0 && !runningAsRoot())
        GTEST_SKIP() << "only root may replace a read-only file";
    TempDir temp;
    const fs::path target = temp / "cat.png";
    if (c.earlier) {
        testing_support::writeFile(target, pattern(10, 13));
        // chmod sets the exact bits and is not filtered by the umask, unlike the mode of a newly
        // created file.
        ASSERT_EQ(::chmod(target.c_str(), *c.earlier), 0);
    }
    const mode_t previous = ::umask(c.umask);
    const Status s = imaging::saveAtomically(target, writer(pattern(5000, 14)));
    ::umask(previous);

    ASSERT_EQ(s, Status::Ok);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask 07777 takes in the set-id and sticky bits. With 0777, the row that expects the
    // set-id bits to be gone would pass even if they were kept.
    EXPECT_EQ(st.st_mode & 07777, c.expected) << std::oct << (st.st_mode & 07777);
}

INSTANTIATE_TEST_SUITE_P(Modes, SaveMode, ::testing::ValuesIn(kModes),
                         [](const auto& instance) { return std::string(instance.param.label); });

TEST(SaveOwner, AReplacedFileKeepsItsOwnerAndGroup)
{
    if (!runningAsRoot())
        GTEST_SKIP() << "only root may give a file to another user";
    TempDir temp;
    const fs::path target = temp / "cat.png";
    testing_support::writeFile(target, pattern(10, 15));
    using testing_support::kNobody;
    using testing_support::kNoGroup;
    ASSERT_EQ(::chown(target.c_str(), kNobody, kNoGroup), 0);
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);

    // The save writes a new file as root, so without an explicit handover the result would belong
    // to root. The earlier owner can only survive if the save copies it to the new file.
    ASSERT_EQ(imaging::saveAtomically(target, writer(pattern(5000, 16))), Status::Ok);

    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, kNoGroup);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A symbolic link where the target belongs: the save replaces the link
// itself with a plain file, as new as any other, and leaves what the link
// points to exactly as it was (content, owner, permissions).
struct LinkCase {
    const char* label;
    // Each kind tempts a careless save in its own way: to write through the link, to copy the
    // pointee's mode or owner, to refuse the target as read-only or as a folder, or to create the
    // missing pointee.
    enum class Points { ToAFile, ToAReadOnlyFile, ToAnotherUsersFile, ToAFolder, Nowhere } points;
};

std::ostream& operator<<(std::ostream& out, const LinkCase& c) { return out << c.label; }

using Points = LinkCase::Points;

const LinkCase kLinks[] = {
    {"ToAPrivateFile", Points::ToAFile},
    {"ToAReadOnlyFile", Points::ToAReadOnlyFile},
    {"ToAnotherUsersPrivateFile", Points::ToAnotherUsersFile},
    {"ToAFolder", Points::ToAFolder},
    {"ToNothing", Points::Nowhere},
};

class LinkInPlace : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkInPlace, IsReplacedByAPlainNewFileAndWhatItPointsToIsLeftAlone)
{
    const LinkCase& c = GetParam();
    if (c.points == Points::ToAnotherUsersFile && !runningAsRoot())
        GTEST_SKIP() << "only root may make a file of another user";
    TempDir temp;
    const fs::path folder = temp / "ChangedImages";
    fs::create_directory(folder);
    // The pointee sits outside the folder being saved to, so the listing of that folder shows the
    // save's work alone.
    const fs::path pointee = temp / "victim";
    const Bytes kept = pattern(2000, 23);
    // Chosen to differ from the 0644 that a new file gets under umask 022. If the save took the
    // pointee's mode for the new file, the result would show 0600.
    mode_t pointeeMode = 0600;
    switch (c.points) {
    case Points::ToAFile:
    case Points::ToAnotherUsersFile: testing_support::writeFile(pointee, kept); break;
    case Points::ToAReadOnlyFile:
        testing_support::writeFile(pointee, kept);
        pointeeMode = 0444;
        break;
    case Points::ToAFolder: fs::create_directory(pointee); pointeeMode = 0700; break;
    case Points::Nowhere: break;
    }
    if (c.points != Points::Nowhere) {
        ASSERT_EQ(::chmod(pointee.c_str(), pointeeMode), 0);
    }
    if (c.points == Points::ToAnotherUsersFile) {
        ASSERT_EQ(::chown(pointee.c_str(), testing_support::kNobody, testing_support::kNoGroup), 0);
    }
    // Taken after chmod and chown, so it records the final state. For a dangling link stat fails,
    // the zeroed mode is neither a regular file nor a folder, and the content checks at the end
    // are skipped.
    struct stat before {};
    const bool pointeeExists = ::stat(pointee.c_str(), &before) == 0;
    const fs::path target = folder / "cat.png";
    fs::create_symlink(pointee, target);

    const mode_t previousUmask = ::umask(022);
    const Status s = imaging::saveAtomically(target, writer(pattern(3000, 24)));
    ::umask(previousUmask);

    ASSERT_EQ(s, Status::Ok);
    struct stat saved {};
    // lstat describes the entry itself. stat would follow a surviving link and report the
    // pointee's regular file, hiding exactly the mistake looked for here.
    ASSERT_EQ(::lstat(target.c_str(), &saved), 0);
    EXPECT_TRUE(S_ISREG(saved.st_mode)) << "the link is still there";
    EXPECT_EQ(saved.st_mode & 07777, 0644u) << std::oct << (saved.st_mode & 07777);
    EXPECT_EQ(saved.st_uid, ::geteuid());
    EXPECT_EQ(testing_support::readFile(target), pattern(3000, 24));
    EXPECT_EQ(entries(folder), std::set<std::string>{"cat.png"});
    struct stat after {};
    // For a dangling link, this shows that the save did not create the file the link names.
    EXPECT_EQ(::stat(pointee.c_str(), &after) == 0, pointeeExists);
    if (pointeeExists) {
        // The same inode means the pointee was not replaced, and an unchanged modification time to
        // the nanosecond means it was not written to. For a folder, that time would also change if
        // an entry were added or removed.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }
    if (S_ISREG(before.st_mode)) {
        EXPECT_EQ(testing_support::readFile(pointee), kept);
    }
    if (S_ISDIR(before.st_mode)) {
        EXPECT_TRUE(fs::is_empty(pointee));
    }
}

INSTANTIATE_TEST_SUITE_P(Links, LinkInPlace, ::testing::ValuesIn(kLinks),
                         [](const auto& instance) { return std::string(instance.param.label); });

// What a save of cat.png finds in its folder before it: leftovers of killed
// saves and things that merely look like them.
struct LeftoverCase {
    const char* label;
    const char* name;
    enum class Kind { File, Folder, Link } kind = Kind::File;
    int ageSeconds = 0;          // since the entry was last written
    bool lockedByARunningSave = false;
    bool someoneElses = false;  // owned by another user (needs root)
    // The expected outcome. Rows that leave it out expect the entry to survive, so a new row has
    // to ask for removal explicitly.
    bool removed = false;
    bool empty = false;  // nothing written to it before it was left
};

std::ostream& operator<<(std::ostream& out, const LeftoverCase& c) { return out << c.label; }

constexpr int kHour = 3600;
using Kind = LeftoverCase::Kind;

// The recognised form is a dot, the target's name or its start, ".picformats-" and six letters or
// digits; near misses must survive. For another target's leftover, an hour is old enough and a
// minute is not. For the saved target, age does not matter, but a lock or another owner still
// protects the file.
const LeftoverCase kLeftovers[] = {
    {"OursLeftAnHourAgo", ".cat.png.picformats-Ab12Cd", Kind::File, kHour, false, false, true},
    {"OursOfAnotherTarget", ".dog.bmp.picformats-zzzzzz", Kind::File, kHour, false, false, true},
    {"OursWithTheNameCutShort", ".nnnn.picformats-000000", Kind::File, 1000 * kHour, false, false, true},
    {"OursOfAnotherTargetWrittenAMinuteAgo", ".dog.png.picformats-Ab12Cd", Kind::File, 60, false, false, false},
    {"OursOfALongerNameWrittenAMinuteAgo", ".cat.png.bak.picformats-Ab12Cd", Kind::File, 60, false, false, false},
    // A save of the same target again: what an earlier one left is a killed
    // save's, however fresh, unless a running save holds it.
    {"OursOfThisTargetWrittenAMinuteAgo", ".cat.png.picformats-Ab12Cd", Kind::File, 60, false, false, true},
    {"OursOfThisTargetWrittenJustNow", ".cat.png.picformats-Ab12Cd", Kind::File, 0, false, false, true},
    {"OursOfThisTargetStillLocked", ".cat.png.picformats-Ab12Cd", Kind::File, 0, true, false, false},
    {"OursOfThisTargetEmptyJustNow", ".cat.png.picformats-Ab12Cd", Kind::File, 0, false, false, true, true},
    {"OursStillLocked", ".cat.png.picformats-Ab12Cd", Kind::File, kHour, true, false, false},
    {"OursOfThisTargetButAnotherUsers", ".cat.png.picformats-Ab12Cd", Kind::File, 0, false, true, false},
    {"OursByNameButAnotherUsers", ".cat.png.picformats-Ab12Cd", Kind::File, kHour, false, true, false},
    {"OlderNamingWithoutOurMark", ".cat.png.Ab12Cd", Kind::File, kHour},
    {"NotHidden", "cat.png.picformats-Ab12Cd", Kind::File, kHour},
    {"RandomPartTooShort", ".cat.png.picformats-Ab12C", Kind::File, kHour},
    {"RandomPartWithAPunctuationMark", ".cat.png.picformats-Ab-2Cd", Kind::File, kHour},
    {"AFolderByOurName", ".cat.png.picformats-Ab12Cd", Kind::Folder, kHour},
    {"ALinkByOurName", ".cat.png.picformats-Ab12Cd", Kind::Link, kHour},
};

void setAge(const fs::path& path, int seconds)
{
    // The same moment is used for access and modification time. An age of 0 sets it to the current
    // second.
    const timespec when{std::time(nullptr) - seconds, 0};
    const timespec times[2] = {when, when};
    // AT_SYMLINK_NOFOLLOW ages the link itself in the link row, not the file it points to. A
    // failed ASSERT in this helper marks the test as failed but returns only from the helper, and
    // the caller goes on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class Leftover : public ::testing::TestWithParam<LeftoverCase> {};

TEST_P(Leftover, IsRemovedByTheNextSaveOnlyWhenOursUnlockedAndOfItsTargetOrStale)
{
    const LeftoverCase& c = GetParam();
    if (c.someoneElses && !runningAsRoot())
        GTEST_SKIP() << "only root may make a file of another user";
    TempDir temp;
    const fs::path folder = temp / "ChangedImages";
    fs::create_directory(folder);
    const fs::path leftover = folder / c.name;
    // The file behind the link row. It is checked after the save in every row, so a cleanup that
    // followed the link and damaged it would be seen.
    const fs::path elsewhere = temp / "elsewhere.png";
    const Bytes kept = pattern(3000, 17);
    testing_support::writeFile(elsewhere, kept);
    switch (c.kind) {
    case Kind::File: testing_support::writeFile(leftover, c.empty ? Bytes{} : kept); break;
    case Kind::Folder: fs::create_directory(leftover); break;
    case Kind::Link: fs::create_symlink(elsewhere, leftover); break;
    }
    if (c.someoneElses) {
        ASSERT_EQ(::chown(leftover.c_str(), testing_support::kNobody, testing_support::kNoGroup), 0);
    }
    // Comes after the entry has been written, because writing would set the modification time back
    // to now.
    setAge(leftover, c.ageSeconds);
    // The lock is held through a descriptor of the test's own, which conflicts with an attempt by
    // the save just as another process's lock would. It must stay open until the save returns,
    // since closing it releases the lock.
    const int holder = c.lockedByARunningSave ? ::open(leftover.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (c.lockedByARunningSave) {
        ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    }

    const Status s = imaging::saveAtomically(folder / "cat.png", writer(pattern(100, 18)));
    if (holder >= 0)
        ::close(holder);

    ASSERT_EQ(s, Status::Ok);
    std::set<std::string> expected = {"cat.png"};
    // The new cat.png is always expected. The leftover's name joins it unless the row says it
    // should be gone, so one set comparison covers both outcomes.
    if (!c.removed)
        expected.insert(c.name);
    EXPECT_EQ(entries(folder), expected);
    EXPECT_EQ(testing_support::readFile(elsewhere), kept);
}

INSTANTIATE_TEST_SUITE_P(Entries, Leftover, ::testing::ValuesIn(kLeftovers),
                         [](const auto& instance) { return std::string(instance.param.label); });

// The folder is looked at before the first save of a run into it, not before
// every save: later leftovers wait for the next run.
TEST(Leftovers, AreLookedForOncePerFolderAndRun)
{
    // A folder of its own matters here: what is remembered per folder would otherwise carry over
    // from an earlier save into the same place.
    TempDir temp;
    const fs::path first = temp / ".a.png.picformats-aaaaaa";
    const fs::path second = temp / ".b.png.picformats-bbbbbb";
    testing_support::writeFile(first, pattern(10, 19));
    setAge(first, kHour);
    ASSERT_EQ(imaging::saveAtomically(temp / "cat.png", writer(pattern(10, 20))), Status::Ok);
    EXPECT_FALSE(fs::exists(first));

    testing_support::writeFile(second, pattern(10, 21));
    // This leftover matches the first in form and age, and belongs to another target too. That the
    // folder has already been searched is the one thing left to explain why it stays.
    setAge(second, kHour);
    ASSERT_EQ(imaging::saveAtomically(temp / "cat.png", writer(pattern(10, 22))), Status::Ok);
    EXPECT_TRUE(fs::exists(second)) << "looked for again in the same run";
}

// A name so long that its temporary files' names hold only its start: the
// five rows of one conversion then share that start, so a fresh file under
// it may be another row's, in the moment before its save locks it.
TEST(Leftovers, OfANameCutShortAreJudgedByAgeAlone)
{
    TempDir temp;
    const std::string longName = std::string(NAME_MAX - 4, 'n') + ".png";
    const fs::path target = temp / longName;
    // The parts add up to the limit: 1 for the dot, 255 - 19 = 236 for the start of the name, 12
    // for ".picformats-" and 6 for the random part, 255 in all.
    const fs::path fresh = temp / ("." + longName.substr(0, NAME_MAX - 19) + ".picformats-Fresh0");
    const fs::path stale = temp / ("." + longName.substr(0, NAME_MAX - 19) + ".picformats-Stale0");
    // If the name were not recognised as a temporary one, its survival would prove nothing about
    // age.
    ASSERT_TRUE(imaging::detail::isTempName(fresh.filename().string()));
    testing_support::writeFile(fresh, pattern(10, 25));
    testing_support::writeFile(stale, pattern(10, 26));
    setAge(stale, kHour);

    ASSERT_EQ(imaging::saveAtomically(target, writer(pattern(100, 27))), Status::Ok);

    // Unlike a fresh leftover of a short-named target, the fresh one stays. The extra parentheses
    // are needed because the preprocessor would otherwise split the macro's arguments at the comma
    // inside the braces.
    EXPECT_EQ(entries(temp.path()), (std::set<std::string>{longName, fresh.filename().string()}));
}

// Both sinks against a plain vector model under the same operations.
struct SinkKind {
    const char* label;
    std::function<std::unique_ptr<ByteSink>(int fd)> make;  // fd: an empty file the test owns
};

std::ostream& operator<<(std::ostream& out, const SinkKind& k) { return out << k.label; }

// The memory sink ignores the descriptor and the file sink works through it, so the same test
// bodies hold both to one behaviour.
const SinkKind kSinks[] = {
    {"Memory", [](int) -> std::unique_ptr<ByteSink> { return std::make_unique<imaging::MemorySink>(); }},
    {"Fd", [](int fd) -> std::unique_ptr<ByteSink> { return std::make_unique<imaging::FdSink>(fd); }},
};

class Sink : public ::testing::TestWithParam<SinkKind> {
protected:
    TempDir temp;
    int fd = -1;
    std::unique_ptr<ByteSink> sink;

    void SetUp() override
    {
        // Opened for reading as well as writing, since readAt has to fetch bytes that already went
        // out to the file.
        fd = ::open((temp / "sink").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        sink = GetParam().make(fd);
    }
    void TearDown() override
    {
        // The sink goes first because the file sink flushes in its destructor and needs the
        // descriptor open for that. GoogleTest also calls TearDown after a failed SetUp, hence the
        // check for a descriptor that was never opened.
        sink.reset();
        if (fd >= 0)
            ::close(fd);
    }

    Bytes readBack(std::uint64_t at, std::size_t size)
    {
        Bytes bytes(size);
        // readAt answers how many bytes it delivered, and the vector is cut to that count. A short
        // read therefore shows as a shorter result, not as trailing zeros.
        bytes.resize(sink->readAt(at, bytes.data(), size));
        return bytes;
    }
    bool put(const std::string& text) { return sink->write(text.data(), text.size()); }
};

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST_P(Sink, SeekOverwritesAndReadAtSeesEverything)
{
    ASSERT_TRUE(put("abcdef"));
    ASSERT_TRUE(sink->seek(2));
    ASSERT_TRUE(put("XY"));
    EXPECT_EQ(sink->tell(), 4u);
    EXPECT_EQ(sink->size(), 6u);
    EXPECT_EQ(readBack(0, 6), bytesOf("abXYef"));
    EXPECT_EQ(readBack(4, 100), bytesOf("ef")) << "a read past the end is cut short";
    EXPECT_EQ(readBack(6, 4), Bytes{});
    EXPECT_EQ(readBack(1000, 4), Bytes{});
    // None of the reads above may move the write position. It is still 4, so "Z" replaces the "e"
    // and gives "abXYZf".
    ASSERT_TRUE(put("Z"));
    EXPECT_EQ(readBack(0, 6), bytesOf("abXYZf"));
    EXPECT_TRUE(sink->flush());
    EXPECT_EQ(sink->status(), Status::Ok);
}

TEST_P(Sink, SeekPastTheEndLeavesZerosInTheGap)
{
    ASSERT_TRUE(put("ab"));
    ASSERT_TRUE(sink->seek(10));
    ASSERT_TRUE(put("c"));
    // The gap covers offsets 2 to 9, eight zero bytes, and the write at 10 makes the size 11. The
    // seek by itself writes nothing.
    EXPECT_EQ(sink->size(), 11u);
    EXPECT_EQ(readBack(0, 11), (Bytes{'a', 'b', 0, 0, 0, 0, 0, 0, 0, 0, 'c'}));
}

// Random writes, seeks and reads of every size class, including pieces
// larger than the file sink's buffer, checked against a vector.
TEST_P(Sink, MatchesAPlainVectorUnderRandomOperations)
{
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        // The previous sink must be gone before the file is emptied. Its destructor may still
        // flush buffered bytes, which would otherwise land in the file after the truncation and
        // spoil the next round.
        sink.reset();
        ASSERT_EQ(::ftruncate(fd, 0), 0);
        sink = GetParam().make(fd);
        std::mt19937 rng(seed);
        Bytes model;
        std::uint64_t position = 0;
        // The sizes gather around 1 MiB, at one byte below and five above, and each write adds up
        // to 6 more. 1048575 + 1 thus hits the boundary exactly.
        const std::size_t sizes[] = {1, 13, 4096, 300 * 1024, (1u << 20) - 1, (1u << 20) + 5, 2500 * 1024};
        for (int step = 0; step < 40; ++step) {
            const unsigned op = rng() % 4;
            if (op <= 1) {
                const Bytes piece = pattern(sizes[rng() % std::size(sizes)] + rng() % 7, rng());
                ASSERT_TRUE(sink->write(piece.data(), piece.size()));
                // Growing the vector fills with zeros, which models the gap left when an earlier
                // seek went past the end.
                if (position + piece.size() > model.size())
                    model.resize(position + piece.size());
                std::copy(piece.begin(), piece.end(), model.begin() + std::ptrdiff_t(position));
                position += piece.size();
            } else if (op == 2) {
                // May land up to 99 bytes past the end. The model does not grow here, so the size
                // check at the end of the step also verifies that a seek alone leaves the size
                // unchanged.
                position = rng() % (model.size() + 100);
                ASSERT_TRUE(sink->seek(position));
            } else {
                const std::uint64_t at = rng() % (model.size() + 10);
                const std::size_t n = sizes[rng() % std::size(sizes)];
                // With 100 bytes in the model, reading 13 at 95 should give 5, and reading at 105
                // should give none. The branch matters because the subtraction would wrap around
                // for an offset past the end.
                const std::size_t expected = at < model.size() ? std::min<std::size_t>(n, model.size() - at) : 0;
                const Bytes got = readBack(at, n);
                ASSERT_EQ(got.size(), expected) << "step " << step;
                ASSERT_TRUE(std::equal(got.begin(), got.end(), model.begin() + std::ptrdiff_t(at)))
                    << "step " << step;
            }
            // Checked after reads as well, so a readAt that moved the write position would be
            // caught in the step where it happened.
            ASSERT_EQ(sink->tell(), position) << "step " << step;
            ASSERT_EQ(sink->size(), model.size()) << "step " << step;
        }
        EXPECT_EQ(readBack(0, model.size()), model);
    }
}

TEST_P(Sink, RefusesAWriteBeyondAnyPossibleSize)
{
    ASSERT_TRUE(put("ab"));
    // The position becomes 2^64 - 2, and three more bytes would carry the end past what 64 bits
    // can hold, wrapping it round to 1. The seek is accepted; the refusal is due once bytes are
    // written there.
    ASSERT_TRUE(sink->seek(~std::uint64_t{0} - 1));
    // The file sink may buffer the bytes and fail only when they go out.
    EXPECT_FALSE(put("xyz") && sink->flush());
    EXPECT_NE(sink->status(), Status::Ok);
    EXPECT_FALSE(put("more")) << "a failed sink stays failed";
}

INSTANTIATE_TEST_SUITE_P(Kinds, Sink, ::testing::ValuesIn(kSinks),
                         [](const auto& instance) { return std::string(instance.param.label); });

TEST(FdSink, FlushesOnDestructionAndLeavesTheDescriptorOpen)
{
    TempDir temp;
    const int fd = ::open((temp / "out").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    {
        imaging::FdSink sink(fd);
        ASSERT_TRUE(sink.write("hello", 5));
    }
    // fcntl answers -1 for a closed descriptor, so this would fail if the sink's destructor had
    // closed it.
    EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "the sink does not own the descriptor";
    ::close(fd);
    EXPECT_EQ(testing_support::readFile(temp / "out"), bytesOf("hello"));
}

TEST(FdSink, RemembersItsFirstFailure)
{
    TempDir temp;
    testing_support::writeFile(temp / "ro", {});
    // Opened read-only, so the descriptor refuses any write. That provokes a failure without
    // needing a full disk or a limit.
    const int fd = ::open((temp / "ro").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        imaging::FdSink sink(fd);
        // The result is not checked, because the sink may accept the bytes into its buffer. The
        // failure has to appear at the latest when flush tries to send them out.
        sink.write("buffered", 8);
        EXPECT_FALSE(sink.flush());
        EXPECT_EQ(sink.status(), Status::WriteFailed);
        // After the failure, writing and seeking are refused too, and the status remains that of
        // the first error, so a caller may check once at the end.
        EXPECT_FALSE(sink.write("x", 1));
        EXPECT_FALSE(sink.seek(0));
        EXPECT_EQ(sink.status(), Status::WriteFailed);
    }
    ::close(fd);
}

struct ReadCase {
    const char* label;
    // A function rather than a path, because the table is built before any test runs and has no
    // temporary folder yet. It also creates whatever the case needs inside the folder it is given.
    std::function<fs::path(const TempDir&)> make;
    Status expected;
};

std::ostream& operator<<(std::ostream& out, const ReadCase& c) { return out << c.label; }

// The last two rows are readable in principle but have no end to wait for: a FIFO without a writer
// blocks a plain open, and /dev/zero delivers bytes forever. A read that does not check the kind
// of file would hang instead of failing.
const ReadCase kReads[] = {
    {"Missing", [](const TempDir& t) { return t / "missing"; }, Status::FileNotFound},
    {"UnderAFile", [](const TempDir& t) {
         testing_support::writeFile(t / "file", {1});
         return t / "file" / "x";
     }, Status::FileNotFound},
    {"Folder", [](const TempDir& t) { return t.path(); }, Status::NotAFile},
    {"Fifo", [](const TempDir& t) {  // must not wait for a writer
         ::mkfifo((t / "fifo").c_str(), 0600);
         return t / "fifo";
     }, Status::ReadFailed},
    {"CharacterDevice", [](const TempDir&) { return fs::path("/dev/zero"); }, Status::ReadFailed},
};

class ReadWholeFileFails : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadWholeFileFails, WithTheMatchingStatus)
{
    TempDir temp;
    std::vector<std::uint8_t> out;
    EXPECT_EQ(imaging::readWholeFile(GetParam().make(temp), out), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Paths, ReadWholeFileFails, ::testing::ValuesIn(kReads),
                         [](const auto& instance) { return std::string(instance.param.label); });

TEST(ReadWholeFile, ReadsEveryByteOrNone)
{
    TempDir temp;
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{5 * 1024 * 1024 + 3}}) {
        SCOPED_TRACE(size);
        const Bytes content = pattern(size, 11);
        testing_support::writeFile(temp / "f", content);
        // The vector starts with bytes that do not belong to the file. They must be replaced, not
        // appended to, and the empty file has to leave the vector empty.
        std::vector<std::uint8_t> out = {9, 9, 9};
        EXPECT_EQ(imaging::readWholeFile(temp / "f", out), Status::Ok);
        EXPECT_EQ(out, content);
    }
}

}  // namespace
