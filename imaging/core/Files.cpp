#include "imaging/core/Files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace imaging {

namespace {

mode_t currentUmask()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

}  // namespace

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
    return file.shrank() ? Status::TruncatedData : Status::Ok;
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
// mapping turns the mark into a status. Reading large files
// instead of mapping them needs no handler but copies every byte into fresh
// memory: measured with the bench on 8000x4500 pictures, that made a 108 MB
// BMP's decode three times as long (40 -> 130 ms) and the paint of a window
// showing six large files two and a half times as long (about 180 -> 450 ms).
// A fault anywhere else goes on to whoever handled SIGBUS before us.

// Mappings guarded at once; a file loaded while all are taken is read instead.
constexpr std::size_t kGuardSlots = 64;

struct GuardSlot {
    std::atomic<bool> taken{false};
    // Published for the handler: `begin` is nonzero only while `end` is valid.
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};
    std::atomic<bool> shrank{false};
};

GuardSlot g_guards[kGuardSlots];
struct sigaction g_previousBusAction {};
std::uintptr_t g_pageSize = 0;  // set before the handler is installed
bool g_guardInstalled = false;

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

// Only async-signal-safe work here: atomics and one mmap call (a plain system
// call on Linux).
void onBusError(int signal, siginfo_t* info, void* context)
{
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (GuardSlot& slot : g_guards) {
        const std::uintptr_t begin = slot.begin.load(std::memory_order_acquire);
        const std::uintptr_t end = slot.end.load(std::memory_order_relaxed);
        if (begin == 0 || address < begin || address >= end)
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

bool installGuard()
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
        g_guardInstalled = ::sigaction(SIGBUS, &action, nullptr) == 0;
    });
    return g_guardInstalled;
}

// A free slot guarding [data, data + size), or -1 when none is free.
int guardMapping(const void* data, std::size_t size)
{
    if (!installGuard())
        return -1;
    for (std::size_t i = 0; i < kGuardSlots; ++i) {
        GuardSlot& slot = g_guards[i];
        bool expected = false;
        if (!slot.taken.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
            continue;
        const auto begin = reinterpret_cast<std::uintptr_t>(data);
        slot.shrank.store(false, std::memory_order_relaxed);
        slot.end.store((begin + size + g_pageSize - 1) & ~(g_pageSize - 1), std::memory_order_relaxed);
        slot.begin.store(begin, std::memory_order_release);
        return int(i);
    }
    return -1;
}

}  // namespace

FileBytes::~FileBytes() { release(); }

FileBytes::FileBytes(FileBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      guard_(std::exchange(other.guard_, -1))
{
}

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept
{
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        guard_ = std::exchange(other.guard_, -1);
    }
    return *this;
}

bool FileBytes::shrank() const
{
    return guard_ >= 0 && g_guards[guard_].shrank.load(std::memory_order_relaxed);
}

void FileBytes::release()
{
    if (guard_ >= 0) {
        // Unpublished before the range goes: anyone may map it again then.
        GuardSlot& slot = g_guards[guard_];
        slot.begin.store(0, std::memory_order_release);
        ::munmap(data_, size_);
        slot.taken.store(false, std::memory_order_release);
    } else {
        std::free(data_);
    }
    data_ = nullptr;
    size_ = 0;
    guard_ = -1;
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
        return S_ISDIR(st.st_mode) ? Status::AccessDenied : Status::ReadFailed;
    }
    FileBytes result;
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
            break;  // the file shrank under us; decode what we have
        done += std::size_t(n);
    }
    ::close(fd);
    result.size_ = done;
    out = std::move(result);
    return Status::Ok;
}

namespace detail {

Status openTempBeside(const std::filesystem::path& target, TempFile& temp)
{
    if (target.empty() || !target.has_filename())
        return Status::InvalidParameter;
    const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0)
        return statusFromErrno(errno, Status::FileNotFound);
    if (!S_ISDIR(st.st_mode))
        return Status::FileNotFound;
    // Refuse what an in-place write would refuse, so a rename cannot sneak
    // past a read-only target or replace a folder.
    if (::stat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return Status::AccessDenied;
        if (::access(target.c_str(), W_OK) != 0)
            return Status::AccessDenied;
    }
    std::string tempName = target.filename().string();
    tempName.insert(0, 1, '.');
    tempName += ".XXXXXX";
    std::string pattern = (folder / tempName).string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        return statusFromErrno(errno, Status::WriteFailed);
    // mkostemp creates 0600; a picture should get the permissions any other
    // new file of this user would get.
    ::fchmod(fd, 0666 & ~currentUmask());
    temp.fd = fd;
    temp.path = pattern;
    return Status::Ok;
}

Status commitTemp(TempFile& temp, const std::filesystem::path& target)
{
    const int fd = temp.fd;
    temp.fd = -1;
    if (::close(fd) != 0) {
        const Status s = statusFromErrno(errno, Status::WriteFailed);
        ::unlink(temp.path.c_str());
        return s;
    }
    if (::rename(temp.path.c_str(), target.c_str()) != 0) {
        const Status s = statusFromErrno(errno, Status::WriteFailed);
        ::unlink(temp.path.c_str());
        return s;
    }
    return Status::Ok;
}

void discardTemp(TempFile& temp)
{
    if (temp.fd >= 0)
        ::close(temp.fd);
    temp.fd = -1;
    ::unlink(temp.path.c_str());
}

}  // namespace detail

}  // namespace imaging
