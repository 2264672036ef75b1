// The pictures EMF+ objects carry: the cache that holds them decoded under
// one cap (against a plain model of least-recently-used eviction), and the
// player decoding a picture only when it is drawn, once while it stays
// held, at the size it is drawn when it is large, and charging the budget
// for it. The player's decoder is the codec table's behind a counter.

#include "imaging/CodecTable.h"
#include "imaging/metafile/EmfPlayer.h"
#include "imaging/metafile/ImageCache.h"
#include "imaging/metafile/Limits.h"
#include "tests/support/MetafileFixtures.h"

#include <upmf.h>

#include <QBuffer>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <random>
#include <utility>
#include <vector>

namespace {

using namespace imaging::metafile;
using imaging::Bytes;
using imaging::DecodeRequest;
using imaging::Picture;
using imaging::Status;
using testing_support::emfPlusDrawImage;
using testing_support::emfPlusFile;
using testing_support::emfPlusImageObject;
using testing_support::emfPlusRecord;
using testing_support::RecordData;

// One flat colour, so that scaling the picture leaves its inner pixels unchanged and tests can
// compare a single pixel exactly.
QImage filled(int width, int height, QColor colour = Qt::red)
{
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(colour);
    return image;
}

// ----------------------------------------------------------------- the cache

TEST(ImageCache, FindsWhatItHoldsWhenLargeEnough)
{
    ImageCache cache(1'000);
    ASSERT_NE(cache.insert(1, filled(20, 10)), nullptr);
    ASSERT_NE(cache.find(1, QSize(20, 10)), nullptr);
    // The size asked for is a minimum: the 20 x 10 picture answers for 5 x 5 and comes back at its
    // own size. One column more than it has, as in the next check, is a miss although the key is
    // held.
    EXPECT_EQ(cache.find(1, QSize(5, 5))->size(), QSize(20, 10));
    EXPECT_EQ(cache.find(1, QSize(21, 10)), nullptr);
    EXPECT_EQ(cache.find(2, QSize(1, 1)), nullptr);
    // A new picture for the key replaces the old one.
    cache.insert(1, filled(30, 30));
    // 30 x 30 = 900. The 200 pixels of the replaced picture must leave the count, or it would read
    // 1100 and exceed the cap.
    EXPECT_EQ(cache.heldPixels(), 900u);
    cache.erase(1);
    EXPECT_EQ(cache.find(1, QSize(1, 1)), nullptr);
    EXPECT_EQ(cache.heldPixels(), 0u);
}

TEST(ImageCache, RefusesAPictureLargerThanItsCap)
{
    ImageCache cache(1'000);
    cache.insert(1, filled(10, 10));
    // 40 x 40 = 1600 cannot fit even in an empty cache, so it has to be turned away before
    // anything is evicted for it: key 1 and its 100 pixels stay.
    EXPECT_EQ(cache.insert(2, filled(40, 40)), nullptr);
    EXPECT_EQ(cache.insert(3, QImage()), nullptr);
    EXPECT_NE(cache.find(1, QSize(1, 1)), nullptr);
    EXPECT_EQ(cache.heldPixels(), 100u);
}

// Random finds, inserts and erases against a list kept most recent first.
TEST(ImageCache, EvictsTheLeastRecentlyUsedLikeAPlainList)
{
    // The largest square below is 60 x 60 = 3600 pixels, so any one picture fits but two large
    // ones do not, which keeps eviction busy.
    constexpr std::uint64_t kCap = 5'000;
    constexpr int kSteps = 5'000;
    constexpr int kKeys = 12;
    ImageCache cache(kCap);
    std::list<std::pair<std::uint64_t, std::uint64_t>> model;  // key, pixels
    // Summed afresh at each call, so the cache's own count is checked against one that cannot
    // drift.
    auto held = [&] {
        std::uint64_t total = 0;
        for (const auto& [key, pixels] : model)
            total += pixels;
        return total;
    };
    auto drop = [&](std::uint64_t key) { model.remove_if([&](const auto& e) { return e.first == key; }); };
    // A fixed seed makes the sequence repeat, so the step number in a failure message leads back
    // to the same state.
    std::mt19937 random(3);
    for (int step = 0; step < kSteps; ++step) {
        const std::uint64_t key = random() % kKeys;
        switch (random() % 3) {
        case 0: {
            const int side = 1 + int(random() % 60);
            const bool kept = cache.insert(key, filled(side, side)) != nullptr;
            // The old entry for the key goes first. Left in, it would count against the room
            // needed and push out others: with two pictures of 2500, replacing one by another 2500
            // must evict nothing.
            drop(key);
            const std::uint64_t pixels = std::uint64_t(side) * std::uint64_t(side);
            ASSERT_EQ(kept, pixels <= kCap) << "step " << step;
            if (kept) {
                // Ends at the latest with an empty list, since a picture that was kept is no
                // larger than the cap.
                while (held() + pixels > kCap)
                    model.pop_back();
                model.emplace_front(key, pixels);
            }
            break;
        }
        case 1: {
            // Asking for one pixel makes any held picture a hit, so the answer depends on the key
            // alone. A hit counts as a use, which is why the model moves its entry to the front.
            const bool found = cache.find(key, QSize(1, 1)) != nullptr;
            const auto it = std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == key; });
            ASSERT_EQ(found, it != model.end()) << "step " << step;
            if (it != model.end())
                model.splice(model.begin(), model, it);
            break;
        }
        default:
            cache.erase(key);
            drop(key);
            break;
        }
        ASSERT_EQ(cache.heldPixels(), held()) << "step " << step;
        ASSERT_LE(cache.heldPixels(), kCap);
    }
}

// ----------------------------------------------------------------- the player

// Every picture the player decodes, and the request it came with.
std::vector<DecodeRequest>& decodes()
{
    // Outlives the single test, so the fixture's constructor has to empty it.
    static std::vector<DecodeRequest> made;
    return made;
}

Status countingDecode(Bytes data, const DecodeRequest& request, Picture& out)
{
    // Noted before decoding, so an attempt that fails is counted as well.
    decodes().push_back(request);
    return imaging::metafileDecoders().picture(data, request, out);
}

std::vector<std::uint8_t> png(int width, int height, QColor colour)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    filled(width, height, colour).save(&buffer, "PNG");
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// Canvas, file and target rectangle share this side, so coordinates in the records can be read as
// canvas pixels.
constexpr int kSide = 100;
using Records = std::vector<std::vector<std::uint8_t>>;

class PlusPictures : public ::testing::Test {
protected:
    PlusPictures() : canvas_(kSide, kSide, QImage::Format_ARGB32_Premultiplied) { decodes().clear(); }

