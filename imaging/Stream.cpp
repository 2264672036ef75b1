/*
 * Moves picture bytes between memory and files and reports each failure as a Status. Encoders
 * write through a sink whose first failure sticks and stops later writes; the file sink gathers
 * small writes in a buffer that must be flushed before the position jumps or anything is read
 * back. Loading hands back either a mapping or a heap copy, and one flag decides how it is
 * released. Saving opens a temporary file beside the target, fills it through the file sink, then
 * renames it into place or removes it.
 */
#include "imaging/Stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace imaging {

namespace {

constexpr std::size_t kSinkBuffer = std::size_t{1} << 20;

// Call this before anything else can change errno. Codes without a case give `fallback`, so each
// caller names the failure that suits its own operation.
Status statusFromErrno(int error, Status fallback)
{
    switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return Status::DiskFull;
    case ENOENT:
    case ENOTDIR:
        return Status::FileNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
        return Status::AccessDenied;
    case ENOMEM:
        return Status::OutOfMemory;
    default:
        return fallback;
    }
}

mode_t currentUmask()
{
    // The mask can only be read by setting it, so the old value is put back at once. With a mask
    // of 022, the temporary file below gets 0666 & ~022 = 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

}  // namespace

// Keeps the first failure, since later ones are usually its consequences. The constant false lets
// a caller end with `return fail(...)`.
bool ByteSink::fail(Status status)
{
    if (status_ == Status::Ok)
        status_ = status;
    return false;
}

bool MemorySink::write(const void* data, std::size_t size)
{
    if (status() != Status::Ok)
        return false;
    // Compared by subtraction because seek() accepts any position and the sum itself could wrap.
    if (size > UINT64_MAX - position_)
        return fail(Status::OutOfMemory);
    const std::uint64_t end = position_ + size;
    if (end > bytes_.size()) {
        try {
            // Also fills the gap after a seek past the end: with 10 bytes held, a seek to 16 and a
            // write of 4 give 20 bytes, of which 10 to 15 are zero.
            bytes_.resize(std::size_t(end));
        } catch (const std::bad_alloc&) {
            return fail(Status::OutOfMemory);
        } catch (const std::length_error&) {
            return fail(Status::OutOfMemory);
        }
    }
    if (size)
        std::memcpy(bytes_.data() + position_, data, size);
    position_ = end;
    return true;
}

bool MemorySink::seek(std::uint64_t position)
{
    position_ = position;
    return status() == Status::Ok;
}

std::size_t MemorySink::readAt(std::uint64_t position, void* data, std::size_t size)
{
    if (position >= bytes_.size())
        return 0;
    // Cannot wrap, as `position` is below the size here. With 10 bytes held, asking for 4 at 8
    // returns 2.
    const std::size_t n = std::min<std::size_t>(size, std::size_t(bytes_.size() - position));
    std::memcpy(data, bytes_.data() + position, n);
    return n;
}

// Reserved once: write() never lets the buffer grow beyond kSinkBuffer, so appending does not
// reallocate.
FdSink::FdSink(int fd) : fd_(fd) { buffer_.reserve(kSinkBuffer); }

// The result is lost here, so a caller that needs to know must flush() first. The descriptor must
// still be open at this point.
FdSink::~FdSink() { flush(); }

