#pragma once

#include "imaging/core/ByteOrder.h"
#include "imaging/core/Status.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace imaging {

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
    Status status() const { return failure_.status(); }

protected:
    bool fail(Status status) { return failure_.fail(status); }

private:
    FailureSlot failure_;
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
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t buffered_ = 0;
    std::uint64_t bufferStart_ = 0;  // file offset of buffer_[0]
    std::uint64_t position_ = 0;
    std::uint64_t fileSize_ = 0;     // size on disk, excluding unflushed bytes past it
};

}  // namespace imaging
