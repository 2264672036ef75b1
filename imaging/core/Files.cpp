#include "imaging/core/Files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace imaging {

Status readWholeFile(const std::filesystem::path& path, std::vector<std::uint8_t>& out)
{
    FileBytes file;
    if (Status s = FileBytes::load(path, file); s != Status::Ok)
        return s;
    try {
        out.assign(file.bytes().begin(), file.bytes().end());
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    }
    return file.changed() ? Status::FileChanged : Status::Ok;
}

namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

std::int64_t nanoseconds(const struct timespec& t) { return std::int64_t(t.tv_sec) * kNanosecondsPerSecond + t.tv_nsec; }

FileIdentity identityOf(const struct stat& st)
{
    FileIdentity id;
    id.device = std::uint64_t(st.st_dev);
    id.inode = std::uint64_t(st.st_ino);
    id.size = std::int64_t(st.st_size);
    id.modifiedNs = nanoseconds(st.st_mtim);
    id.changedNs = nanoseconds(st.st_ctim);
    return id;
}

// The files this process has open for writing, its temporary files: a
// read of one waits for no writer, for the writer is itself. Made once and
// never destroyed, as a thread may still read while the process ends.
class OwnWriters {
public:
    void add(int fd) { change(fd, true); }
    void remove(int fd) { change(fd, false); }
    bool has(const struct stat& st)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return files_.count({st.st_dev, st.st_ino}) > 0;
    }

private:
    void change(int fd, bool add)
    {
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            return;
        const std::lock_guard<std::mutex> lock(mutex_);
        if (add)
            files_.insert({st.st_dev, st.st_ino});
        else
            files_.erase({st.st_dev, st.st_ino});
    }

    std::mutex mutex_;
    std::set<std::pair<dev_t, ino_t>> files_;
};

OwnWriters& ownWriters()
{
    static OwnWriters* const writers = new OwnWriters;
    return *writers;
}

// A file's times come from the kernel's coarse clock: two writes within
// one of its ticks leave the same times, and a rewrite of the same size
// right after the file was opened would pass unseen. A file changed within
// the current tick is read only once the tick has passed (its identity taken
// again then), so that any write call from then on shows in its times. At
// most this many ticks are waited: a file system whose clock runs ahead of
// ours (a network share) gets no more.
constexpr int kMostTicksWaited = 3;

std::int64_t coarseNow()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return nanoseconds(now);
}

// A file open for writing by another program may be in the middle of one
// long write call, which set the file's times when it began: they will not
// show it. Such a file is waited for, for at most this many ticks (a
// program may also keep a file open for writing and not write).
constexpr int kMostTicksForWriters = 25;

// Whether another program has the file open for writing now: the kernel
// grants a read lease only while no one does, ourselves included (our own
// temporary files are not asked about). The lease is given back at
// once. Unknown (false) where leases are not ours to take (a file of
// another user, a file system without them), and where the signal that
// breaks a lease would end the process (Process.h ignores it).
bool openForWriting(int fd)
{
    struct sigaction current {};
    if (::sigaction(SIGIO, nullptr, &current) != 0 || current.sa_handler != SIG_IGN)
        return false;
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        return false;
    }
    return errno == EAGAIN;
}

// Until no other program is writing the file and the coarse clock has
// passed its last change; false when the file could not be looked at again.
bool settled(int fd, struct stat& st)
{
    if (ownWriters().has(st))
        return true;  // a file of ours being written changes only as we write it
    timespec tick{};
    ::clock_getres(CLOCK_REALTIME_COARSE, &tick);
    int waitedForWriters = 0;
    for (; waitedForWriters < kMostTicksForWriters && openForWriting(fd); ++waitedForWriters)
        ::nanosleep(&tick, nullptr);
    if (waitedForWriters > 0 && ::fstat(fd, &st) != 0)
        return false;
    for (int waited = 0; waited < kMostTicksWaited; ++waited) {
        if (std::max(nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)) < coarseNow())
            return true;
        ::nanosleep(&tick, nullptr);
        if (::fstat(fd, &st) != 0)
            return false;
    }
    return true;
}

}  // namespace

Status fileIdentity(const std::filesystem::path& path, FileIdentity& out)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return statusFromErrno(errno, Status::FileNotFound);
    out = identityOf(st);
    return Status::Ok;
}

