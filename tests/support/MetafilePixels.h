#pragma once

// Pixel sampling for the metafile tests: renders are compared at a few
// points well inside or well outside what was drawn, so antialiased edges
// never decide a result.

#include "imaging/Flat.h"
#include "imaging/core/Pixels.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

namespace testing_support {

struct Rgba {
    int r = 0, g = 0, b = 0, a = 0;
    friend std::ostream& operator<<(std::ostream& os, const Rgba& c)
    {
        return os << "rgba(" << c.r << "," << c.g << "," << c.b << "," << c.a << ")";
    }
};

inline constexpr Rgba kClear{0, 0, 0, 0};
inline constexpr Rgba kRed{255, 0, 0, 255};
inline constexpr Rgba kGreen{0, 255, 0, 255};
inline constexpr Rgba kBlue{0, 0, 255, 255};
inline constexpr Rgba kBlack{0, 0, 0, 255};
inline constexpr Rgba kWhite{255, 255, 255, 255};
inline constexpr Rgba kYellow{255, 255, 0, 255};

inline Rgba pixelAt(const imaging::Picture& p, int x, int y)
{
    const std::uint8_t* row = p.pixels.row(y);
    switch (p.pixels.format()) {
    case imaging::PixelFormat::Gray8: return {row[x], row[x], row[x], 255};
    case imaging::PixelFormat::Rgb24: return {row[3 * x], row[3 * x + 1], row[3 * x + 2], 255};
    case imaging::PixelFormat::Rgba32: return {row[4 * x], row[4 * x + 1], row[4 * x + 2], row[4 * x + 3]};
    }
    return {};
}

// Transparent expectations compare alpha only; others every channel.
inline ::testing::AssertionResult looksLike(const imaging::Picture& p, int x, int y, Rgba want, int tolerance = 48)
{
    if (x < 0 || y < 0 || x >= p.width() || y >= p.height())
        return ::testing::AssertionFailure() << "(" << x << "," << y << ") is outside " << p.width() << "x" << p.height();
    const Rgba got = pixelAt(p, x, y);
    const bool ok = want.a == 0 ? got.a <= tolerance / 2
                                : std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
                                      std::abs(got.b - want.b) <= tolerance && std::abs(got.a - want.a) <= tolerance;
    if (ok)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "at (" << x << "," << y << ") got " << got << ", want " << want;
}

struct Sample {
    int x, y;
    Rgba want;
};

inline void expectSamples(const imaging::Picture& p, const std::vector<Sample>& samples, const std::string& what)
{
    for (const Sample& s : samples)
        EXPECT_TRUE(looksLike(p, s.x, s.y, s.want)) << what;
}

// Decodes through the codec table, at the given size.
inline imaging::Picture render(const std::vector<std::uint8_t>& bytes, int width, int height)
{
    imaging::Picture picture;
    const imaging::Status s = imaging::decodeBytes(imaging::Bytes(bytes.data(), bytes.size()), {width, height}, picture);
    EXPECT_EQ(s, imaging::Status::Ok) << imaging::statusText(s);
    return picture;
}

// Pixels in a rectangle that are not transparent (alpha above half).
inline int inkCount(const imaging::Picture& p, int left, int top, int right, int bottom)
{
    int n = 0;
    for (int y = std::max(0, top); y < std::min(p.height(), bottom); ++y)
        for (int x = std::max(0, left); x < std::min(p.width(), right); ++x)
            if (pixelAt(p, x, y).a > 127)
                ++n;
    return n;
}

}  // namespace testing_support
