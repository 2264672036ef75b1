/*
 * Wraps the flat imaging calls in objects that own handles. A constructor makes one flat call and
 * stores the handle with its status; later calls check for a null handle, forward to the flat
 * function and record a failure. Moves hand the handle over and leave null behind, so a handle is
 * released by one owner. The encoder lookup stands apart and works on a temporary list.
 */
#include "imaging/Objects.h"

#include <cstdlib>
#include <memory>
#include <utility>

namespace imaging {

namespace {

GpImage* loadImage(const std::filesystem::path& file, Status& status)
{
    GpImage* handle = nullptr;
    status = GdipLoadImageFromFile(file, &handle);
    return handle;
}

GpImage* loadBitmap(const std::filesystem::path& file, RowStream* stream, Status& status)
{
    GpImage* handle = nullptr;
    status = GdipCreateBitmapFromFile(file, &handle, stream);
    return handle;
}

}  // namespace

Image::Image(const std::filesystem::path& file)
{
    Status status;
    handle_ = loadImage(file, status);
    // reset rather than record: the status starts as EmptyObject and record ignores Ok, so a
    // successful load would still read as EmptyObject.
    lastStatus_.reset(status);
}

Image::~Image()
{
    if (handle_)
        GdipDisposeImage(handle_);
}

// The source becomes empty but keeps its status, so its destructor has nothing to dispose.
Image::Image(Image&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), lastStatus_(other.lastStatus_)
{
}

Image& Image::operator=(Image&& other) noexcept
{
    // Without this check a self-move would dispose the handle and then keep the dangling pointer.
    if (this != &other) {
        if (handle_)
            GdipDisposeImage(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
        lastStatus_ = other.lastStatus_;
    }
    return *this;
}

Status Image::save(const std::filesystem::path& file, const Guid& encoder)
{
    if (!handle_)
        return lastStatus_.record(Status::EmptyObject);
    return lastStatus_.record(GdipSaveImageToFile(handle_, file, encoder));
}

Status Image::stageSave(const std::filesystem::path& file, const Guid& encoder, StagedSave& out,
                        EncodeRecord* record)
{
    if (!handle_)
        return lastStatus_.record(Status::EmptyObject);
    return lastStatus_.record(stageImageSave(handle_, file, encoder, out, record));
}

Completeness Image::completeness() const
{
    // A failure here is dropped: the method is const and cannot record into lastStatus_.
    Completeness completeness;
    if (handle_)
        imageCompleteness(handle_, &completeness);
    return completeness;
}

bool Image::isMetafile() const
{
    bool metafile = false;
    return handle_ && imageIsMetafile(handle_, &metafile) == Status::Ok && metafile;
}

std::uint32_t Image::width()
{
    std::uint32_t width = 0;
    lastStatus_.record(handle_ ? GdipGetImageWidth(handle_, &width) : Status::EmptyObject);
    return width;
}

std::uint32_t Image::height()
{
    std::uint32_t height = 0;
    lastStatus_.record(handle_ ? GdipGetImageHeight(handle_, &height) : Status::EmptyObject);
    return height;
}

// The Bitmap constructors arrive here with an empty base, so nothing is disposed then. The status
// is replaced even by Ok, which clears the initial EmptyObject.
void Image::adopt(GpImage* handle, Status status)
{
    if (handle_)
        GdipDisposeImage(handle_);
    handle_ = handle;
    lastStatus_.reset(status);
}

Bitmap::Bitmap(const std::filesystem::path& file, bool)
{
    Status status;
    GpImage* handle = loadBitmap(file, nullptr, status);
    adopt(handle, status);
}

Bitmap::Bitmap(const std::filesystem::path& file, RowStream& stream)
{
    Status status;
    GpImage* handle = loadBitmap(file, &stream, status);
    adopt(handle, status);
}

// Relies on handle_ being declared before lastStatus_: it is set to null first, then filled by the
// call that yields the status.
Graphics::Graphics(QPaintDevice* device) : lastStatus_(GdipCreateFromHDC(device, &handle_)) {}

Graphics::~Graphics()
{
    if (handle_)
        GdipDeleteGraphics(handle_);
}

Graphics::Graphics(Graphics&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), lastStatus_(other.lastStatus_)
{
}

Graphics& Graphics::operator=(Graphics&& other) noexcept
{
    if (this != &other) {
        if (handle_)
            GdipDeleteGraphics(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
        lastStatus_ = other.lastStatus_;
    }
    return *this;
}

Status Graphics::drawImage(const Image& image, int x, int y, int width, int height)
{
    // The surface is checked before the image, so with both missing the result is
    // InvalidParameter. Failures are recorded on this object, not on the image.
    if (!handle_)
        return lastStatus_.record(Status::InvalidParameter);
    if (image.empty())
        return lastStatus_.record(Status::EmptyObject);
    return lastStatus_.record(GdipDrawImageRectI(handle_, image.handle(), x, y, width, height));
}

qreal Graphics::devicePixelRatio()
{
    qreal ratio = 1;
    if (!handle_) {
        lastStatus_.record(Status::InvalidParameter);
        return ratio;
    }
    lastStatus_.record(surfacePixelRatio(handle_, &ratio));
    return ratio;
}

// token_ is declared before status_, so its zero is in place before start-up writes to it.
ImagingSession::ImagingSession() : status_(GdiplusStartup(&token_)) {}

ImagingSession::~ImagingSession()
{
    // Only a successful start-up has a token to give back.
    if (status_ == Status::Ok)
        GdiplusShutdown(token_);
}

int FindEncoderByMimeType(std::string_view mimeType, Guid& clsid)
{
    std::uint32_t count = 0;
    std::uint32_t size = 0;
    GdipGetImageEncodersSize(&count, &size);
    if (size == 0)
        return -1;
    // The list is one block: records first, then the strings they point to.
    std::unique_ptr<ImageCodecInfo, decltype(&std::free)> list(
        static_cast<ImageCodecInfo*>(std::malloc(size)), &std::free);
    if (!list)
        return -1;
    if (GdipGetImageEncoders(count, size, list.get()) != Status::Ok)
        return -1;
    int result = -1;
    for (std::uint32_t i = 0; i < count; ++i) {
        const ImageCodecInfo& record = list.get()[i];
        // There is no break, so a later match overwrites an earlier one: with matches at 1 and 4,
        // the result is 4 and clsid comes from record 4. The identifier is copied out because the
        // list is freed on return.
        if (record.mimeType && mimeType == record.mimeType) {
            clsid = record.clsid;
            result = int(i);
        }
    }
    return result;
}

}  // namespace imaging
