/*
 * Takes path texts apart and rebuilds them around one cut, found by searching from the right for
 * the last delimiter. folderPart and namePart share that cut, so the two joined give back the
 * whole path.
 */
#include "conversion/FileNames.h"

namespace conversion {

namespace {

bool isDelimiter(char c, PathStyle style)
{
    return style == PathStyle::Windows ? c == '\\' : c == '/';
}

bool isDelimiterOrDrive(char c, PathStyle style)
{
    return isDelimiter(c, style) || (style == PathStyle::Windows && c == ':');
}

// Length of the folder part: one past the last delimiter or drive colon.
std::size_t folderLength(std::string_view path, PathStyle style)
{
    // Counts one past the index so that the unsigned counter can stop at 0; in/cat.jpg gives 3.
    for (std::size_t i = path.size(); i > 0; --i)
        if (isDelimiterOrDrive(path[i - 1], style))
            return i;
    return 0;
}

}  // namespace

char pathDelimiter(PathStyle style) { return style == PathStyle::Windows ? '\\' : '/'; }

std::string folderPart(std::string_view path, PathStyle style)
{
    return std::string(path.substr(0, folderLength(path, style)));
}

std::string folderWithoutDelimiter(std::string_view path, PathStyle style)
{
    std::string folder = folderPart(path, style);
    const std::size_t n = folder.size();
    if (n > 1 && isDelimiter(folder[n - 1], style) && !isDelimiterOrDrive(folder[n - 2], style))
        folder.pop_back();
    return folder;
}

std::string namePart(std::string_view path, PathStyle style)
{
    return std::string(path.substr(folderLength(path, style)));
}

std::string withTrailingDelimiter(std::string_view path, PathStyle style)
{
    std::string result(path);
    if (result.empty() || !isDelimiter(result.back(), style))
        result.push_back(pathDelimiter(style));
    return result;
}

std::string extensionReplaced(std::string_view path, std::string_view extension, PathStyle style)
{
    const std::size_t nameStart = folderLength(path, style);
    const std::size_t dot = path.rfind('.');
    // A dot in the folder part doesn't count: a.b/c with .png becomes a.b/c.png, and x.tar.gz
    // loses only .gz.
    const std::size_t stem = (dot != std::string_view::npos && dot >= nameStart) ? dot : path.size();
    std::string result(path.substr(0, stem));
    result.append(extension);
    return result;
}

}  // namespace conversion
