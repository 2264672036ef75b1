// The five file-name operations and the output path rule, on the edge cases
// of both path styles: drive colons and roots, UNC roots, the POSIX root,
// names without or with several dots, dotted folders, empty text, and UTF-8
// names.

#include "conversion/FileNames.h"
#include "conversion/OutputFormats.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using conversion::PathStyle;

struct NameCase {
    const char* label;
    PathStyle style;
    const char* path;
    const char* folder;            // folder part
    const char* folderNoDelimiter; // folder without delimiter
    const char* name;              // name part
    const char* withDelimiter;     // with trailing delimiter
    const char* asBmp;             // extension replaced by ".bmp"
};

std::ostream& operator<<(std::ostream& out, const NameCase& c) { return out << c.label << ": " << c.path; }

constexpr PathStyle W = PathStyle::Windows;
constexpr PathStyle P = PathStyle::Posix;

// clang-format off
const NameCase kNameCases[] = {
    {"WinFullPath", W, "C:\\Pics\\cat.png",
        "C:\\Pics\\", "C:\\Pics", "cat.png", "C:\\Pics\\cat.png\\", "C:\\Pics\\cat.bmp"},
    {"WinFileInDriveRoot", W, "C:\\cat.png",
        "C:\\", "C:\\", "cat.png", "C:\\cat.png\\", "C:\\cat.bmp"},
    {"WinDriveRootKeepsDelimiter", W, "C:\\",
        "C:\\", "C:\\", "", "C:\\", "C:\\.bmp"},
    {"WinDriveRelative", W, "C:cat.png",
        "C:", "C:", "cat.png", "C:cat.png\\", "C:cat.bmp"},
    {"WinBareDriveGetsDelimiter", W, "C:",
        "C:", "C:", "", "C:\\", "C:.bmp"},
    {"WinFolderWithTrailingDelimiter", W, "C:\\App\\ChangedImages\\",
        "C:\\App\\ChangedImages\\", "C:\\App\\ChangedImages", "", "C:\\App\\ChangedImages\\",
        "C:\\App\\ChangedImages\\.bmp"},
    {"WinUncFile", W, "\\\\server\\share\\cat.png",
        "\\\\server\\share\\", "\\\\server\\share", "cat.png", "\\\\server\\share\\cat.png\\",
        "\\\\server\\share\\cat.bmp"},
    {"WinUncShareRoot", W, "\\\\server\\share\\",
        "\\\\server\\share\\", "\\\\server\\share", "", "\\\\server\\share\\", "\\\\server\\share\\.bmp"},
    {"WinDoubleDelimiterKept", W, "\\\\",
        "\\\\", "\\\\", "", "\\\\", "\\\\.bmp"},
    {"WinLeadingDelimiterKept", W, "\\cat.png",
        "\\", "\\", "cat.png", "\\cat.png\\", "\\cat.bmp"},
    {"WinNoExtension", W, "C:\\Pics\\photo",
        "C:\\Pics\\", "C:\\Pics", "photo", "C:\\Pics\\photo\\", "C:\\Pics\\photo.bmp"},
    {"WinSeveralDots", W, "C:\\Pics\\a.b.png",
        "C:\\Pics\\", "C:\\Pics", "a.b.png", "C:\\Pics\\a.b.png\\", "C:\\Pics\\a.b.bmp"},
    {"WinDotInFolderOnly", W, "C:\\my.pics\\photo",
        "C:\\my.pics\\", "C:\\my.pics", "photo", "C:\\my.pics\\photo\\", "C:\\my.pics\\photo.bmp"},
    {"WinSlashIsNoDelimiter", W, "C:\\a/b.c/photo",
        "C:\\", "C:\\", "a/b.c/photo", "C:\\a/b.c/photo\\", "C:\\a/b.bmp"},
    {"WinTrailingDot", W, "C:\\Pics\\cat.",
        "C:\\Pics\\", "C:\\Pics", "cat.", "C:\\Pics\\cat.\\", "C:\\Pics\\cat.bmp"},
    {"WinEmpty", W, "",
        "", "", "", "\\", ".bmp"},
    // 表 is 0x95 0x5C in Shift-JIS; in UTF-8 no byte of it can pass for a
    // backslash.
    {"WinJapaneseSpacesAmpersand", W, "D:\\写真 & 絵\\表 の猫.jpeg",
        "D:\\写真 & 絵\\", "D:\\写真 & 絵", "表 の猫.jpeg", "D:\\写真 & 絵\\表 の猫.jpeg\\",
        "D:\\写真 & 絵\\表 の猫.bmp"},

    {"PosixFullPath", P, "/home/user/Pictures/cat.png",
        "/home/user/Pictures/", "/home/user/Pictures", "cat.png", "/home/user/Pictures/cat.png/",
        "/home/user/Pictures/cat.bmp"},
    {"PosixRoot", P, "/",
        "/", "/", "", "/", "/.bmp"},
    {"PosixFileInRoot", P, "/cat.png",
        "/", "/", "cat.png", "/cat.png/", "/cat.bmp"},
    {"PosixDoubleSlashKept", P, "//",
        "//", "//", "", "//", "//.bmp"},
    {"PosixFolderWithTrailingDelimiter", P, "/opt/app/ChangedImages/",
        "/opt/app/ChangedImages/", "/opt/app/ChangedImages", "", "/opt/app/ChangedImages/",
        "/opt/app/ChangedImages/.bmp"},
    {"PosixNameOnly", P, "cat.png",
        "", "", "cat.png", "cat.png/", "cat.bmp"},
    {"PosixNoExtension", P, "/tmp/photo",
        "/tmp/", "/tmp", "photo", "/tmp/photo/", "/tmp/photo.bmp"},
    {"PosixSeveralDots", P, "/tmp/a.b.png",
        "/tmp/", "/tmp", "a.b.png", "/tmp/a.b.png/", "/tmp/a.b.bmp"},
    {"PosixDotInFolderOnly", P, "/home/u/my.pics/photo",
        "/home/u/my.pics/", "/home/u/my.pics", "photo", "/home/u/my.pics/photo/",
        "/home/u/my.pics/photo.bmp"},
    {"PosixDotFileIsAllExtension", P, "/home/u/.hidden",
        "/home/u/", "/home/u", ".hidden", "/home/u/.hidden/", "/home/u/.bmp"},
    {"PosixColonAndBackslashAreOrdinary", P, "/tmp/C:\\x.y\\cat",
        "/tmp/", "/tmp", "C:\\x.y\\cat", "/tmp/C:\\x.y\\cat/", "/tmp/C:\\x.bmp"},
    {"PosixEmpty", P, "",
        "", "", "", "/", ".bmp"},
    {"PosixJapaneseSpacesAmpersand", P, "/home/u/写真 & 絵/猫 と 犬.写真.png",
        "/home/u/写真 & 絵/", "/home/u/写真 & 絵", "猫 と 犬.写真.png", "/home/u/写真 & 絵/猫 と 犬.写真.png/",
        "/home/u/写真 & 絵/猫 と 犬.写真.bmp"},
};
// clang-format on

