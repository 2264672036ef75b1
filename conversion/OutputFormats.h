#pragma once

#include <array>
#include <string>
#include <string_view>

#include "conversion/FileNames.h"

namespace conversion {

// One row of what a conversion writes, in the order it writes them and the
// preview draws them.
struct OutputFormat {
    std::string_view mimeType;
    std::string_view extension;
};

inline constexpr std::array<OutputFormat, 5> kOutputFormats = {{
    {"image/bmp", ".bmp"},
    {"image/jpeg", ".jpg"},
    {"image/gif", ".gif"},
    {"image/png", ".png"},
    {"image/tiff", ".tif"},
}};

// The save folder (with its trailing delimiter), then the picked file's name
// part with the row's extension in place of its own.
std::string outputPath(std::string_view saveFolder, std::string_view imagePath, const OutputFormat& row,
                       PathStyle style = kNativeStyle);

}  // namespace conversion
