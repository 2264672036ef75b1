#pragma once

// EMF+ records, which GDI+ writes into EMR_COMMENT records of an EMF. Only
// files that carry nothing but EMF+ drawing are played this way; dual files
// are played from their EMF records.

#include "imaging/metafile/DeviceContext.h"

#include <QPainterPath>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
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

    // Plays the EMF+ records of one comment (the bytes after "EMF+").
    void playComment(const std::uint8_t* data, std::size_t size);
    // After EmfPlusGetDC the next EMF records are meant for GDI.
    bool gdiActive() const { return gdiActive_; }
    bool finished() const { return finished_; }
    bool drewSomething() const { return drew_; }

    struct Object;

private:
    struct GraphicsState {
        QTransform world;
        QTransform page;
        bool clipped = false;
        QPainterPath clip;  // device coordinates of the EMF+ reference device
    };

    void play(std::uint16_t type, std::uint16_t flags, const std::uint8_t* data, std::size_t size);
    QTransform worldToTarget() const;
    void setPainter(const QTransform& worldToDeviceExtra = QTransform());
    void applyClip();
    void combineClip(const QPainterPath& devicePath, int mode);
    void object(std::uint16_t flags, const std::uint8_t* data, std::size_t size);
    const Object* lookup(std::uint32_t id) const;
    QBrush brushFor(std::uint32_t brushIdOrColour, bool colourInline) const;
    bool penFor(std::uint32_t id, QPen& pen) const;
    void fill(const QPainterPath& path, const QBrush& brush);
    void stroke(const QPainterPath& path, const QPen& pen);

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
};

}  // namespace imaging::metafile