namespace {

// Below this a plain read is as cheap as setting up a mapping.
constexpr std::size_t kMapThreshold = std::size_t{1} << 20;

// --- Mappings that survive their file shrinking ------------------------------
//
// Another program may truncate a file while we read its mapping: a download or
// a copy still in progress, an editor saving over it in place. Touching a page
// past the file's new end raises SIGBUS. Our handler puts zero pages over that
// mapping and marks it, the reader finishes over zeros, and the owner of the
// mapping turns the mark into a status. A fault anywhere else goes on to
// whoever handled SIGBUS before us.
//
// Reading large files instead of mapping them would need no handler, but it
// copies every byte into fresh memory: measured with the bench on 8000x4500
// pictures, that made a 108 MB BMP's decode two to three times as long
// (about 60 -> 160 ms) and the paint of a window showing six large files two
// and a half times as long (about 200 -> 530 ms).

// Mappings guarded at once; a file loaded while all are taken is read instead.
constexpr std::size_t kGuardSlots = 64;

// One guarded range. Only the thread that took the slot writes its range; the
// handler, on whatever thread faults, may read it at any moment, even while
// another thread hands the slot to a new mapping. A sequence count, odd while
// the range is being written, lets the handler act only on a begin and an end
// that belong together: a torn pair could cover live memory with zeros.
struct GuardSlot {
    std::atomic<bool> taken{false};
    std::atomic<std::uint32_t> sequence{0};
    std::atomic<std::uintptr_t> begin{0};  // 0: nothing guarded
    std::atomic<std::uintptr_t> end{0};
    std::atomic<bool> shrank{false};
};

GuardSlot g_guards[kGuardSlots];
struct sigaction g_previousBusAction {};
std::uintptr_t g_pageSize = 0;  // set before the handler is installed
std::atomic<bool> g_guardInstalled{false};

// By the slot's owner only.
void publishRange(GuardSlot& slot, std::uintptr_t begin, std::uintptr_t end)
{
    const std::uint32_t count = slot.sequence.load(std::memory_order_relaxed);
    slot.sequence.store(count + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    slot.begin.store(begin, std::memory_order_relaxed);
    slot.end.store(end, std::memory_order_relaxed);
    slot.sequence.store(count + 2, std::memory_order_release);
}

// The slot's range as one consistent pair, or false while it is being
// written or guards nothing. A slot in the middle of a change never guards
// the faulting address: a mapping is published before anyone reads it and
// unpublished only after its reads are over.
bool guardedRange(const GuardSlot& slot, std::uintptr_t& begin, std::uintptr_t& end)
{
    const std::uint32_t before = slot.sequence.load(std::memory_order_acquire);
    if (before % 2 != 0)
        return false;
    begin = slot.begin.load(std::memory_order_relaxed);
    end = slot.end.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    return slot.sequence.load(std::memory_order_relaxed) == before && begin != 0;
}

void passBusErrorOn(int signal, siginfo_t* info, void* context)
{
    const struct sigaction& previous = g_previousBusAction;
    if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction) {
        previous.sa_sigaction(signal, info, context);
        return;
    }
    if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal);
        return;
    }
    // The default action: a fault happens again on return and ends the
    // process as it would have without us; a signal that was sent is sent again.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    if (info->si_code <= 0)
        ::raise(signal);
}

// The interrupted code finds errno as it left it, whatever the system calls
// in the handler set.
class KeptErrno {
public:
    KeptErrno() : saved_(errno) {}
    ~KeptErrno() { errno = saved_; }
    KeptErrno(const KeptErrno&) = delete;
    KeptErrno& operator=(const KeptErrno&) = delete;

private:
    int saved_;
};

