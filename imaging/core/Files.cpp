#include "imaging/core/Files.h"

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
    return Status::Ok;
}

namespace {

// Below this a plain read is as cheap as setting up a mapping.
constexpr std::size_t kMapThreshold = std::size_t{1} << 20;

}  // namespace

FileBytes::~FileBytes() { release(); }

FileBytes::FileBytes(FileBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, false))
{
}

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept
{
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
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return S_ISDIR(st.st_mode) ? Status::AccessDenied : Status::ReadFailed;
    }
    FileBytes result;
    const std::size_t size = std::size_t(st.st_size);
    if (size >= kMapThreshold) {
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
