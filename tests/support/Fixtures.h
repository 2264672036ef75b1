#pragma once

#include "imaging/Codec.h"
#include "imaging/Pixels.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testing_support {

// A fresh folder under the system temporary folder, removed with everything
// in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Kinds of generated content, chosen to stress different encoder paths.
enum class Pattern {
    Gradient,  // smooth ramps in every channel (alpha too, when present)
    Noise,     // deterministic pseudo-random bytes: incompressible, exposes off-by-ones
    Solid,     // one colour
    FewColors, // at most 16 distinct colours: a palette fits exactly
};

imaging::Picture makePicture(int width, int height, imaging::PixelFormat format, Pattern pattern,
                             std::uint32_t seed = 1);
imaging::Picture solidPicture(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                              std::uint8_t a = 255);

// The same pixels after widening both to Rgba32; reports the first difference.
::testing::AssertionResult samePixels(const imaging::Picture& expected, const imaging::Picture& actual);
// Peak signal-to-noise ratio over RGB (alpha compared separately: returns
// the smaller of the two), in dB; +inf when identical.
double psnr(const imaging::Picture& a, const imaging::Picture& b);

std::vector<std::uint8_t> readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

// Folder of ../shared/corpus/<kind>, or empty when the corpus is absent.
std::filesystem::path corpusFolder(const std::string& kind);
std::vector<std::filesystem::path> corpusFiles(const std::string& kind);

}  // namespace testing_support
