// The codec table's guard: every call from the table into a codec passes
// it, so whatever a codec throws comes back as a status and a sniff that
// throws reads as "not mine".

#include "imaging/CodecTable.h"
#include "imaging/core/Sinks.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <cctype>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using imaging::Bytes;
using imaging::CodecCall;
using imaging::DecodeRequest;
using imaging::Picture;
using imaging::PixelFormat;
using imaging::Status;

// What a codec's code may throw, and what the table must make of it.
enum class Throws { Nothing, BadAlloc, LengthError, RuntimeError, NonException };

void act(Throws what)
{
    switch (what) {
    case Throws::Nothing: return;
    case Throws::BadAlloc: throw std::bad_alloc();
    case Throws::LengthError: {
        std::vector<int> v;
        v.reserve(std::numeric_limits<std::size_t>::max());  // throws length_error
        return;
    }
    case Throws::RuntimeError: throw std::runtime_error("codec fault");
    case Throws::NonException: throw 42;
    }
}

Throws g_throws = Throws::Nothing;

bool sniff(Bytes) { return act(g_throws), true; }
Status decode(Bytes, const DecodeRequest&, Picture& out)
{
    act(g_throws);
    return imaging::PixelBuffer::allocate(1, 1, PixelFormat::Gray8, out.pixels);
}
Status encode(const imaging::EncodeSource&, imaging::ByteSink&) { return act(g_throws), Status::Ok; }
Status draw(Bytes, QPainter&, const QRectF&) { return act(g_throws), Status::Ok; }

struct Case {
    const char* name;
    Throws throws;
    Status status;
};

const Case kCases[] = {
    {"nothing", Throws::Nothing, Status::Ok},
    {"bad_alloc", Throws::BadAlloc, Status::OutOfMemory},
    {"length_error", Throws::LengthError, Status::OutOfMemory},
    {"runtime_error", Throws::RuntimeError, Status::GenericError},
    {"a non-exception", Throws::NonException, Status::GenericError},
};

class CodecGuard : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override { g_throws = GetParam().throws; }
    void TearDown() override { g_throws = Throws::Nothing; }
};

TEST_P(CodecGuard, TurnsWhatACodecThrowsIntoAStatus)
{
    const Case& c = GetParam();
    const std::uint8_t byte = 0;
    const Bytes data(&byte, 1);

    EXPECT_EQ(CodecCall<imaging::SniffFn>(sniff)(data), c.status == Status::Ok);

    Picture picture;
    EXPECT_EQ(CodecCall<imaging::DecodeFn>(decode)(data, {}, picture), c.status);
    EXPECT_EQ(picture.empty(), c.status != Status::Ok);

    imaging::MemorySink sink;
    EXPECT_EQ(CodecCall<imaging::EncodeFn>(encode)(picture, sink), c.status);

    QImage canvas(4, 4, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&canvas);
    EXPECT_EQ(CodecCall<imaging::DrawFn>(draw)(data, painter, QRectF(0, 0, 4, 4)), c.status);
}

INSTANTIATE_TEST_SUITE_P(Throws, CodecGuard, ::testing::ValuesIn(kCases), [](const auto& instance) {
    std::string name;
    for (const char* p = instance.param.name; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p)))
            name += *p;
    return name;
});

TEST(CodecGuard, AFunctionTheCodecLacksIsNotImplemented)
{
    const std::uint8_t byte = 0;
    const Bytes data(&byte, 1);
    const CodecCall<imaging::SniffFn> noSniff;
    const CodecCall<imaging::DecodeFn> noDecode;
    EXPECT_FALSE(noSniff);
    EXPECT_TRUE(noDecode == nullptr);
    EXPECT_FALSE(noSniff(data));
    Picture picture;
    EXPECT_EQ(noDecode(data, {}, picture), Status::NotImplemented);
}

// Every decoder-only row answers an encode with a status instead of
// calling through a null function.
TEST(CodecGuard, EncodingWithADecoderOnlyRowIsNotImplemented)
{
    Picture picture;
    ASSERT_EQ(imaging::PixelBuffer::allocate(2, 2, PixelFormat::Rgb24, picture.pixels), Status::Ok);
    int decoderOnly = 0;
    for (const imaging::CodecInfo& codec : imaging::codecTable()) {
        if (codec.encode)
            continue;
        ++decoderOnly;
        imaging::MemorySink sink;
        EXPECT_EQ(codec.encode(picture, sink), Status::NotImplemented) << codec.codecName;
        EXPECT_TRUE(sink.bytes().empty());
    }
    EXPECT_GT(decoderOnly, 0);
}

}  // namespace
