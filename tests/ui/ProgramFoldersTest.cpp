// The two working folders come from the program file's path by the
// file-name operations alone, in either path style, for any characters
// and any length.

#include "ui/ProgramFolders.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using conversion::PathStyle;

struct FolderCase {
    const char* name;
    PathStyle style;
    std::string program;
    std::string originals;
    std::string changed;
};

std::ostream& operator<<(std::ostream& os, const FolderCase& c) { return os << c.name; }

std::string longFolder()
{
    std::string folder;
    for (int i = 0; i < 30; ++i)
        folder += "/folder-" + std::to_string(i);
    return folder;  // about 300 characters
}

class BesideProgram : public ::testing::TestWithParam<FolderCase> {};

TEST_P(BesideProgram, IsTheProgramsFolderPartWithTheNameAndADelimiter)
{
    const FolderCase& c = GetParam();
    EXPECT_EQ(ui::folderBesideProgram(c.program, "OriginalImages", c.style), c.originals);
    EXPECT_EQ(ui::folderBesideProgram(c.program, "ChangedImages", c.style), c.changed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BesideProgram,
    ::testing::Values(
        FolderCase{"windows_drive_root", PathStyle::Windows, "C:\\tool.exe", "C:\\OriginalImages\\",
                   "C:\\ChangedImages\\"},
        FolderCase{"windows_nested", PathStyle::Windows, "C:\\Tools\\pf\\picformats.exe",
                   "C:\\Tools\\pf\\OriginalImages\\", "C:\\Tools\\pf\\ChangedImages\\"},
        FolderCase{"windows_drive_relative", PathStyle::Windows, "D:tool.exe", "D:OriginalImages\\",
                   "D:ChangedImages\\"},
        FolderCase{"windows_non_latin", PathStyle::Windows, "E:\\写真\\変換 ツール.exe",
                   "E:\\写真\\OriginalImages\\", "E:\\写真\\ChangedImages\\"},
        FolderCase{"posix_root", PathStyle::Posix, "/picformats", "/OriginalImages/", "/ChangedImages/"},
        FolderCase{"posix_non_latin", PathStyle::Posix, "/home/ユーザー/画像 & 変換/picformats",
                   "/home/ユーザー/画像 & 変換/OriginalImages/", "/home/ユーザー/画像 & 変換/ChangedImages/"},
        FolderCase{"posix_longer_than_260", PathStyle::Posix, longFolder() + "/picformats",
                   longFolder() + "/OriginalImages/", longFolder() + "/ChangedImages/"},
        FolderCase{"posix_backslash_is_a_name_character", PathStyle::Posix, "/opt/a\\b/picformats",
                   "/opt/a\\b/OriginalImages/", "/opt/a\\b/ChangedImages/"}),
    [](const auto& instance) { return std::string(instance.param.name); });

TEST(RunningProgram, IsThisTestProgramsRealPath)
{
    const std::string expected = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath().toStdString();
    EXPECT_EQ(ui::runningProgramFile(), expected);
}

}  // namespace
