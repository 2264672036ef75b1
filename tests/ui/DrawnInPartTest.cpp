// A metafile whose drawing would take too long is converted from what was
// drawn before its playback stopped: all five files are written, and the
// warning box says the picture was drawn only in part, why, about how much,
// and which files were written from it.

#include "conversion/Convert.h"
#include "tests/support/CostlyMetafiles.h"
#include "tests/support/Fixtures.h"
#include "ui/FailureMessage.h"
#include "ui/PathText.h"

#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <string>

namespace {

using imaging::Completeness;
using imaging::Shortfall;
using imaging::Status;

// A crossing polygon far past the budget: the playback stops at it.
constexpr int kCostlyPoints = 2'000;

std::string utf8(const std::filesystem::path& p) { return p.string(); }

TEST(DrawnInPart, IsWrittenInEveryFormatAndSaidToBe)
{
    testing_support::TempDir folder;
    const std::filesystem::path picked = folder / "costly.emf";
    testing_support::writeFile(picked, testing_support::emfCrossingPolygon(kCostlyPoints));
    const std::string saveFolder = utf8(folder.path()) + "/";

    const conversion::ConvertReport report = conversion::convertPicture(utf8(picked), saveFolder);
    EXPECT_EQ(report.decodeStatus, Status::Ok);
    EXPECT_EQ(report.completeness.shortfall, Shortfall::OutOfTime);
    EXPECT_GT(report.completeness.arrived, 0);
    EXPECT_LT(report.completeness.arrived, 1);
    EXPECT_EQ(report.written(), 5);

    const QStringList lines =
        ui::failureMessage(ui::pathText(utf8(picked)), ui::pathText(saveFolder), report).split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 6) << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(lines[0], QStringLiteral(u"「costly.emf」は一部しか描画できませんでした。"));
    EXPECT_EQ(lines[1], QStringLiteral(u"理由：すべて描画するには時間がかかりすぎるため、途中で描画をやめました。"));
    EXPECT_TRUE(lines[2].startsWith(QStringLiteral(u"描画できたのは図の記録の約"))) << lines[2].toStdString();
    EXPECT_TRUE(lines[3].isEmpty());
    EXPECT_EQ(lines[4], QStringLiteral(u"描画できた部分から、次のファイルを保存しました："));
    EXPECT_EQ(lines[5], QStringLiteral(u"costly.bmp、costly.jpg、costly.gif、costly.png、costly.tif"));
}

conversion::ConvertReport drawnInPart(double share)
{
    conversion::ConvertReport report;
    report.decodeStatus = Status::Ok;
    report.completeness = Completeness{Shortfall::OutOfTime, share};
    for (conversion::RowResult& row : report.rows)
        row.status = Status::Ok;
    return report;
}

TEST(DrawnInPartMessage, NamesEveryFileNotWrittenWithItsReason)
{
    conversion::ConvertReport report = drawnInPart(0.42);
    constexpr std::size_t kGifRow = 2;
    report.rows[kGifRow].status = Status::DiskFull;
    const QStringList lines =
        ui::failureMessage(QStringLiteral("/p/cat.emf"), QStringLiteral("/c/"), report).split(QLatin1Char('\n'));
    ASSERT_GE(lines.size(), 8);
    EXPECT_EQ(
        lines[2],
        QStringLiteral(u"描画できたのは図の記録の約42%です。描画できなかった部分は透明（JPEG では白）のままです。"));
    EXPECT_EQ(lines[5], QStringLiteral(u"cat.bmp、cat.jpg、cat.png、cat.tif"));
    EXPECT_EQ(lines[7], QStringLiteral(u"「cat.emf」の変換で、次のファイルを保存できませんでした。"));
    EXPECT_TRUE(lines.join(QLatin1Char('\n')).contains(QStringLiteral(u"・cat.gif：")));
}

TEST(DrawnInPartMessage, NeverSaysAllOrNothingWasDrawn)
{
    struct Case {
        double share;
        const char16_t* shown;
    };
    for (const Case& c : {Case{0.0, u"1%未満"}, Case{0.004, u"1%未満"}, Case{0.5, u"約50%"}, Case{0.999, u"約99%"},
                          Case{1.0, u"約99%"}}) {
        const QString message =
            ui::failureMessage(QStringLiteral("/p/cat.emf"), QStringLiteral("/c/"), drawnInPart(c.share));
        EXPECT_TRUE(
            message.contains(QStringLiteral(u"描画できたのは図の記録の%1です。").arg(QString::fromUtf16(c.shown))))
            << c.share;
    }
}

}  // namespace
