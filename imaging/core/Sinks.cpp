#include "imaging/core/Sinks.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <unistd.h>

namespace imaging {

namespace {

constexpr std::size_t kSinkBuffer = std::size_t{1} << 20;

}  // namespace

bool MemorySink::write(const void* data, std::size_t size)
{
    if (status() != Status::Ok)
        return false;
    if (size > UINT64_MAX - position_)
        return fail(Status::OutOfMemory);
    const std::uint64_t end = position_ + size;
    if (end > bytes_.size()) {
        try {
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
    const std::size_t n = std::min<std::size_t>(size, std::size_t(bytes_.size() - position));
    std::memcpy(data, bytes_.data() + position, n);
    return n;
}

// The buffer is taken without throwing: a sink is made before the encoder
// runs, outside the codec table's guard, so a machine out of memory gets a
// failing sink instead of an exception.
FdSink::FdSink(int fd) : fd_(fd), buffer_(new (std::nothrow) std::uint8_t[kSinkBuffer])
{
    if (!buffer_)
        fail(Status::OutOfMemory);
}

FdSink::~FdSink() { flush(); }

bool FdSink::writeFully(const std::uint8_t* data, std::size_t size)
{
    std::uint64_t offset = bufferStart_;
    while (size > 0) {
        const ssize_t n = ::pwrite(fd_, data, size, off_t(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(statusFromErrno(errno, Status::WriteFailed));
        }
        if (n == 0)
            return fail(Status::WriteFailed);
        data += n;
        size -= std::size_t(n);
        offset += std::uint64_t(n);
    }
    fileSize_ = std::max(fileSize_, offset);
    return true;
}

bool FdSink::flush()
{
    if (status() != Status::Ok)
        return false;
    if (buffered_ > 0) {
        if (!writeFully(buffer_.get(), buffered_))
            return false;
        buffered_ = 0;
    }
    bufferStart_ = position_;
    return true;
}

bool FdSink::write(const void* data, std::size_t size)
{
    if (status() != Status::Ok)
        return false;
    // Invariant: buffer_ holds the bytes just before position_ (seek flushes).
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (buffered_ + size > kSinkBuffer) {
        if (!flush())
            return false;
        if (size >= kSinkBuffer) {
            bufferStart_ = position_;
            if (!writeFully(bytes, size))
                return false;
            position_ += size;
            bufferStart_ = position_;
            return true;
        }
    }
    std::memcpy(buffer_.get() + buffered_, bytes, size);
    buffered_ += size;
    position_ += size;
    return true;
}

bool FdSink::seek(std::uint64_t position)
{
    // libtiff seeks to where it already is before every strip.
    if (position == position_)
        return status() == Status::Ok;
    if (!flush())
        return false;
    position_ = position;
    bufferStart_ = position;
    return true;
}

std::uint64_t FdSink::size() const
{
    // A seek past the end makes no file bigger until something is written.
    return buffered_ == 0 ? fileSize_ : std::max(fileSize_, bufferStart_ + buffered_);
}

std::size_t FdSink::readAt(std::uint64_t position, void* data, std::size_t size)
{
    if (!flush())
        return 0;
    std::size_t done = 0;
    auto* out = static_cast<std::uint8_t*>(data);
    while (done < size) {
        const ssize_t n = ::pread(fd_, out + done, size - done, off_t(position + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += std::size_t(n);
    }
    return done;
}

}  // namespace imaging
