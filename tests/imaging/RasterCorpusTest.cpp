// Public decoder test files nobody here made: each must be recognised by the
// codec its name says, by content alone, and decode or fail cleanly at full
// and at preview size.

#include "imaging/Flat.h"
#include "imaging/CodecTable.h"
#include "tests/support/Fixtures.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

namespace {

using imaging::DecodeRequest;
using imaging::Picture;
using imaging::Status;

struct Family {
    const char* prefix;  // corpus file names start with the format's folder
    const char* mimeType;
};

constexpr Family kFamilies[] = {
    {"bmp_", "image/bmp"}, {"gif_", "image/gif"},  {"ico_", "image/x-icon"},
    {"jpg_", "image/jpeg"}, {"png_", "image/png"}, {"tiff_", "image/tiff"},
};

const Family* familyOf(const std::string& name)
{
    for (const Family& family : kFamilies)
        if (name.rfind(family.prefix, 0) == 0)
            return &family;
    return nullptr;
}

std::vector<std::filesystem::path> rasterFiles()
{
    auto files = testing_support::corpusFiles("raster");
    // Parameterised suites must not be empty; the test skips on this one.
    if (files.empty())
        files.emplace_back();
    return files;
}

class RasterCorpus : public ::testing::TestWithParam<std::filesystem::path> {};

TEST_P(RasterCorpus, IsRecognisedByContentAndDecodesOrFailsCleanly)
{
    const std::filesystem::path& path = GetParam();
    if (path.empty())
        GTEST_SKIP() << "corpus absent";
    const Family* family = familyOf(path.filename().string());
    if (!family)
        GTEST_SKIP() << "not a raster format we name";
    const auto bytes = testing_support::readFile(path);

    const imaging::CodecInfo* codec = imaging::findDecoder(bytes);
    ASSERT_NE(codec, nullptr);
    EXPECT_STREQ(codec->mimeType, family->mimeType);

    Picture full;
    const Status s = imaging::decodeBytes(bytes, {}, full);
    EXPECT_EQ(s == Status::Ok, !full.empty()) << imaging::statusText(s);
    Picture preview;
    const DecodeRequest cell{20, 20};
    const Status r = imaging::decodeBytes(bytes, cell, preview);
    EXPECT_EQ(r == Status::Ok, !preview.empty()) << imaging::statusText(r);
    if (s != Status::Ok)
        return;
    // A file that decodes whole must also give a preview, and a preview never
    // smaller than the cell unless the picture itself is.
    ASSERT_EQ(r, Status::Ok) << imaging::statusText(r);
    EXPECT_GE(preview.width(), std::min(cell.targetWidth, full.width()));
    EXPECT_GE(preview.height(), std::min(cell.targetHeight, full.height()));
    EXPECT_LE(preview.width(), full.width());
    EXPECT_LE(preview.height(), full.height());
}

INSTANTIATE_TEST_SUITE_P(Files, RasterCorpus, ::testing::ValuesIn(rasterFiles()),
                         [](const ::testing::TestParamInfo<std::filesystem::path>& instance) {
                             std::string name = instance.param.empty() ? "none" : instance.param.stem().string();
                             std::replace_if(name.begin(), name.end(),
                                             [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
                             return name + "_" + std::to_string(instance.index);
                         });

}  // namespace
