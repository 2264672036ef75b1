#pragma once

#include "imaging/core/ByteOrder.h"
#include "imaging/core/Sinks.h"
#include "imaging/core/Status.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace imaging {

// The path a file name's bytes name. Paths travel through the program as
// the bytes the file system holds, so a name that is not UTF-8 survives
// (on Windows, whose names are UTF-16, the bytes are UTF-8).
inline std::filesystem::path pathFromBytes(std::string_view bytes)
{
#ifdef _WIN32
    return std::filesystem::path(std::u8string(bytes.begin(), bytes.end()));
#else
    return std::filesystem::path(std::string(bytes));
#endif
}

// The whole file, read once and closed again, so nothing keeps it open and a
// save may replace it.
Status readWholeFile(const std::filesystem::path& path, std::vector<std::uint8_t>& out);

// What tells one version of a file from another without reading it. A file
// replaced under the same name has another inode; one rewritten in place has
// another size or modification time; the change time, which no program can
// set back, still tells a rewrite that restored the modification time, and a
// file merely touched. Times to the nanosecond.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of what `path` names now, symbolic links followed as opening
// the path would follow them. Reads nothing but the file's inode.
Status fileIdentity(const std::filesystem::path& path, FileIdentity& out);

// A file's bytes, read-only, with the file closed again. Large files are
// mapped rather than copied: a preview that samples every 26th row of a 44 MB
// BMP then touches only those pages. Our own saves rename a new file over the
// old one, so a mapping never sees them; another program may still rewrite
// or truncate the file in place while it is read, and what is made of its
// bytes then mixes two versions (once a read of a mapping finds the file
// shorter, all its bytes read as zeros). changed() tells, after the bytes
// were used, and whoever decoded them reports FileChanged. A small file is
// copied in one read, and keeps what it read whatever happens to the file
// afterwards. A file changed within the current tick of the clock its
// times come from is read once that tick has passed, so that a rewrite
// right after it was opened changes its times. What no identity shows: one
// write call that began before the file was opened and goes on during the
// read without changing its size (its modification time was set when it
// began).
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
    // Whether the bytes read so far may not all be of the version that was
    // opened. A mapping: the file's identity now differs from its identity
    // then (or the file is gone), or a read found it shorter; one stat. A
    // copy: its identity changed while it was copied.
    bool changed() const;

private:
    void release();
    bool shrank() const;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    int guard_ = -1;  // the mapping's guard slot; -1: read into memory
    bool readTorn_ = false;  // a copy whose file changed while it was read
    std::filesystem::path path_;  // a mapping's file
    FileIdentity opened_;
};

// Writes through `write` into a temporary file beside `target`, flushes it
// to the disk, renames it over the target and flushes the folder: after a
// crash or a power cut the target is the old file or the whole new one. On
// any failure, an exception from `write` included, the temporary file is
// removed and an existing target is left as it was. A missing folder fails
// with FileNotFound and creates nothing. A new target gets the permissions of
// any new file of this user; a replaced file keeps its permission bits, and
// its owner and group where we may set them. Whatever else stands in the
// target's place (a symbolic link, a FIFO) is replaced like a missing target,
// and what a link points to is never written.
template <typename WriteFn>
Status saveAtomically(const std::filesystem::path& target, WriteFn&& write);

// Makes the renames into the folder that holds `target` last through a power
// cut: one flush for any number of them.
Status flushFolderOf(const std::filesystem::path& target);

namespace detail {

// The temporary file of one atomic save, beside its target, named
// ".<target name>.picformats-XXXXXX" (the target name shortened so the whole
// name fits the folder's name limit). It holds an exclusive lock until it is
// in the target's place or removed, so that no other copy of the program
// removes it as a leftover, and it removes itself unless commit() renamed it
// over the target.
class TempFile {
public:
    TempFile() = default;
    ~TempFile();
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // Checks the folder and the target, removes the leftovers of killed
    // saves of ours from the folder (those of this target whenever it is
    // saved again, stale ones of any target once per folder and run), and
    // creates the file.
    static Status create(const std::filesystem::path& target, TempFile& out);
    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    // Puts what was written on the disk (fsync).
    Status flush() const;
    Status commit(const std::filesystem::path& target);

private:
    void discard() noexcept;
    int fd_ = -1;
    std::filesystem::path path_;  // empty once committed or discarded
};

// Whether `name` is one our temporary files could have.
bool isTempName(std::string_view name);

// Lets mappings of files survive those files shrinking (see FileBytes):
// installs the SIGBUS handler that FileBytes::load needs before it maps a
// file, once per process, and answers whether it is in place. Without it,
// large files are read instead. A process-wide choice, made at start-up
// (imaging/core/Process.h).
bool installMappingGuard();

}  // namespace detail

// An atomic save in its two steps, so that several saves can be written at
// once and still take their targets' places in an order of the caller's
// choosing. stage() does everything saveAtomically does up to the rename:
// checks the folder and the target, writes through `write` into a temporary
// file beside the target and flushes it to the disk, so the flushes of saves
// staged side by side overlap. commit() renames that file over the target;
// flushFolderOf() then makes the renames last. A staged save that is
// dropped, or whose stage failed, leaves no temporary file behind and the
// target as it was.
class StagedSave {
public:
    StagedSave() = default;
    StagedSave(StagedSave&& other) noexcept
        : temp_(std::move(other.temp_)), target_(std::exchange(other.target_, {}))
    {
    }
    StagedSave& operator=(StagedSave&& other) noexcept
    {
        temp_ = std::move(other.temp_);
        target_ = std::exchange(other.target_, {});
        return *this;
    }
    StagedSave(const StagedSave&) = delete;
    StagedSave& operator=(const StagedSave&) = delete;

    template <typename WriteFn>
    static Status stage(const std::filesystem::path& target, WriteFn&& write, StagedSave& out);
    // Puts the written file in the target's place; once only.
    Status commit();
    bool staged() const { return !target_.empty(); }
    // The temporary file written, until commit() puts it in place.
    const std::filesystem::path& stagedFile() const { return temp_.path(); }

private:
    detail::TempFile temp_;
    std::filesystem::path target_;  // empty unless staged and not yet committed
};

template <typename WriteFn>
Status StagedSave::stage(const std::filesystem::path& target, WriteFn&& write, StagedSave& out)
{
    StagedSave save;
    if (Status s = detail::TempFile::create(target, save.temp_); s != Status::Ok)
        return s;
    Status s;
    {
        FdSink sink(save.temp_.fd());
        s = write(static_cast<ByteSink&>(sink));
        if (s == Status::Ok && !sink.flush())
            s = sink.status();
        if (s == Status::Ok && sink.status() != Status::Ok)
            s = sink.status();
    }
    if (s == Status::Ok)
        s = save.temp_.flush();
    if (s != Status::Ok)
        return s;
    save.target_ = target;
    out = std::move(save);
    return Status::Ok;
}

template <typename WriteFn>
Status saveAtomically(const std::filesystem::path& target, WriteFn&& write)
{
    StagedSave save;
    if (Status s = StagedSave::stage(target, std::forward<WriteFn>(write), save); s != Status::Ok)
        return s;
    if (Status s = save.commit(); s != Status::Ok)
        return s;
    return flushFolderOf(target);
}

}  // namespace imaging