bool FdSink::writeFully(const std::uint8_t* data, std::size_t size)
{
    // pwrite takes an explicit offset, so the descriptor's own file position plays no part.
    // Callers must set bufferStart_ to where `data` belongs.
    std::uint64_t offset = bufferStart_;
    while (size > 0) {
        const ssize_t n = ::pwrite(fd_, data, size, off_t(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(statusFromErrno(errno, Status::WriteFailed));
        }
        // No progress and no error would otherwise repeat forever.
        if (n == 0)
            return fail(Status::WriteFailed);
        data += n;
        size -= std::size_t(n);
        offset += std::uint64_t(n);
    }
    // Patching bytes near the start must not make the recorded size smaller.
    fileSize_ = std::max(fileSize_, offset);
    return true;
}

bool FdSink::flush()
{
    if (status() != Status::Ok)
        return false;
    if (!buffer_.empty()) {
        if (!writeFully(buffer_.data(), buffer_.size()))
            return false;
        buffer_.clear();
    }
    // With the buffer empty, the next buffered byte belongs at position_.
    bufferStart_ = position_;
    return true;
}

bool FdSink::write(const void* data, std::size_t size)
{
    if (status() != Status::Ok)
        return false;
    // Invariant: buffer_ holds the bytes just before position_ (seek flushes).
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // With 1,048,000 bytes buffered, another 1,000 would pass the 1,048,576 limit, so the old
    // bytes go out first and the new ones start a fresh buffer.
    if (buffer_.size() + size > kSinkBuffer) {
        if (!flush())
            return false;
        // A block this large gains nothing from copying and goes straight to the file. The flush
        // above must come first, so that the buffer is empty when bufferStart_ moves past the
        // block.
        if (size >= kSinkBuffer) {
            bufferStart_ = position_;
            if (!writeFully(bytes, size))
                return false;
            position_ += size;
            bufferStart_ = position_;
            return true;
        }
    }
    buffer_.insert(buffer_.end(), bytes, bytes + size);
    position_ += size;
    return true;
}

bool FdSink::seek(std::uint64_t position)
{
    // libtiff seeks to where it already is before every strip.
    if (position == position_)
        return status() == Status::Ok;
    // Buffered bytes belong before the old position; moving without writing them out would put
    // them at the wrong offset.
    if (!flush())
        return false;
    position_ = position;
    bufferStart_ = position;
    return true;
}

std::uint64_t FdSink::size() const
{
    // A seek past the end makes no file bigger until something is written.
    return buffer_.empty() ? fileSize_ : std::max(fileSize_, bufferStart_ + buffer_.size());
}

std::size_t FdSink::readAt(std::uint64_t position, void* data, std::size_t size)
{
    // pread sees only what has reached the file, so pending bytes go out first. position_ does not
    // move.
    if (!flush())
        return 0;
    std::size_t done = 0;
    auto* out = static_cast<std::uint8_t*>(data);
    while (done < size) {
        const ssize_t n = ::pread(fd_, out + done, size - done, off_t(position + done));
        if (n < 0 && errno == EINTR)
            continue;
        // End of file and a read error both end the loop. The caller sees a short count, and the
        // sink's status is not changed.
        if (n <= 0)
            break;
        done += std::size_t(n);
    }
    return done;
}

Status readWholeFile(const std::filesystem::path& path, std::vector<std::uint8_t>& out)
{
    FileBytes file;
    if (Status s = FileBytes::load(path, file); s != Status::Ok)
        return s;
    try {
        // The copy lets the mapping or heap block be released on return, leaving the caller a
        // plain vector.
        out.assign(file.bytes().begin(), file.bytes().end());
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    }
    return Status::Ok;
}

namespace {

// Below this a plain read is as cheap as setting up a mapping.
constexpr std::size_t kMapThreshold = std::size_t{1} << 20;

}  // namespace

FileBytes::~FileBytes() { release(); }

// The source is left empty and unmapped, so its destructor has nothing to give back.
FileBytes::FileBytes(FileBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, false))
{
}

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept
{
    // Without this check, moving an object onto itself would release the bytes it is meant to
    // keep.
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapped_ = std::exchange(other.mapped_, false);
    }
    return *this;
}

void FileBytes::release()
{
    // munmap needs the exact mapped length, while a default or moved-from object reaches free()
    // with a null pointer, which does nothing.
    if (mapped_)
        ::munmap(data_, size_);
    else
        std::free(data_);
    data_ = nullptr;
    size_ = 0;
    mapped_ = false;
}

Status FileBytes::load(const std::filesystem::path& path, FileBytes& out)
{
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
    // writer forever; it changes nothing for the regular files we accept.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return statusFromErrno(errno, Status::ReadFailed);
    // Zeroed so that a failed fstat does not look like a folder below and yields ReadFailed.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return S_ISDIR(st.st_mode) ? Status::AccessDenied : Status::ReadFailed;
    }
    // Owns the bytes from here on, so early returns release them and `out` changes only on
    // success.
    FileBytes result;
    const std::size_t size = std::size_t(st.st_size);
    if (size >= kMapThreshold) {
        // The mapping stays valid after the descriptor is closed.
        void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        ::close(fd);
        if (mapping == MAP_FAILED)
            return statusFromErrno(errno, Status::ReadFailed);
        result.data_ = static_cast<std::uint8_t*>(mapping);
        result.size_ = size;
        result.mapped_ = true;
        out = std::move(result);
        return Status::Ok;
    }
    // malloc(0) may return null, which would make an empty file look like an out-of-memory
    // failure.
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
    // The count really read, which may be less than fstat reported.
    result.size_ = done;
    out = std::move(result);
    return Status::Ok;
}

namespace detail {

Status openTempBeside(const std::filesystem::path& target, TempFile& temp)
{
    if (target.empty() || !target.has_filename())
        return Status::InvalidParameter;
    // A bare file name has no parent path and means the current folder.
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
    // The same folder keeps the rename within one file system. For `pics/a.bmp` the pattern is
    // `pics/.a.bmp.XXXXXX`, and mkostemp overwrites the X's in place with the name it chose.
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
    // Cleared before closing, so the descriptor cannot be closed a second time through `temp`.
    temp.fd = -1;
    // Closing can report a write error that came late, so it must succeed before the target is
    // replaced.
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

// A negative descriptor means there is nothing to close; the file is unlinked either way.
void discardTemp(TempFile& temp)
{
    if (temp.fd >= 0)
        ::close(temp.fd);
    temp.fd = -1;
    ::unlink(temp.path.c_str());
}

}  // namespace detail

}  // namespace imaging
