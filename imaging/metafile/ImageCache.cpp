/*
 * Keeps pictures in a list ordered by last use and finds them through a map of iterators into that
 * list, which stay valid when an entry is moved to the front. A returned pointer holds only until
 * its entry is erased, which a later insert may do to make room.
 */
#include "imaging/metafile/ImageCache.h"

namespace imaging::metafile {

ImageCache::ImageCache(std::uint64_t maxPixels) : maxPixels_(maxPixels) {}

std::uint64_t ImageCache::pixelsOf(const QImage& image)
{
    return std::uint64_t(image.width()) * std::uint64_t(image.height());
}

const QImage* ImageCache::find(std::uint64_t key, QSize atLeast)
{
    const auto it = byKey_.find(key);
    if (it == byKey_.end())
        return nullptr;
    const QImage& image = it->second->image;
    // A picture too small counts as a miss, yet stays held and keeps its place in the order.
    if (image.width() < atLeast.width() || image.height() < atLeast.height())
        return nullptr;
    recent_.splice(recent_.begin(), recent_, it->second);
    return &recent_.front().image;
}

const QImage* ImageCache::insert(std::uint64_t key, QImage image)
{
    // Comes before the size check, so a refused picture still leaves nothing held under its key.
    erase(key);
    const std::uint64_t pixels = pixelsOf(image);
    if (image.isNull() || pixels > maxPixels_)
        return nullptr;
    while (held_ + pixels > maxPixels_ && !recent_.empty())
        erase(recent_.back().key);
    recent_.push_front({key, std::move(image)});
    byKey_[key] = recent_.begin();
    held_ += pixels;
    return &recent_.front().image;
}

void ImageCache::erase(std::uint64_t key)
{
    const auto it = byKey_.find(key);
    if (it == byKey_.end())
        return;
    held_ -= pixelsOf(it->second->image);
    recent_.erase(it->second);
    byKey_.erase(it);
}

}  // namespace imaging::metafile
