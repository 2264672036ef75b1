// Every encoder in the codec table against a disk that fills up: whatever
// the point where the room runs out (before the first byte, inside the
// header, between the buffered flushes, a few bytes before the end), the
// encoder answers DiskFull and stops, with its threads, instead of reporting
// a whole file. With exactly the room the file needs it writes the same
// bytes as into memory, so the failures come from the missing room alone.

#include "imaging/CodecTable.h"
#include "tests/support/Fixtures.h"
#include "tests/support/Sinks.h"

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using imaging::CodecInfo;
using imaging::Picture;
using imaging::PixelFormat;
using imaging::Status;
using testing_support::FullDiskSink;
using testing_support::Pattern;

struct PictureCase {
    const char* name;
    int width;
    int height;
    Pattern pattern;
};

// Noise does not compress, so every format writes many buffers' worth; the
// gradient lets the compressing formats end early; the large picture keeps
// several compressed segments in flight when the room runs out.
const PictureCase kPictures[] = {
    {"Noise300x200", 300, 200, Pattern::Noise},
    {"Gradient300x200", 300, 200, Pattern::Gradient},
    {"Noise1500x1000", 1500, 1000, Pattern::Noise},
};

struct EncoderCase {
    const CodecInfo* codec;
    const PictureCase* picture;
};

void PrintTo(const EncoderCase& c, std::ostream* os) { *os << c.codec->formatDescription << " " << c.picture->name; }

std::vector<EncoderCase> encoderCases()
{
    std::vector<EncoderCase> cases;
    for (const CodecInfo& codec : imaging::codecTable())
        if (codec.encode)
            for (const PictureCase& picture : kPictures)
                cases.push_back({&codec, &picture});
    return cases;
}

// Where the room runs out: fixed points inside and just past the headers,
// shares of the whole file, and the last bytes (TIFF writes its directory
// last, PNG its end chunk).
std::set<std::uint64_t> capacities(std::uint64_t full)
{
    std::set<std::uint64_t> points = {0, 10, 20, 60, 100, 2000, 5000, 300000, 3000000};
    for (const std::uint64_t share : {20u, 3u, 2u})
        points.insert(full / share);
    points.insert(full * 2 / 3);
    points.insert(full - 10);
    points.insert(full - 1);
    std::erase_if(points, [full](std::uint64_t p) { return p >= full; });
    return points;
}

class EveryEncoder : public ::testing::TestWithParam<EncoderCase> {};

TEST_P(EveryEncoder, ReportsAFullDisk)
{
    const CodecInfo& codec = *GetParam().codec;
    const PictureCase& shape = *GetParam().picture;
    const Picture picture = testing_support::makePicture(shape.width, shape.height, PixelFormat::Rgb24, shape.pattern);
    const std::vector<std::uint8_t> whole = testing_support::encodedWith(codec.encode, picture);
    ASSERT_GT(whole.size(), 100u);

    for (const std::uint64_t capacity : capacities(whole.size())) {
        FullDiskSink sink(capacity);
        EXPECT_EQ(codec.encode(picture, sink), Status::DiskFull) << "room for " << capacity << " of " << whole.size();
        EXPECT_EQ(sink.status(), Status::DiskFull);
    }

    FullDiskSink exact(whole.size());
    ASSERT_EQ(codec.encode(picture, exact), Status::Ok);
    EXPECT_TRUE(exact.bytes() == whole) << "the bytes differ from the encoding into memory";
}

INSTANTIATE_TEST_SUITE_P(Codecs, EveryEncoder, ::testing::ValuesIn(encoderCases()),
                         [](const ::testing::TestParamInfo<EncoderCase>& instance) {
                             return std::string(instance.param.codec->formatDescription) + "_" +
                                    instance.param.picture->name;
                         });

}  // namespace
