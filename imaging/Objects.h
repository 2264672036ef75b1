#pragma once

// Small objects over the flat operations: each owns one handle, releases it
// when destroyed, and remembers the status of the call that created it and
// then of its last failing call. Movable, not copyable.

#include "imaging/Flat.h"

#include <atomic>
#include <filesystem>
#include <string_view>

namespace imaging {

// What an object reports as its last status: that of the call that made it,
// then that of its last failing call. Failures overwrite, success keeps.
// Calls on several threads at once (the saves of one bitmap) may record.
class LastStatus {
public:
    explicit LastStatus(Status initial) : status_(initial) {}
    LastStatus(const LastStatus& other) : status_(other.get()) {}
    LastStatus& operator=(const LastStatus& other)
    {
        reset(other.get());
        return *this;
    }
    Status get() const { return status_.load(std::memory_order_relaxed); }
    void reset(Status status) { status_.store(status, std::memory_order_relaxed); }
    // Returns `status`, so a call can end with `return record(...)`.
    Status record(Status status)
    {
        if (status != Status::Ok)
            reset(status);
        return status;
    }

private:
    std::atomic<Status> status_;
};

class Image {
public:
    Image() = default;
    // A lazily decoded image: recognised now, decoded when drawn.
    explicit Image(const std::filesystem::path& file);
    virtual ~Image();
    Image(Image&& other) noexcept;
    Image& operator=(Image&& other) noexcept;
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    Status save(const std::filesystem::path& file, const Guid& encoder);
    // save() up to putting the file in place, which out.commit() does; the
    // saves of one image may be staged on several threads at once. With
    // `record`, the encoder says there what it did.
    Status stageSave(const std::filesystem::path& file, const Guid& encoder, StagedSave& out,
                     EncodeRecord* record = nullptr);
    // The picture's size in pixels; 0 when there is none (the status says
    // why). A lazily loaded image decodes to answer.
    std::uint32_t width();
    std::uint32_t height();
    // How much of its file the picture holds; complete for an empty image.
    Completeness completeness() const;
    // Whether the picture is drawn from records (a metafile).
    bool isMetafile() const;
    Status lastStatus() const { return lastStatus_.get(); }
    bool empty() const { return handle_ == nullptr; }
    GpImage* handle() const { return handle_; }

protected:
    // Takes ownership of a handle made by a derived class's creating call.
    void adopt(GpImage* handle, Status status);

private:
    GpImage* handle_ = nullptr;
    LastStatus lastStatus_{Status::EmptyObject};
};

class Bitmap : public Image {
public:
    Bitmap() = default;
    // Decodes the whole file now. The flag is accepted and ignored: no
    // picture is ever colour managed here (an embedded profile is carried
    // into the outputs as it is, never applied to the pixels), so both
    // values decode the same pixels, and "off", which the convert command
    // asks for, is what every load does.
    explicit Bitmap(const std::filesystem::path& file, bool useEmbeddedColorManagement = false);
    // Decodes the whole file now, handing its rows to `stream` as they
    // become final, and finishes the stream before the constructor returns.
    Bitmap(const std::filesystem::path& file, RowStream& stream);
};

class Graphics {
public:
    explicit Graphics(QPaintDevice* device);
    ~Graphics();
    Graphics(Graphics&& other) noexcept;
    Graphics& operator=(Graphics&& other) noexcept;
    Graphics(const Graphics&) = delete;
    Graphics& operator=(const Graphics&) = delete;

    Status drawImage(const Image& image, int x, int y, int width, int height);
    // The device pixel ratio of the surface; 1 when there is none.
    qreal devicePixelRatio();
    Status lastStatus() const { return lastStatus_.get(); }
    GpGraphics* handle() const { return handle_; }

private:
    GpGraphics* handle_ = nullptr;
    LastStatus lastStatus_{Status::Ok};
};

// Start-up and shut-down as one scope.
class ImagingSession {
public:
    ImagingSession();
    ~ImagingSession();
    ImagingSession(const ImagingSession&) = delete;
    ImagingSession& operator=(const ImagingSession&) = delete;
    Status status() const { return status_; }

private:
    StartupToken token_ = 0;
    Status status_;
};

// Index of the last encoder whose MIME type equals `mimeType` exactly (same
// case), copying its class identifier into `clsid`; -1 and `clsid` untouched
// when none matches.
int FindEncoderByMimeType(std::string_view mimeType, Guid& clsid);

}  // namespace imaging
