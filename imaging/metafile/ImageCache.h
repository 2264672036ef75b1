#pragma once

// Pictures decoded from a metafile's objects, kept for the next time they
// are drawn while all of them together stay under one cap on pixels; the
// least recently used are dropped first. The objects keep their encoded
// bytes, so a picture dropped is decoded again when it is next drawn.

#include <QImage>
#include <QSize>

#include <cstdint>
#include <list>
#include <unordered_map>

namespace imaging::metafile {

class ImageCache {
public:
    explicit ImageCache(std::uint64_t maxPixels);

    // The picture held for `key` when it has at least `atLeast` pixels each
    // way (else nullptr); it becomes the most recently used.
    const QImage* find(std::uint64_t key, QSize atLeast);
    // Holds `image` for `key` in place of what was held, dropping the least
    // recently used until everything fits. A picture larger than the cap on
    // its own is not held: nullptr.
    const QImage* insert(std::uint64_t key, QImage image);
    void erase(std::uint64_t key);
    std::uint64_t heldPixels() const { return held_; }

private:
    struct Entry {
        std::uint64_t key;
        QImage image;
    };
    static std::uint64_t pixelsOf(const QImage& image);

    std::uint64_t maxPixels_;
    std::uint64_t held_ = 0;
    std::list<Entry> recent_;  // most recently used first
    std::unordered_map<std::uint64_t, std::list<Entry>::iterator> byKey_;
};

}  // namespace imaging::metafile
