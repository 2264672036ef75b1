// The flat operations and the objects over them: the encoder list, the
// lookup by MIME type, the statuses objects record, and the argument checks
// every operation makes. Pictures on disk are written by Qt.

#include "imaging/Flat.h"
#include "imaging/Objects.h"
#include "imaging/CodecTable.h"
#include "tests/support/Fixtures.h"

#include <QColor>
#include <QImage>
#include <QString>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using imaging::Guid;
using imaging::ImageCodecInfo;
using imaging::Status;
using testing_support::TempDir;

// The block comes from std::malloc, so it has to go back through std::free; the default deleter of
// unique_ptr would call delete on it.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// The encoder list fetched the way the lookup fetches it.
struct EncoderList {
    std::uint32_t count = 0;
    // Bytes for the whole block, not just the records: the texts the records point to lie in it as
    // well.
    std::uint32_t size = 0;
    std::unique_ptr<ImageCodecInfo, FreeDeleter> block;
    // Goes through get() because unique_ptr to a single object has no index operator. There is no
    // range check, so i must stay below count.
    const ImageCodecInfo& operator[](std::size_t i) const { return block.get()[i]; }
};

// Asks for count and size first, allocates exactly that many bytes, then passes the same two
// numbers back with the block. The checks are EXPECT because ASSERT needs a function returning
// void, so callers check the count themselves.
EncoderList fetchEncoders()
{
    EncoderList list;
    EXPECT_EQ(imaging::GdipGetImageEncodersSize(&list.count, &list.size), Status::Ok);
    // Raw bytes rather than an array of count records, since such an array would leave no room for
    // the texts behind them.
    list.block.reset(static_cast<ImageCodecInfo*>(std::malloc(list.size)));
    EXPECT_EQ(imaging::GdipGetImageEncoders(list.count, list.size, list.block.get()), Status::Ok);
    return list;
}

// A class identifier no encoder has, to see whether a lookup touched it.
constexpr Guid kSentinel{0xdeadbeef, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

// A failed ASSERT leaves only this function. When SetUp is the caller it carries on, but
// GoogleTest then skips the test body because a fatal failure was recorded.
void writePng(const fs::path& file, const QImage& image)
{
    ASSERT_TRUE(image.save(QString::fromStdString(file.string()), "PNG")) << file;
}

// Red on the left, blue on the right. Width and height differ, so swapped sizes show up, and the
// two colours reveal a mirrored or cropped drawing.
QImage twoColours()
{
    QImage image(2, 1, QImage::Format_RGB888);
    image.setPixelColor(0, 0, QColor(255, 0, 0));
    image.setPixelColor(1, 0, QColor(0, 0, 255));
    return image;
}

TEST(EncoderList, HoldsTheFiveOutputFormats)
{
    const EncoderList list = fetchEncoders();
    ASSERT_EQ(list.count, 5u);
    // A multiset keeps duplicates: a type listed twice would make the comparison below fail, where
    // a set would hide it.
    std::multiset<std::string> mimeTypes;
    for (std::uint32_t i = 0; i < list.count; ++i) {
        mimeTypes.insert(list[i].mimeType);
        EXPECT_TRUE(list[i].flags & imaging::kCodecEncoder) << i;
        // Compares each record with the ones before it, so every pair is met once: ten comparisons
        // for five records.
        for (std::uint32_t j = 0; j < i; ++j)
            EXPECT_FALSE(list[i].clsid == list[j].clsid) << "records " << j << " and " << i << " share a clsid";
    }
    EXPECT_EQ(mimeTypes,
              (std::multiset<std::string>{"image/bmp", "image/jpeg", "image/gif", "image/png", "image/tiff"}));
}

TEST(EncoderList, IsOneBlockTheCallerFrees)
{
    const EncoderList list = fetchEncoders();
    ASSERT_GE(list.size, list.count * sizeof(ImageCodecInfo));
    const char* begin = reinterpret_cast<const char*>(list.block.get());
    const char* end = begin + list.size;
    // True when the text starts within the block and its terminator is there too. The memchr
    // search is bounded by the bytes left up to end, so a text without a terminator is not
    // followed past the block.
    auto inside = [&](const char* text) {
        return text && text >= begin && text < end && std::memchr(text, '\0', std::size_t(end - text));
    };
    for (std::uint32_t i = 0; i < list.count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(inside(list[i].codecName));
        EXPECT_TRUE(inside(list[i].formatDescription));
        EXPECT_TRUE(inside(list[i].filenameExtension));
        EXPECT_TRUE(inside(list[i].mimeType));
        EXPECT_GT(std::strlen(list[i].filenameExtension), 0u);
    }
}

TEST(EncoderList, RefusesAWrongCountOrASmallBufferWithoutWriting)
{
    std::uint32_t count = 0, size = 0;
    ASSERT_EQ(imaging::GdipGetImageEncodersSize(&count, &size), Status::Ok);
    // Filling with a known byte makes a stray write visible: after the refused calls all size
    // bytes must still be 0xab.
    std::vector<std::uint8_t> buffer(size, 0xab);
    auto* records = reinterpret_cast<ImageCodecInfo*>(buffer.data());
    // The count has to match exactly. One too few is refused as well, although the buffer would be
    // large enough for it.
    EXPECT_EQ(imaging::GdipGetImageEncoders(count - 1, size, records), Status::InvalidParameter);
    EXPECT_EQ(imaging::GdipGetImageEncoders(count + 1, size, records), Status::InvalidParameter);
    EXPECT_EQ(imaging::GdipGetImageEncoders(count, size - 1, records), Status::InvalidParameter);
    EXPECT_EQ(imaging::GdipGetImageEncoders(count, size, nullptr), Status::InvalidParameter);
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xab), std::ptrdiff_t(size));
    EXPECT_EQ(imaging::GdipGetImageEncodersSize(nullptr, &size), Status::InvalidParameter);
    EXPECT_EQ(imaging::GdipGetImageEncodersSize(&count, nullptr), Status::InvalidParameter);
}