class FileNameOperations : public ::testing::TestWithParam<NameCase> {};

TEST_P(FileNameOperations, FolderPart)
{
    EXPECT_EQ(conversion::folderPart(GetParam().path, GetParam().style), GetParam().folder);
}

TEST_P(FileNameOperations, FolderWithoutDelimiter)
{
    EXPECT_EQ(conversion::folderWithoutDelimiter(GetParam().path, GetParam().style), GetParam().folderNoDelimiter);
}

TEST_P(FileNameOperations, NamePart)
{
    EXPECT_EQ(conversion::namePart(GetParam().path, GetParam().style), GetParam().name);
}

TEST_P(FileNameOperations, WithTrailingDelimiter)
{
    EXPECT_EQ(conversion::withTrailingDelimiter(GetParam().path, GetParam().style), GetParam().withDelimiter);
}

TEST_P(FileNameOperations, ExtensionReplaced)
{
    EXPECT_EQ(conversion::extensionReplaced(GetParam().path, ".bmp", GetParam().style), GetParam().asBmp);
}

TEST_P(FileNameOperations, FolderAndNamePartsMakeThePath)
{
    const NameCase& c = GetParam();
    EXPECT_EQ(conversion::folderPart(c.path, c.style) + conversion::namePart(c.path, c.style), c.path);
}

