/*
 * Builds each row's target path: out/ and in/cat.jpg with the PNG row give out/cat.png.
 */
#include "conversion/OutputFormats.h"

namespace conversion {

std::string outputPath(std::string_view saveFolder, std::string_view imagePath, const OutputFormat& row,
                       PathStyle style)
{
    std::string base(saveFolder);
    base += namePart(imagePath, style);
    return extensionReplaced(base, row.extension, style);
}

}  // namespace conversion