// The text is a string_view so that a case can carry its own length, including a zero byte in the
// middle or at the end.
struct LookupCase {
    const char* label;
    std::string_view mime;
    bool found;
};

// Lets GoogleTest print the label of a failing case instead of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const LookupCase& c) { return out << c.label; }

using namespace std::string_view_literals;

// EmbeddedNul needs the sv suffix: it keeps all ten characters, while a plain literal would be
// measured up to the zero byte, giving the nine of "image/png", which is found. Prefix and Longer
// catch a comparison that stops at the shorter of the two texts.
const LookupCase kLookups[] = {
    {"Bmp", "image/bmp", true},
    {"Jpeg", "image/jpeg", true},
    {"Gif", "image/gif", true},
    {"Png", "image/png", true},
    {"Tiff", "image/tiff", true},
    {"UpperCase", "IMAGE/PNG", false},
    {"MixedCase", "Image/Png", false},
    {"TrailingSpace", "image/png ", false},
    {"LeadingSpace", " image/png", false},
    {"Prefix", "image/pn", false},
    {"Longer", "image/pngx", false},
    {"EmbeddedNul", "image/png\0"sv, false},
    {"Empty", "", false},
    {"CommonMisspelling", "image/jpg", false},
    {"DecoderOnlyFormat", "image/x-icon", false},
    {"MetafileDecoderOnly", "image/x-emf", false},
};

class EncoderLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(EncoderLookup, MatchesTheWholeTextExactly)
{
    const LookupCase& c = GetParam();
    const EncoderList list = fetchEncoders();
    // Starts from a value no encoder has, so a failed lookup that writes anything here is noticed.
    Guid clsid = kSentinel;

    const int index = imaging::FindEncoderByMimeType(c.mime, clsid);

    if (!c.found) {
        EXPECT_EQ(index, -1);
        EXPECT_EQ(clsid, kSentinel) << "clsid must stay untouched";
        return;
    }
    ASSERT_GE(index, 0);
    // The index is used on the fetched list next, and that access is unchecked, so a wrong one
    // must end the test here.
    ASSERT_LT(std::uint32_t(index), list.count);
    EXPECT_EQ(list[std::size_t(index)].mimeType, c.mime);
    // The index and the identifier are two answers to one question; both must name the same record
    // of the list.
    EXPECT_EQ(clsid, list[std::size_t(index)].clsid);
    EXPECT_NE(imaging::findEncoder(clsid), nullptr);
}

