#pragma once

// The flat operations of our imaging service: handles in, Status out, nothing
// thrown. The wrapper objects in Objects.h are what the program uses; these
// exist so every object owns exactly one handle and so tests can reach each
// operation on its own.

#include "imaging/CodecTable.h"
#include "imaging/core/Files.h"
#include "imaging/core/Status.h"

#include <QRgb>
#include <QtGlobal>

#include <cstdint>
#include <filesystem>
#include <vector>

class QImage;
class QPaintDevice;
class QRect;
class QRectF;

namespace imaging {

struct GpImage;
struct GpGraphics;

using StartupToken = std::uintptr_t;

// What start-up is asked for: only the interface version, 1, which is all
// this service has ever offered.
struct StartupInput {
    std::uint32_t version = 1;
};

// One record of the encoder list. The strings point into the same buffer the
// records were fetched into, so the list is one block the caller frees.
struct ImageCodecInfo {
    Guid clsid;
    Guid formatId;
    const char* codecName;
    const char* dllName;
    const char* formatDescription;
    const char* filenameExtension;
    const char* mimeType;
    std::uint32_t flags;
    std::uint32_t version;
};

inline constexpr std::uint32_t kCodecEncoder = 0x1;
inline constexpr std::uint32_t kCodecDecoder = 0x2;
inline constexpr std::uint32_t kCodecBuiltin = 0x10000;

// Start-up may be called more than once; each token must be shut down.
Status GdiplusStartup(StartupToken* token, const StartupInput& input = {});
void GdiplusShutdown(StartupToken token);

// Decodes the whole file now (colour management is never applied). With a
// stream, the decoder hands its rows to it as they become final, and the
// stream is finished (RowStream::finish) with the outcome before this
// returns.
Status GdipCreateBitmapFromFile(const std::filesystem::path& file, GpImage** bitmap, RowStream* stream = nullptr);
// Reads and recognises the file now; decodes when drawn, at the size drawn.
Status GdipLoadImageFromFile(const std::filesystem::path& file, GpImage** image);
Status GdipGetImageWidth(GpImage* image, std::uint32_t* width);
Status GdipGetImageHeight(GpImage* image, std::uint32_t* height);
// The formatId of the codec that recognised the image's file.
Status GdipGetImageRawFormat(GpImage* image, Guid* format);

// How much of its file the image's picture holds (complete unless a
// decode stopped short).
Status imageCompleteness(GpImage* image, Completeness* completeness);
// Whether the image's file is drawn from its records (a metafile) rather
// than from decoded pixels.
Status imageIsMetafile(GpImage* image, bool* metafile);

Status GdipGetImageEncodersSize(std::uint32_t* count, std::uint32_t* size);
Status GdipGetImageEncoders(std::uint32_t count, std::uint32_t size, ImageCodecInfo* encoders);

// Encodes with the encoder's defaults; atomic and lasting, as saveAtomically.
Status GdipSaveImageToFile(GpImage* image, const std::filesystem::path& file, const Guid& encoder);
// GdipSaveImageToFile up to the rename: the encoded picture waits in a
// temporary file beside `file` until out.commit() puts it in place. One
// image may be staged by several threads at once. With `record`, the
// encoder says there what it did (EncodeRecord).
Status stageImageSave(GpImage* image, const std::filesystem::path& file, const Guid& encoder, StagedSave& out,
                      EncodeRecord* record = nullptr);
// stageImageSave of the rows a decode hands to `stream`, encoded as they
// come; Abandoned when the decode ends in another picture than those rows.
Status stageStreamSave(const RowStream& stream, const std::filesystem::path& file, const Guid& encoder,
                       StagedSave& out, EncodeRecord* record = nullptr);

// A drawing surface on a paint device: a widget during its paint event, or an
// offscreen QImage.
Status GdipCreateFromHDC(QPaintDevice* device, GpGraphics** graphics);
// Scales the whole picture into the rectangle, aspect ratio not kept.
Status GdipDrawImageRectI(GpGraphics* graphics, GpImage* image, int x, int y, int width, int height);

// GdipDrawImageRectI in two steps, so that the first can run ahead, on any
// thread, and its result be drawn again. renderImageCell makes the pixels
// that GdipDrawImageRectI would leave in `target` on a surface of this device
// pixel ratio whose pixels there are `background`: an image with its device
// pixel ratio set, and where on the surface it goes (`placement`, in the
// surface's logical pixels). drawImageCell draws it there, which on such a
// surface gives the same pixels as GdipDrawImageRectI. A raster picture's
// image is the scaled picture itself, placed on the target and drawn over
// whatever the surface holds; a metafile's is its drawing over `background`,
// on the device pixels the target touches.
Status renderImageCell(GpImage* image, const QRect& target, qreal ratio, QRgb background, QImage* cell,
                       QRectF* placement);
Status drawImageCell(GpGraphics* graphics, const QImage& cell, const QRectF& placement);
// renderImageCell of a raster file whose decoder hands its rows over band by
// band, made without ever holding the decoded picture; NotImplemented for
// any other image (decoded already, a metafile, a decoder that cannot), or
// the status that stopped the decode (a picture that arrived in part
// among them: renderImageCell decodes that one whole).
Status renderImageCellInRows(GpImage* image, const QRect& target, qreal ratio, QImage* cell, QRectF* placement);
// renderImageCell of the raster picture whose pixels are `palette`'s
// entries at `indices` (Gray8), never expanded whole.
Status renderIndexedCell(const PixelBuffer& indices, const std::vector<PaletteColour>& palette, const QRect& target,
                         qreal ratio, QImage* cell, QRectF* placement);
// Device pixels per logical pixel of what the surface paints on (the paint
// device's ratio, unless a widget is rendered into an image of another
// one): how many pixels a drawn picture is decoded and scaled to.
Status surfacePixelRatio(GpGraphics* graphics, qreal* ratio);

Status GdipDisposeImage(GpImage* image);
Status GdipDeleteGraphics(GpGraphics* graphics);

// Decodes a file or bytes straight into a Picture, for tools and tests that
// want the pixels rather than an image object.
Status decodeFile(const std::filesystem::path& file, const DecodeRequest& request, Picture& out);
Status decodeBytes(Bytes data, const DecodeRequest& request, Picture& out);

}  // namespace imaging