    void play(const Records& records)
    {
        // Just the canvas starts afresh. The decode list and the budget carry on, so a test that
        // plays twice sees totals over both.
        canvas_.fill(Qt::transparent);
        const std::vector<std::uint8_t> file = emfPlusFile(kSide, records);
        // The dib decoder is passed on uncounted, so the list shows what came through the picture
        // decoder alone.
        const RasterDecoders decoders{countingDecode, imaging::metafileDecoders().dib};
        QPainter painter(&canvas_);
        // A fatal failure here leaves play() but not the test that called it, which goes on to its
        // own checks.
        ASSERT_EQ(playEmf(Bytes(file.data(), file.size()), painter, QRectF(0, 0, kSide, kSide), budget_, decoders),
                  Status::Ok);
    }
    QColor at(int x, int y) const { return canvas_.pixelColor(x, y); }

    static std::vector<std::uint8_t> drawWhole(std::uint16_t id, int width, int height, float x, float y, float side)
    {
        return emfPlusDrawImage(id, {0, 0, float(width), float(height)}, {x, y, side, side});
    }

    QImage canvas_;
    Budget budget_;
};

TEST_F(PlusPictures, AreDecodedOnlyWhenDrawn)
{
    Records records;
    for (std::uint16_t id = 0; id < 5; ++id)
        records.push_back(emfPlusImageObject(id, png(8, 8, Qt::blue), 8, 8));
    play(records);
    EXPECT_TRUE(decodes().empty());
    records.push_back(drawWhole(3, 8, 8, 10, 10, 40));
    play(records);
    // The total of both plays: the first added nothing, and in the second one of five pictures is
    // drawn.
    EXPECT_EQ(decodes().size(), 1u);
    EXPECT_EQ(at(30, 30), QColor(Qt::blue));
    EXPECT_EQ(at(70, 70).alpha(), 0);
}

TEST_F(PlusPictures, AreDecodedOnceWhileHeld)
{
    play({emfPlusImageObject(0, png(8, 8, Qt::green), 8, 8), drawWhole(0, 8, 8, 0, 0, 40),
          drawWhole(0, 8, 8, 50, 50, 40)});
    EXPECT_EQ(decodes().size(), 1u);
    EXPECT_EQ(at(20, 20), QColor(Qt::green));
    EXPECT_EQ(at(70, 70), QColor(Qt::green));
}

TEST_F(PlusPictures, ARedefinedObjectShowsItsNewPicture)
{
    // Both pictures are 8 x 8, so their size cannot tell them apart: the second object record
    // itself must make the held green one unusable.
    play({emfPlusImageObject(0, png(8, 8, Qt::green), 8, 8), drawWhole(0, 8, 8, 0, 0, 40),
          emfPlusImageObject(0, png(8, 8, Qt::blue), 8, 8), drawWhole(0, 8, 8, 50, 50, 40)});
    EXPECT_EQ(decodes().size(), 2u);
    EXPECT_EQ(at(20, 20), QColor(Qt::green));
    EXPECT_EQ(at(70, 70), QColor(Qt::blue));
}

TEST_F(PlusPictures, ALargePictureIsAskedForAtTheSizeDrawn)
{
    constexpr int kWidth = 3'000, kHeight = 2'000;  // more than are decoded whole
    play({emfPlusImageObject(0, png(kWidth, kHeight, Qt::blue), kWidth, kHeight),
          emfPlusDrawImage(0, {0, 0, kWidth, kHeight}, {0, 0, 60, 40})});
    ASSERT_EQ(decodes().size(), 1u);
    const DecodeRequest& asked = decodes().front();
    EXPECT_TRUE(asked.reduced());
    EXPECT_GE(asked.targetWidth, 60);
    EXPECT_GE(asked.targetHeight, 40);
    // One pixel of slack allows for rounding up; asking for fewer than 60 x 40 would mean
    // enlarging a picture that was reduced too far.
    EXPECT_LE(asked.targetWidth, 61);
    EXPECT_LE(asked.targetHeight, 41);
    EXPECT_EQ(at(30, 20), QColor(Qt::blue));
}

TEST_F(PlusPictures, ASmallPictureIsDecodedWhole)
{
    // Drawn at a fifth of its size and still not reduced: how large the picture is decides, not
    // how far it is scaled down.
    play({emfPlusImageObject(0, png(50, 50, Qt::blue), 50, 50), drawWhole(0, 50, 50, 0, 0, 10)});
    ASSERT_EQ(decodes().size(), 1u);
    EXPECT_FALSE(decodes().front().reduced());
}

TEST_F(PlusPictures, DecodingIsCharged)
{
    constexpr int kWidth = 400, kHeight = 300;
    play({emfPlusImageObject(0, png(kWidth, kHeight, Qt::blue), kWidth, kHeight), drawWhole(0, kWidth, kHeight, 0, 0, 50)});
    // A lower bound, as playing the records may cost work besides the decoding.
    EXPECT_GE(budget_.used(), std::uint64_t(kWidth) * kHeight / kDecodedPixelsPerWork);

    // With less left than the decoding costs, nothing is decoded.
    Budget nearlySpent;
    // Leaves about half of what decoding the 120000 pixels costs. The picture must be skipped
    // before the decoder is called, while play() still expects Status::Ok.
    nearlySpent.spend(kMaxWork - std::uint64_t(kWidth) * kHeight / kDecodedPixelsPerWork / 2);
    budget_ = nearlySpent;
    decodes().clear();
    play({emfPlusImageObject(0, png(kWidth, kHeight, Qt::blue), kWidth, kHeight), drawWhole(0, kWidth, kHeight, 0, 0, 50)});
    EXPECT_TRUE(decodes().empty());
    EXPECT_EQ(at(25, 25).alpha(), 0);
}

TEST_F(PlusPictures, ATextureIsDecodedWhenItFills)
{
    // A texture brush in slot 1 holding a 4 x 4 picture.
    RecordData brush;
    brush.u32(testing_support::kPlusGraphicsVersion).u32(U_BT_TextureFill).u32(0).u32(0);
    const std::vector<std::uint8_t> object = emfPlusImageObject(0, png(4, 4, Qt::green), 4, 4);
    // An EMF+ record starts with type, flags, size and data size: 2 + 2 + 4 + 4 bytes. They are
    // cut off because inside a brush the image stands as bare object data, not as a record.
    constexpr std::size_t kRecordHeader = 12;
    brush.append(std::vector<std::uint8_t>(object.begin() + kRecordHeader, object.end()));
    const std::vector<std::uint8_t> brushObject =
        emfPlusRecord(U_PMR_OBJECT | U_PMR_RECFLAG, std::uint16_t(U_OT_Brush << 8 | 1), brush.bytes());
    play({brushObject});
    EXPECT_TRUE(decodes().empty());
    // The first 1 names the brush by its slot, as the flags do not mark it as a colour, and the
    // second is the number of rectangles.
    play({brushObject, emfPlusRecord(U_PMR_FILLRECTS | U_PMR_RECFLAG, 0, RecordData().u32(1).u32(1).rect(0, 0, 50, 50).bytes())});
    EXPECT_EQ(decodes().size(), 1u);
    EXPECT_EQ(at(25, 25), QColor(Qt::green));
}

}  // namespace
