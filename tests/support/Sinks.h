#pragma once

#include "imaging/core/Sinks.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testing_support {

// A disk with room for `capacity` bytes: writes inside that room land (and
// can be read back and overwritten, as TIFF's late offset patches do), a
// write that would end past it fails with DiskFull and leaves nothing. The
// first failure stays the sink's status, as with a real file.
class FullDiskSink final : public imaging::ByteSink {
public:
    explicit FullDiskSink(std::uint64_t capacity) : capacity_(capacity) {}

    bool write(const void* data, std::size_t size) override
    {
        if (inner_.tell() + size > capacity_)
            return fail(imaging::Status::DiskFull);
        return inner_.write(data, size);
    }
    bool seek(std::uint64_t position) override { return inner_.seek(position); }
    std::uint64_t tell() const override { return inner_.tell(); }
    std::uint64_t size() const override { return inner_.size(); }
    std::size_t readAt(std::uint64_t position, void* data, std::size_t size) override
    {
        return inner_.readAt(position, data, size);
    }
    bool flush() override { return status() == imaging::Status::Ok; }

    const std::vector<std::uint8_t>& bytes() const { return inner_.bytes(); }

private:
    std::uint64_t capacity_;
    imaging::MemorySink inner_;
};

}  // namespace testing_support