// Only async-signal-safe work here: atomics and one mmap call (a plain system
// call on Linux).
void onBusError(int signal, siginfo_t* info, void* context)
{
    const KeptErrno keptErrno;
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (GuardSlot& slot : g_guards) {
        std::uintptr_t begin = 0;
        std::uintptr_t end = 0;
        if (!guardedRange(slot, begin, end) || address < begin || address >= end)
            continue;
        // Zeros over all of it, not only from here on: what is made of these
        // bytes is thrown away now, and a decoder reading backwards (BMP rows
        // are stored bottom-up) would otherwise fault once for every page.
        void* zeros = ::mmap(reinterpret_cast<void*>(begin), end - begin, PROT_READ,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (zeros == MAP_FAILED)
            break;
        slot.shrank.store(true, std::memory_order_relaxed);
        return;
    }
    passBusErrorOn(signal, info, context);
}

// A free slot guarding [data, data + size), or -1 when none is free.
int guardMapping(const void* data, std::size_t size)
{
    if (!g_guardInstalled.load(std::memory_order_acquire))
        return -1;
    for (std::size_t i = 0; i < kGuardSlots; ++i) {
        GuardSlot& slot = g_guards[i];
        bool expected = false;
        if (!slot.taken.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
            continue;
        const auto begin = reinterpret_cast<std::uintptr_t>(data);
        slot.shrank.store(false, std::memory_order_relaxed);
        publishRange(slot, begin, (begin + size + g_pageSize - 1) & ~(g_pageSize - 1));
        return int(i);
    }
    return -1;
}

}  // namespace

namespace detail {

bool installMappingGuard()
{
    static std::once_flag once;
    std::call_once(once, [] {
        g_pageSize = std::uintptr_t(::sysconf(_SC_PAGESIZE));
        if (::sigaction(SIGBUS, nullptr, &g_previousBusAction) != 0)
            return;
        struct sigaction action {};
        action.sa_sigaction = onBusError;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
        sigemptyset(&action.sa_mask);
        g_guardInstalled.store(::sigaction(SIGBUS, &action, nullptr) == 0, std::memory_order_release);
    });
    return g_guardInstalled.load(std::memory_order_acquire);
}

}  // namespace detail

FileBytes::~FileBytes() { release(); }

FileBytes::FileBytes(FileBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      guard_(std::exchange(other.guard_, -1)), readTorn_(std::exchange(other.readTorn_, false)),
      path_(std::exchange(other.path_, {})), opened_(std::exchange(other.opened_, {}))
{
}

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept
{
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        guard_ = std::exchange(other.guard_, -1);
        readTorn_ = std::exchange(other.readTorn_, false);
        path_ = std::exchange(other.path_, {});
        opened_ = std::exchange(other.opened_, {});
    }
    return *this;
}

bool FileBytes::shrank() const
{
    return guard_ >= 0 && g_guards[guard_].shrank.load(std::memory_order_relaxed);
}

bool FileBytes::changed() const
{
    if (guard_ < 0)
        return readTorn_;
    FileIdentity now;
    return shrank() || fileIdentity(path_, now) != Status::Ok || now != opened_;
}

void FileBytes::release()
{
    if (guard_ >= 0) {
        // Unpublished before the range goes: anyone may map it again then.
        GuardSlot& slot = g_guards[guard_];
        publishRange(slot, 0, 0);
        ::munmap(data_, size_);
        slot.taken.store(false, std::memory_order_release);
    } else {
        std::free(data_);
    }
    data_ = nullptr;
    size_ = 0;
    guard_ = -1;
    readTorn_ = false;
    path_.clear();
    opened_ = {};
}

Status FileBytes::load(const std::filesystem::path& path, FileBytes& out)
{
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
    // writer forever; it changes nothing for the regular files we accept.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return statusFromErrno(errno, Status::ReadFailed);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return S_ISDIR(st.st_mode) ? Status::NotAFile : Status::ReadFailed;
    }
    if (!settled(fd, st)) {
        ::close(fd);
        return Status::ReadFailed;
    }
    FileBytes result;
    // What was opened, so that what is read can be told from a later version.
    result.opened_ = identityOf(st);
    const std::size_t size = std::size_t(st.st_size);
    if (size >= kMapThreshold) {
        void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapping == MAP_FAILED) {
            ::close(fd);
            return statusFromErrno(errno, Status::ReadFailed);
        }
        const int guard = guardMapping(mapping, size);
        if (guard >= 0) {
            ::close(fd);
            result.data_ = static_cast<std::uint8_t*>(mapping);
            result.size_ = size;
            result.guard_ = guard;
            result.path_ = path;
            out = std::move(result);
            return Status::Ok;
        }
        ::munmap(mapping, size);  // unguarded, a mapping could kill us: read instead
    }
    result.data_ = static_cast<std::uint8_t*>(std::malloc(size ? size : 1));
    if (!result.data_) {
        ::close(fd);
        return Status::OutOfMemory;
    }
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, result.data_ + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return Status::ReadFailed;
        }
        if (n == 0)
            break;  // the file shrank under us
        done += std::size_t(n);
    }
    // Once read, the bytes are ours: only a change during the read counts.
    result.readTorn_ = ::fstat(fd, &st) != 0 || identityOf(st) != result.opened_;
    ::close(fd);
    result.size_ = done;
    out = std::move(result);
    return Status::Ok;
}

