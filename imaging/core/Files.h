#pragma once

#include "imaging/core/ByteOrder.h"
#include "imaging/core/Sinks.h"
#include "imaging/core/Status.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace imaging {

// The whole file, read once and closed again, so nothing keeps it open and a
// save may replace it.
Status readWholeFile(const std::filesystem::path& path, std::vector<std::uint8_t>& out);

// A file's bytes, read-only, with the file closed again. Large files are
// mapped rather than copied: a preview that samples every 26th row of a 44 MB
// BMP then touches only those pages. Our own saves rename a new file over the
// old one, so a mapping never sees them; another program may still truncate
// the file in place while it is read. Once a read finds it shorter, all its
// bytes read as zeros, shrank() says so, and whoever decoded them reports
// TruncatedData.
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
    // Whether the file was found shorter than it was when loaded, so far.
    bool shrank() const;

private:
    void release();
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    int guard_ = -1;  // the mapping's guard slot; -1: read into memory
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