INSTANTIATE_TEST_SUITE_P(Paths, FileNameOperations, ::testing::ValuesIn(kNameCases),
                         [](const auto& instance) { return std::string(instance.param.label); });

TEST(PathDelimiter, IsTheStylesSeparator)
{
    EXPECT_EQ(conversion::pathDelimiter(PathStyle::Windows), '\\');
    EXPECT_EQ(conversion::pathDelimiter(PathStyle::Posix), '/');
}

TEST(ExtensionReplaced, TakesAnyReplacementText)
{
    EXPECT_EQ(conversion::extensionReplaced("/a/b.png", "", P), "/a/b");
    EXPECT_EQ(conversion::extensionReplaced("/a/b.png", ".tar.gz", P), "/a/b.tar.gz");
    EXPECT_EQ(conversion::extensionReplaced("/a/b", ".", P), "/a/b.");
}

struct OutputCase {
    const char* label;
    PathStyle style;
    const char* saveFolder;
    const char* imagePath;
    const char* stem;  // expected output path before the row's extension
};

std::ostream& operator<<(std::ostream& out, const OutputCase& c) { return out << c.label; }

// clang-format off
const OutputCase kOutputCases[] = {
    {"WinOtherDrive", W, "C:\\App\\ChangedImages\\", "D:\\Pics\\cat.png", "C:\\App\\ChangedImages\\cat"},
    {"WinSourceFromSaveFolder", W, "C:\\App\\ChangedImages\\", "C:\\App\\ChangedImages\\cat.png",
        "C:\\App\\ChangedImages\\cat"},
    {"WinUncSource", W, "C:\\Out\\", "\\\\server\\share\\a.b.gif", "C:\\Out\\a.b"},
    {"WinDriveRelativeSource", W, "C:\\Out\\", "E:photo", "C:\\Out\\photo"},
    {"WinDottedSaveFolderNoExtension", W, "C:\\my.app\\ChangedImages\\", "C:\\Pics\\photo",
        "C:\\my.app\\ChangedImages\\photo"},
    {"PosixSeveralDots", P, "/opt/app/ChangedImages/", "/home/u/a.b.png", "/opt/app/ChangedImages/a.b"},
    {"PosixDottedSaveFolderNoExtension", P, "/opt/my.app/ChangedImages/", "/home/u/photo",
        "/opt/my.app/ChangedImages/photo"},
    {"PosixDottedSourceFolder", P, "/out/", "/home/u/my.pics/photo", "/out/photo"},
    {"PosixUnicode", P, "/出力 & 結果/", "/home/u/写真/猫 & 犬 の.写真.png", "/出力 & 結果/猫 & 犬 の.写真"},
};
// clang-format on

class OutputPaths : public ::testing::TestWithParam<OutputCase> {};

TEST_P(OutputPaths, EachRowGetsItsExtensionInTableOrder)
{
    const OutputCase& c = GetParam();
    const char* const extensions[] = {".bmp", ".jpg", ".gif", ".png", ".tif"};
    ASSERT_EQ(conversion::kOutputFormats.size(), std::size(extensions));
    for (std::size_t i = 0; i < std::size(extensions); ++i)
        EXPECT_EQ(conversion::outputPath(c.saveFolder, c.imagePath, conversion::kOutputFormats[i], c.style),
                  std::string(c.stem) + extensions[i])
            << "row " << i + 1;
}

INSTANTIATE_TEST_SUITE_P(Paths, OutputPaths, ::testing::ValuesIn(kOutputCases),
                         [](const auto& instance) { return std::string(instance.param.label); });

TEST(OutputFormatTable, RowsAreTheFiveFormatsInWritingOrder)
{
    const std::pair<const char*, const char*> expected[] = {
        {"image/bmp", ".bmp"}, {"image/jpeg", ".jpg"}, {"image/gif", ".gif"},
        {"image/png", ".png"}, {"image/tiff", ".tif"},
    };
    ASSERT_EQ(conversion::kOutputFormats.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(conversion::kOutputFormats[i].mimeType, expected[i].first);
        EXPECT_EQ(conversion::kOutputFormats[i].extension, expected[i].second);
    }
}

}  // namespace
