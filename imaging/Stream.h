#pragma once

#include "imaging/Status.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace imaging {

using Bytes = std::span<const std::uint8_t>;

// Where an encoder writes. Random access because TIFF patches offsets after
// the fact; the other encoders only append. A sink remembers its first
// failure so encoders can check once at the end.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual bool write(const void* data, std::size_t size) = 0;
    virtual bool seek(std::uint64_t position) = 0;
    virtual std::uint64_t tell() const = 0;
    virtual std::uint64_t size() const = 0;
    // Reads back what was written; returns the byte count actually read.
    virtual std::size_t readAt(std::uint64_t position, void* data, std::size_t size) = 0;
    virtual bool flush() = 0;
    Status status() const { return status_; }

protected:
    bool fail(Status status);

private:
    Status status_ = Status::Ok;
};

class MemorySink final : public ByteSink {
public:
    bool write(const void* data, std::size_t size) override;
    bool seek(std::uint64_t position) override;
    std::uint64_t tell() const override { return position_; }
    std::uint64_t size() const override { return bytes_.size(); }
    std::size_t readAt(std::uint64_t position, void* data, std::size_t size) override;
    bool flush() override { return status() == Status::Ok; }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
    std::uint64_t position_ = 0;
};

// A buffered writer over a file descriptor it does not own.
class FdSink final : public ByteSink {
public:
    explicit FdSink(int fd);
    ~FdSink() override;
    FdSink(const FdSink&) = delete;
    FdSink& operator=(const FdSink&) = delete;

    bool write(const void* data, std::size_t size) override;
    bool seek(std::uint64_t position) override;
    std::uint64_t tell() const override { return position_; }
    std::uint64_t size() const override;
    std::size_t readAt(std::uint64_t position, void* data, std::size_t size) override;
    bool flush() override;

private:
    bool writeFully(const std::uint8_t* data, std::size_t size);
    int fd_;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t bufferStart_ = 0;  // file offset of buffer_[0]
    std::uint64_t position_ = 0;
    std::uint64_t fileSize_ = 0;     // size on disk, excluding unflushed bytes past it
};

// The whole file, read once and closed again, so nothing keeps it open and a
// save may replace it.
Status readWholeFile(const std::filesystem::path& path, std::vector<std::uint8_t>& out);

// A file's bytes, read-only, with the file closed again. Large files are
// mapped rather than copied: a preview that samples every 26th row of a 44 MB
// BMP then touches only those pages. A save renames a new file over the old
// one, so a mapping never sees its file change under it.
class FileBytes {
public:
    FileBytes() = default;
    ~FileBytes();
    FileBytes(FileBytes&& other) noexcept;
    FileBytes& operator=(FileBytes&& other) noexcept;
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;

    static Status load(const std::filesystem::path& path, FileBytes& out);

    Bytes bytes() const { return {data_, size_}; }
    bool empty() const { return size_ == 0; }

private:
    void release();
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    bool mapped_ = false;
};

// Writes through `write` into a temporary file beside `target`, then renames
// it over the target. On any failure the temporary file is removed and an
// existing target is left as it was. A missing folder fails with FileNotFound
// and creates nothing.
template <typename WriteFn>
Status saveAtomically(const std::filesystem::path& target, WriteFn&& write);

namespace detail {
struct TempFile {
    int fd = -1;
    std::filesystem::path path;
};
Status openTempBeside(const std::filesystem::path& target, TempFile& temp);
Status commitTemp(TempFile& temp, const std::filesystem::path& target);
void discardTemp(TempFile& temp);
}  // namespace detail

template <typename WriteFn>
Status saveAtomically(const std::filesystem::path& target, WriteFn&& write)
{
    detail::TempFile temp;
    if (Status s = detail::openTempBeside(target, temp); s != Status::Ok)
        return s;
    Status s;
    {
        FdSink sink(temp.fd);
        s = write(static_cast<ByteSink&>(sink));
        if (s == Status::Ok && !sink.flush())
            s = sink.status();
        if (s == Status::Ok && sink.status() != Status::Ok)
            s = sink.status();
    }
    if (s != Status::Ok) {
        detail::discardTemp(temp);
        return s;
    }
    return detail::commitTemp(temp, target);
}

}  // namespace imaging
