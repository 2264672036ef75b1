#pragma once

// EMF+ records, which GDI+ writes into EMR_COMMENT records of an EMF. A
// file that has them is played from them, dual files too; its GDI records
// are drawn only where an EmfPlusGetDC record hands over to GDI.

#include "imaging/metafile/DeviceContext.h"
#include "imaging/metafile/EmfPlusObjects.h"
#include "imaging/metafile/ImageCache.h"

#include <QPainterPath>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_set>
#include <vector>

namespace imaging::metafile {

class EmfPlusPlayer {
public:
    // `dpi` is the resolution of the reference device the EMF+ header names;
    // EMF+ device pixels are the EMF's device pixels.
    EmfPlusPlayer(DeviceContext& dc, QSizeF dpi);
    ~EmfPlusPlayer();
    EmfPlusPlayer(const EmfPlusPlayer&) = delete;
    EmfPlusPlayer& operator=(const EmfPlusPlayer&) = delete;

    // Plays the EMF+ records of one comment (the bytes after "EMF+"); how
    // many of its bytes were played.
    std::size_t playComment(const std::uint8_t* data, std::size_t size);
    // After EmfPlusGetDC the next EMF records are meant for GDI.
    bool gdiActive() const { return gdiActive_; }
    bool finished() const { return finished_; }
    bool drewSomething() const { return drew_; }

    using Object = emfplus::Object;

private:
    struct GraphicsState {
        QTransform world;
        QTransform page;
        bool clipped = false;
        QPainterPath clip;  // device coordinates of the EMF+ reference device
    };

    struct Record;
    struct TextStyle;
    struct Paint;
    struct PenStyle;

    // One member per record (or family of records alike but for a flag),
    // dispatched from play().
    void play(Record& r);
    void object(Record& r);
    void clear(Record& r);
    void rects(Record& r);  // FillRects, DrawRects
    void fillPolygon(Record& r);
    void drawLines(Record& r);
    void ellipse(Record& r);  // FillEllipse, DrawEllipse
    void pieOrArc(Record& r);  // FillPie, DrawPie, DrawArc
    void fillPath(Record& r);  // FillPath, FillRegion
    void drawPath(Record& r);
    void fillClosedCurve(Record& r);
    void drawCurve(Record& r);  // DrawCurve, DrawClosedCurve
    void drawBeziers(Record& r);
    void drawImage(Record& r);  // DrawImage, DrawImagePoints
    void drawString(Record& r);
    void drawDriverString(Record& r);
    void save(Record& r);  // Save, BeginContainerNoParams
    void beginContainer(Record& r);
    void restore(Record& r);  // Restore, EndContainer
    void setWorldTransform(Record& r);
    void changeWorldTransform(Record& r);  // Multiply-, Translate-, Scale-, RotateWorldTransform
    void setPageTransform(Record& r);
    void resetClip();
    void setClipRect(Record& r);
    void setClipObject(Record& r);  // SetClipPath, SetClipRegion
    void offsetClip(Record& r);

    QTransform worldToTarget() const;
    void setPainter(const QTransform& worldToDeviceExtra = QTransform());
    void markDrawn();
    // What drawing can reach, in device pixels: the target cut to the clip
    // (kept up to date by applyClip).
    const QRectF& visibleArea() const { return visible_; }
    void applyClip();
    std::uint64_t clipWork(const QPainterPath& clip) const;
    void combineClip(const QPainterPath& devicePath, int mode);
    const Object* lookup(std::uint32_t id) const;
    QBrush brushFor(std::uint32_t brushIdOrColour, bool colourInline);
    bool penFor(std::uint32_t id, PenStyle& pen);
    // The object's picture decoded with at least `atLeast` pixels each way
    // where its codec can hand back less than all, from the cache or
    // decoded now (the decoding charged); nullptr when it cannot be had.
    const QImage* picture(const Object& o, QSize atLeast);
    // An image object's metafile, played through this player's own kind,
    // nested in this one and charged to its budget.
    void drawMetafile(const Object& o, const QRectF& source, const QTransform& sourceToWorld);
    // A texture brush's or pen's brush, its picture decoded.
    QBrush textureBrush(const Object& o);
    void fill(const QPainterPath& path, const QBrush& brush);
    // Strokes with the pen's caps on every open end.
    void stroke(const QPainterPath& path, const PenStyle& pen);
    void strokeLine(const QPainterPath& path, const QPen& pen);
    // The brush of a fill record (read from its data) or the pen of a draw
    // record; false when a draw record's pen is missing.
    bool paintFor(Record& r, bool fillRecord, Paint& how);
    void paint(const QPainterPath& path, const Paint& how);
    // The rectangles of FillRects and DrawRects, after their count.
    bool readRects(Record& r, QPainterPath& path);
    // The font, brush and size of DrawString and DrawDriverString (their
    // common fields read); false when there is nothing to draw.
    bool textStyle(Record& r, TextStyle& style);
    // What drawing that many glyphs in the style costs.
    std::uint64_t glyphsWork(std::size_t glyphs, const TextStyle& style) const;

    DeviceContext& dc_;
    QSizeF dpi_;
    GraphicsState state_;
    std::vector<std::pair<std::uint32_t, GraphicsState>> saved_;
    std::map<std::uint32_t, std::shared_ptr<Object>> objects_;
    // An object too big for one record arrives in pieces.
    std::vector<std::uint8_t> pending_;
    std::uint16_t pendingFlags_ = 0;
    std::uint32_t pendingTotal_ = 0;
    bool gdiActive_ = false;
    bool finished_ = false;
    bool drew_ = false;
    std::size_t clipOperations_ = 0;
    ImageCache images_;
    QRectF visible_;
    std::uint64_t pictureSerials_ = 0;
    std::unordered_set<std::uint64_t> undecodable_;
};

}  // namespace imaging::metafile