// The labels become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(MimeTypes, EncoderLookup, ::testing::ValuesIn(kLookups),
                         [](const auto& instance) { return std::string(instance.param.label); });

TEST(Startup, RefusesBadArgumentsAndNests)
{
    imaging::StartupToken token = 0;
    EXPECT_EQ(imaging::GdiplusStartup(nullptr), Status::InvalidParameter);
    imaging::StartupInput version2;
    version2.version = 2;
    EXPECT_EQ(imaging::GdiplusStartup(&token, version2), Status::InvalidParameter);

    // A second start-up beside the test program's own, shut down again, must
    // leave the first one working.
    ASSERT_EQ(imaging::GdiplusStartup(&token), Status::Ok);
    EXPECT_NE(token, 0u);
    imaging::GdiplusShutdown(token);
    std::uint32_t count = 0, size = 0;
    EXPECT_EQ(imaging::GdipGetImageEncodersSize(&count, &size), Status::Ok);
    EXPECT_EQ(count, 5u);
}

class Objects : public ::testing::Test {
protected:
    TempDir temp;
    // Built from temp, so it must stay declared after it: members are initialised in declaration
    // order.
    fs::path picture = temp / "two.png";
    // Filled in by SetUp through the lookup. GoogleTest builds a new fixture for each test, so no
    // test sees another's directory or files.
    Guid png = kSentinel;

    void SetUp() override
    {
        writePng(picture, twoColours());
        ASSERT_GE(imaging::FindEncoderByMimeType("image/png", png), 0);
    }
};

TEST_F(Objects, FailedLoadGivesAnEmptyObjectWithItsStatus)
{
    testing_support::writeFile(temp / "text.png", {'h', 'e', 'l', 'l', 'o'});
    struct Case {
        fs::path file;
        Status expected;
    };
    const Case cases[] = {
        {temp / "missing.png", Status::FileNotFound},
        {temp / "text.png", Status::UnknownImageFormat},
    };
    // Bitmap and Image must agree on both failures. An Image also reports text that is no picture
    // on construction, without waiting for a size to be asked.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.string());
        imaging::Bitmap bitmap(c.file);
        EXPECT_TRUE(bitmap.empty());
        EXPECT_EQ(bitmap.lastStatus(), c.expected);
        imaging::Image image(c.file);
        EXPECT_TRUE(image.empty());
        EXPECT_EQ(image.lastStatus(), c.expected);

        // Saving an empty object is itself a failure, so EmptyObject replaces the status left by
        // the load, and no output file appears.
        EXPECT_EQ(bitmap.save(temp / "out.png", png), Status::EmptyObject);
        EXPECT_EQ(bitmap.lastStatus(), Status::EmptyObject);
        EXPECT_FALSE(fs::exists(temp / "out.png"));
    }
}

TEST_F(Objects, RecordTheCreatingStatusThenOnlyFailures)
{
    imaging::Bitmap bitmap(picture);
    ASSERT_FALSE(bitmap.empty());
    EXPECT_EQ(bitmap.lastStatus(), Status::Ok);

    // The directory does not exist, so the save fails while the bitmap itself stays usable for the
    // next one.
    EXPECT_EQ(bitmap.save(temp / "missing" / "a.png", png), Status::FileNotFound);
    EXPECT_EQ(bitmap.lastStatus(), Status::FileNotFound);

    EXPECT_EQ(bitmap.save(temp / "a.png", png), Status::Ok);
    EXPECT_EQ(bitmap.lastStatus(), Status::FileNotFound) << "a success must not erase the last failure";

    EXPECT_EQ(bitmap.save(temp / "b.png", kSentinel), Status::EncoderNotFound);
    EXPECT_EQ(bitmap.lastStatus(), Status::EncoderNotFound);
    EXPECT_FALSE(fs::exists(temp / "b.png"));
}

TEST_F(Objects, MoveHandsOverTheHandleAndItsStatus)
{
    imaging::Bitmap first(picture);
    // Fails on purpose: the object now holds a picture together with a status other than Ok, and
    // the move has to carry both.
    first.save(temp / "missing" / "a.png", png);
    imaging::Bitmap second(std::move(first));
    // Reading the moved-from object is intended here; being empty afterwards is part of what the
    // move promises.
    EXPECT_TRUE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second.lastStatus(), Status::FileNotFound);
    EXPECT_EQ(second.save(temp / "a.png", png), Status::Ok);
}

