#pragma once

// File-name operations on path texts (UTF-8). Pure functions: nothing touches
// the file system. Windows style knows the backslash and the drive colon;
// POSIX style knows only the slash. The program uses the native style.

#include <string>
#include <string_view>

namespace conversion {

enum class PathStyle { Posix, Windows };

#ifdef _WIN32
inline constexpr PathStyle kNativeStyle = PathStyle::Windows;
#else
inline constexpr PathStyle kNativeStyle = PathStyle::Posix;
#endif

char pathDelimiter(PathStyle style = kNativeStyle);

// Everything up to and including the last delimiter (or drive colon).
std::string folderPart(std::string_view path, PathStyle style = kNativeStyle);
// The folder part without its final delimiter, unless that delimiter is the
// first character or follows a delimiter or drive colon (a root keeps it).
std::string folderWithoutDelimiter(std::string_view path, PathStyle style = kNativeStyle);
// Everything after the last delimiter (or drive colon).
std::string namePart(std::string_view path, PathStyle style = kNativeStyle);
// The text with one delimiter appended unless it already ends in one.
std::string withTrailingDelimiter(std::string_view path, PathStyle style = kNativeStyle);
// The extension (from the last "." after the last delimiter or drive colon)
// replaced by `extension`, or `extension` appended when the name has no ".".
std::string extensionReplaced(std::string_view path, std::string_view extension, PathStyle style = kNativeStyle);

}  // namespace conversion