namespace detail {

namespace {

// ".<target name>" + kTempMarker + kTempRandomChars letters and digits.
constexpr char kTempLead = '.';
constexpr std::string_view kTempMarker = ".picformats-";
constexpr std::size_t kTempRandomChars = 6;
constexpr std::string_view kTempAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Random names tried before giving up (each collides only with a file of
// the same random name).
constexpr int kTempNameAttempts = 100;
// A temporary file nobody has written to for this long belongs to a save
// that is over: the slowest save of the largest picture we write takes well
// under a minute, and a running save writes its file throughout.
constexpr std::time_t kStaleTempSeconds = 10 * 60;
// New files: read and write for everyone the umask allows, as for any other
// new file of this user. Replaced ones keep their permission bits; the
// set-id bits stay off, as any write to the old file would have cleared them.
constexpr mode_t kNewFileMode = 0666;
constexpr mode_t kKeptModeBits = 0777 | S_ISVTX;

std::string randomLetters(std::size_t count)
{
    thread_local std::mt19937_64 engine{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, kTempAlphabet.size() - 1);
    std::string letters(count, ' ');
    for (char& c : letters)
        c = kTempAlphabet[pick(engine)];
    return letters;
}

// The longest file name the folder takes, in bytes.
std::size_t nameLimit(const std::filesystem::path& folder)
{
    const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return limit > 0 ? std::size_t(limit) : std::size_t(NAME_MAX);
}

// ".<name>" + marker, with the name cut short (never inside a UTF-8
// character) so that the random letters still fit within `limit`.
std::string tempNameStem(std::string_view name, std::size_t limit)
{
    const std::size_t fixed = 1 + kTempMarker.size() + kTempRandomChars;
    std::size_t keep = std::min(name.size(), limit > fixed ? limit - fixed : 0);
    if (keep < name.size())
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
            --keep;
    std::string stem(1, kTempLead);
    stem.append(name.substr(0, keep));
    stem.append(kTempMarker);
    return stem;
}

// The folder a target is saved into.
std::filesystem::path folderOf(const std::filesystem::path& target)
{
    return target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
}

// Removes what saves of ours left behind in `folder` when they were killed:
// files with our name pattern, owned by us and not locked by a save still
// running, that an earlier save of this target left (named with
// `targetStem`, when it holds the whole target name), or, with `staleOnes`,
// that nobody wrote for kStaleTempSeconds. A running save holds its lock
// from the moment after it creates its file: only in that moment can another
// copy of the program, saving the same target at once, take the file for a
// leftover, and the save whose file went then fails at its rename and says
// so. A stem cut short may be several targets' (the five rows of one long
// name share theirs), so their files are judged by age alone.
void removeLeftovers(const std::filesystem::path& folder, std::string_view targetStem, bool staleOnes)
{
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    const int dirFd = ::dirfd(dir);
    const std::time_t now = std::time(nullptr);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (!isTempName(name))
            continue;
        const bool ofThisTarget = !targetStem.empty() && name.size() == targetStem.size() + kTempRandomChars &&
                                  name.starts_with(targetStem);
        if (!ofThisTarget && !staleOnes)
            continue;
        const int fd = ::openat(dirFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat opened {};
        struct stat named {};
        const bool ours = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == ::geteuid();
        const bool left = ofThisTarget || now - opened.st_mtime >= kStaleTempSeconds;
        if (ours && left && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(dirFd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev &&
            named.st_ino == opened.st_ino)
            ::unlinkat(dirFd, entry->d_name, 0);
        ::close(fd);
    }
    ::closedir(dir);
}

// Whether this is the run's first save into `folder`: a folder's stale
// leftovers are there before it, and later saves of this run clean up after
// themselves. Kept for the life of the process, which is the run.
bool firstSaveInto(const std::filesystem::path& folder)
{
    static std::mutex mutex;
    static std::set<std::string> swept;
    std::error_code ec;
    const std::string key = std::filesystem::absolute(folder, ec).lexically_normal().string();
    const std::lock_guard<std::mutex> lock(mutex);
    return !ec && swept.insert(key).second;
}

// fsync, or what stands for it where the file system keeps nothing it could
// flush (EINVAL: some network and special file systems): the save is then as
// lasting as that file system makes it.
Status flushedToDisk(int fd)
{
    while (::fsync(fd) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EINVAL)
            return Status::Ok;
        return statusFromErrno(errno, Status::WriteFailed);
    }
    return Status::Ok;
}

// The replaced file's owner, group and permission bits for its successor,
// as far as we may set them.
void keepOwnershipAndMode(int fd, const struct stat& old)
{
    // Only root may give a file away; others may keep a group they are in.
    const bool ownerKept = ::fchown(fd, old.st_uid, old.st_gid) == 0;
    if (!ownerKept && ::fchown(fd, uid_t(-1), old.st_gid) != 0) {
        // Not in that group: the file keeps ours, as any new file would.
    }
    ::fchmod(fd, old.st_mode & kKeptModeBits);
}

}  // namespace

bool isTempName(std::string_view name)
{
    const std::size_t fixed = 1 + kTempMarker.size() + kTempRandomChars;
    if (name.size() < fixed || name.front() != kTempLead)
        return false;
    const std::string_view letters = name.substr(name.size() - kTempRandomChars);
    return name.substr(name.size() - kTempRandomChars - kTempMarker.size(), kTempMarker.size()) == kTempMarker &&
           letters.find_first_not_of(kTempAlphabet) == std::string_view::npos;
}

TempFile::~TempFile() { discard(); }

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::exchange(other.path_, {}))
{
}

TempFile& TempFile::operator=(TempFile&& other) noexcept
{
    if (this != &other) {
        discard();
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

void TempFile::discard() noexcept
{
    if (!path_.empty())
        ::unlink(path_.c_str());
    if (fd_ >= 0) {
        ownWriters().remove(fd_);
        ::close(fd_);
    }
    fd_ = -1;
    path_.clear();
}

Status TempFile::create(const std::filesystem::path& target, TempFile& out)
{
    if (target.empty() || !target.has_filename())
        return Status::InvalidParameter;
    const std::filesystem::path folder = folderOf(target);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0)
        return statusFromErrno(errno, Status::FileNotFound);
    if (!S_ISDIR(st.st_mode))
        return Status::FileNotFound;
    // The entry in the target's place, never what a link there points to: a
    // link is replaced by a plain file like any new one, and neither it nor
    // its target is written or consulted. Refuse what an in-place write would
    // refuse, so a rename cannot sneak past a read-only file or replace a
    // folder.
    struct stat old {};
    const bool replacing = ::lstat(target.c_str(), &old) == 0;
    if (replacing && S_ISDIR(old.st_mode))
        return Status::NotAFile;
    if (replacing && !S_ISLNK(old.st_mode) && ::access(target.c_str(), W_OK) != 0)
        return Status::AccessDenied;
    const std::string name = target.filename().native();
    const std::string stem = tempNameStem(name, nameLimit(folder));
    const bool wholeName = stem.size() == 1 + name.size() + kTempMarker.size();
    removeLeftovers(folder, wholeName ? std::string_view(stem) : std::string_view(), firstSaveInto(folder));
    TempFile temp;
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        const std::filesystem::path path = folder / (stem + randomLetters(kTempRandomChars));
        // O_EXCL: never someone else's file. The kernel applies the umask
        // (and a default ACL of the folder) to kNewFileMode.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0)
            return statusFromErrno(errno, Status::WriteFailed);
        temp.fd_ = fd;
        temp.path_ = path;
        ownWriters().add(fd);
        break;
    }
    if (temp.fd_ < 0)
        return Status::WriteFailed;
    // A file system without locks still gets its stale files judged by age.
    ::flock(temp.fd_, LOCK_EX | LOCK_NB);
    if (replacing && S_ISREG(old.st_mode))
        keepOwnershipAndMode(temp.fd_, old);
    out = std::move(temp);
    return Status::Ok;
}

Status TempFile::flush() const { return flushedToDisk(fd_); }

Status TempFile::commit(const std::filesystem::path& target)
{
    // Renamed while still open: its lock keeps another save of this target
    // from taking it for a leftover until it is in the target's place.
    if (::rename(path_.c_str(), target.c_str()) != 0)
        return statusFromErrno(errno, Status::WriteFailed);
    path_.clear();
    const int fd = std::exchange(fd_, -1);
    ownWriters().remove(fd);
    return ::close(fd) == 0 ? Status::Ok : statusFromErrno(errno, Status::WriteFailed);
}

}  // namespace detail

Status flushFolderOf(const std::filesystem::path& target)
{
    const int fd = ::open(detail::folderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return statusFromErrno(errno, Status::WriteFailed);
    const Status s = detail::flushedToDisk(fd);
    ::close(fd);
    return s;
}

Status StagedSave::commit()
{
    if (!staged())
        return Status::InvalidParameter;
    const std::filesystem::path target = std::exchange(target_, {});
    return temp_.commit(target);
}

}  // namespace imaging