TEST_F(Objects, LazyImageKeepsWhatItReadAndReportsItsSize)
{
    imaging::Image image(picture);
    ASSERT_FALSE(image.empty());
    // Nothing keeps the file open or reads it again: the file may change.
    testing_support::writeFile(picture, {'x'});
    // The sizes are asked for only after the file was overwritten with a single byte, so 2 by 1
    // can only come from what the constructor read.
    std::uint32_t width = 0, height = 0;
    EXPECT_EQ(imaging::GdipGetImageWidth(image.handle(), &width), Status::Ok);
    EXPECT_EQ(imaging::GdipGetImageHeight(image.handle(), &height), Status::Ok);
    EXPECT_EQ(width, 2u);
    EXPECT_EQ(height, 1u);
}

TEST_F(Objects, ReportTheirSizeAndRecordWhenThereIsNone)
{
    // A PNG signature, so the file is recognised, and then nothing a decoder
    // can read: a lazily loaded image fails only when asked for its size.
    const fs::path damaged = temp / "damaged.png";
    // Eight signature bytes, a chunk length of 13, then two of the four letters of the chunk type.
    // The signature gets the file past recognition, so the result is TruncatedData and not
    // UnknownImageFormat.
    testing_support::writeFile(damaged, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H'});
    struct Case {
        const char* name;
        // A factory, so each object is created inside the loop, under its own trace, and a Bitmap
        // can be handled as an Image.
        std::function<std::unique_ptr<imaging::Image>()> make;
        std::uint32_t width, height;
        Status status;  // after asking
    };
    const Case cases[] = {
        {"decoded bitmap", [&] { return std::make_unique<imaging::Bitmap>(picture); }, 2, 1, Status::Ok},
        {"lazily loaded image", [&] { return std::make_unique<imaging::Image>(picture); }, 2, 1, Status::Ok},
        {"damaged lazily loaded image", [&] { return std::make_unique<imaging::Image>(damaged); }, 0, 0,
         Status::TruncatedData},
        {"empty image", [] { return std::make_unique<imaging::Image>(); }, 0, 0, Status::EmptyObject},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<imaging::Image> image = c.make();
        // The size must be asked for before the status is read: for the damaged file it is this
        // request that decodes and records the failure. A size that cannot be had comes back as 0.
        EXPECT_EQ(image->width(), c.width);
        EXPECT_EQ(image->height(), c.height);
        EXPECT_EQ(image->lastStatus(), c.status);
    }
}

TEST_F(Objects, GraphicsDrawsTheWholePictureStretchedIntoTheRectangle)
{
    QImage canvas(30, 20, QImage::Format_RGB32);
    canvas.fill(Qt::white);
    {
        // The inner scope ends the drawing objects before the pixels are read, while the canvas
        // they draw on outlives them.
        imaging::Image image(picture);
        imaging::Graphics graphics(&canvas);
        EXPECT_EQ(graphics.lastStatus(), Status::Ok);
        EXPECT_EQ(graphics.drawImage(image, 5, 5, 20, 10), Status::Ok);
    }
    // The rectangle covers x from 5 to 24 and y from 5 to 14, so this point and the next lie
    // outside it and must stay white.
    EXPECT_EQ(canvas.pixelColor(2, 2), QColor(Qt::white));
    EXPECT_EQ(canvas.pixelColor(27, 17), QColor(Qt::white));
    // Each source pixel is stretched over ten columns, red from 5 to 14 and blue from 15 to 24.
    // The samples sit near the outer edges, and the loose bounds of 200 and 60 leave room for
    // blending between the two.
    const QColor left = canvas.pixelColor(7, 10);
    const QColor right = canvas.pixelColor(22, 10);
    EXPECT_GT(left.red(), 200);
    EXPECT_LT(left.blue(), 60);
    EXPECT_GT(right.blue(), 200);
    EXPECT_LT(right.red(), 60);
}

TEST_F(Objects, GraphicsRecordsOnlyFailures)
{
    QImage canvas(10, 10, QImage::Format_RGB32);
    imaging::Image empty(temp / "missing.png");
    imaging::Image image(picture);
    imaging::Graphics graphics(&canvas);

    EXPECT_EQ(graphics.drawImage(empty, 0, 0, 5, 5), Status::EmptyObject);
    EXPECT_EQ(graphics.lastStatus(), Status::EmptyObject);
    EXPECT_EQ(graphics.drawImage(image, 0, 0, 5, 5), Status::Ok);
    // The successful drawing just before must not clear the earlier failure.
    EXPECT_EQ(graphics.lastStatus(), Status::EmptyObject);
    // A rectangle of zero width is refused, not treated as an empty drawing that succeeds.
    EXPECT_EQ(graphics.drawImage(image, 0, 0, 0, 5), Status::InvalidParameter);
    EXPECT_EQ(graphics.lastStatus(), Status::InvalidParameter);

    // Without a canvas the object still exists, but it carries the failure from its creation and
    // refuses each drawing with the same status.
    imaging::Graphics nowhere(nullptr);
    EXPECT_EQ(nowhere.lastStatus(), Status::InvalidParameter);
    EXPECT_EQ(nowhere.drawImage(image, 0, 0, 5, 5), Status::InvalidParameter);
}

TEST_F(Objects, FlatOperationsRefuseMissingArguments)
{
    imaging::GpImage* out = reinterpret_cast<imaging::GpImage*>(&png);  // any non-null value
    EXPECT_EQ(imaging::GdipCreateBitmapFromFile(temp / "missing.png", &out), Status::FileNotFound);
    EXPECT_EQ(out, nullptr) << "a failed load hands back no object";
    // Set again because the call before has cleared it; otherwise the null check below would prove
    // nothing.
    out = reinterpret_cast<imaging::GpImage*>(&png);
    EXPECT_EQ(imaging::GdipLoadImageFromFile(temp / "missing.png", &out), Status::FileNotFound);
    EXPECT_EQ(out, nullptr);
    // The picture exists and loads, so the missing output pointer is the only possible reason for
    // the refusal.
    EXPECT_EQ(imaging::GdipCreateBitmapFromFile(picture, nullptr), Status::InvalidParameter);
    EXPECT_EQ(imaging::GdipLoadImageFromFile(picture, nullptr), Status::InvalidParameter);

    imaging::Bitmap bitmap(picture);
    ASSERT_FALSE(bitmap.empty());
    EXPECT_EQ(imaging::GdipSaveImageToFile(nullptr, temp / "a.png", png), Status::InvalidParameter);
    // An empty path counts as a missing argument and gives InvalidParameter, not FileNotFound.
    EXPECT_EQ(imaging::GdipSaveImageToFile(bitmap.handle(), {}, png), Status::InvalidParameter);
    std::uint32_t width = 0;
    EXPECT_EQ(imaging::GdipGetImageWidth(nullptr, &width), Status::InvalidParameter);
    EXPECT_EQ(imaging::GdipGetImageWidth(bitmap.handle(), nullptr), Status::InvalidParameter);
    EXPECT_EQ(imaging::GdipDrawImageRectI(nullptr, bitmap.handle(), 0, 0, 1, 1), Status::InvalidParameter);
    EXPECT_EQ(imaging::GdipCreateFromHDC(nullptr, nullptr), Status::InvalidParameter);
    EXPECT_EQ(imaging::GdipDisposeImage(nullptr), Status::InvalidParameter);
    EXPECT_EQ(imaging::GdipDeleteGraphics(nullptr), Status::InvalidParameter);
}

TEST_F(Objects, DecoderOnlyClassIdentifiersCannotSave)
{
    imaging::Bitmap bitmap(picture);
    ASSERT_FALSE(bitmap.empty());
    int decoderOnly = 0;
    for (const imaging::CodecInfo& codec : imaging::codecTable()) {
        // An entry without an encode function can only be read, and only those are of interest
        // here.
        if (codec.encode)
            continue;
        ++decoderOnly;
        // Unlike an unknown identifier, this one is in the table, so the save must look for an
        // encoder and not just for a match.
        EXPECT_EQ(bitmap.save(temp / "a.out", codec.clsid), Status::EncoderNotFound) << codec.codecName;
    }
    // Without this the test would pass on a table where every codec can encode, having checked
    // nothing.
    EXPECT_GT(decoderOnly, 0);
    EXPECT_FALSE(fs::exists(temp / "a.out"));
}

}  // namespace
