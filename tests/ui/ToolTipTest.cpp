// Hovering a preview cell: the tool tip names the file and tells its format
// (by content), pixel size and file size, read from the file at that moment;
// an output's size is also given against the source file's. A cell the
// latest run did not write says so, and outside the cells there is no tip.

#include "conversion/Convert.h"
#include "imaging/Flat.h"
#include "tests/support/Fixtures.h"
#include "tests/support/MetafileFixtures.h"
#include "tests/ui/WindowTesting.h"

#include <QBuffer>
#include <QTest>
#include <QRegularExpression>
#include <QToolTip>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

namespace {

namespace fs = std::filesystem;
using testing_support::kCells;
using testing_support::qtext;
using testing_support::TempDir;
using ui::TForm1;
using ui::TForm1Seam;

// Markup characters in the name: the tip must show them, not obey them.
const std::string kStem = "cat <i>&amp;";

class CellToolTip : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directory(changed());
        TForm1Seam::setSaveFilePath(form_, qtext(changed()) + "/");
        form_.show();
        // A tip left from an earlier test goes first.
        QToolTip::hideText();
        ASSERT_TRUE(QTest::qWaitFor([] { return !QToolTip::isVisible(); }, 2000));
    }

    fs::path changed() const { return folder_ / "ChangedImages"; }
    fs::path source() const { return folder_ / (kStem + ".png"); }
    fs::path output(const char* extension) const { return changed() / (kStem + extension); }

    // A BMP under a .png name, and a folder where the .gif would go.
    void convert()
    {
        QByteArray bmp;
        QBuffer buffer(&bmp);
        buffer.open(QIODevice::WriteOnly);
        ASSERT_TRUE(testing_support::noise({64, 48}).save(&buffer, "BMP"));
        testing_support::writeFile(source(), std::vector<std::uint8_t>(bmp.begin(), bmp.end()));
        fs::create_directory(output(".gif"));
        const conversion::ConvertReport report =
            conversion::convertPicture(testing_support::utf8(source()), testing_support::utf8(changed()) + "/");
        TForm1Seam::tookRun(form_, qtext(source()), report);
    }

    // The tip's lines as the user reads them, or none when no tip shows.
    QStringList hover(QPoint at)
    {
        const QString text = testing_support::toolTipAt(form_, at);
        return text.isEmpty() ? QStringList() : text.split('\n');
    }
    QStringList hover(std::size_t cell) { return hover(kCells[cell].center()); }

    TempDir folder_;
    TForm1 form_;
};

QString bytesText(const fs::path& file)
{
    // Grouped by thousands, as Japanese text writes numbers.
    QString digits = QString::number(qulonglong(fs::file_size(file)));
    for (qsizetype at = digits.size() - 3; at > 0; at -= 3)
        digits.insert(at, QLatin1Char(','));
    return digits;
}

QString percentText(const fs::path& file, const fs::path& of)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", 100.0 * double(fs::file_size(file)) / double(fs::file_size(of)));
    return QString::fromLatin1(text);
}

const QString kMeasuring = QStringLiteral(u"画素を調べています…");

// The tip's lines once what needs the pixels has been measured and shown.
QStringList measured(const std::function<QStringList()>& hoverAgain)
{
    QStringList lines;
    EXPECT_TRUE(QTest::qWaitFor([&] {
        lines = hoverAgain();
        return !lines.isEmpty() && !lines.contains(kMeasuring);
    }, 10000));
    return lines;
}

TEST_F(CellToolTip, TellsTheSourcesNameFormatByContentPixelsAndBytes)
{
    convert();
    const QStringList headers = {QStringLiteral(u"ファイル：%1.png").arg(QString::fromStdString(kStem)),
                                 QStringLiteral(u"場所：%1").arg(qtext(source())), QStringLiteral(u"形式：BMP"),
                                 QStringLiteral(u"大きさ：64 × 48 ピクセル"),
                                 QStringLiteral(u"ファイルサイズ：%1 バイト").arg(bytesText(source())),
                                 QStringLiteral(u"色：RGB"), QStringLiteral(u"ビット数：24 ビット/ピクセル")};
    // What the headers tell comes at once; the pixels are measured meanwhile.
    EXPECT_EQ(hover(0), headers + QStringList{kMeasuring}) << hover(0).join('|').toStdString();
    EXPECT_EQ(measured([&] { return hover(0); }), headers) << "a whole picture says nothing more";
}

TEST_F(CellToolTip, TellsAnOutputsSizeSettingsAndClosenessToTheSource)
{
    convert();
    struct Row {
        std::size_t cell;
        const char* extension;
        const char* format;
        bool exact;
    };
    for (const Row row : {Row{1, ".bmp", "BMP", true}, Row{2, ".jpg", "JPEG", false}, Row{4, ".png", "PNG", true},
                          Row{5, ".tif", "TIFF", true}}) {
        const QStringList lines = hover(row.cell);
        ASSERT_GE(lines.size(), 6) << row.extension;
        EXPECT_EQ(lines.mid(0, 5),
                  QStringList({QStringLiteral(u"ファイル：%1%2").arg(QString::fromStdString(kStem), row.extension),
                               QStringLiteral(u"場所：%1").arg(qtext(output(row.extension))),
                               QStringLiteral(u"形式：%1").arg(row.format),
                               QStringLiteral(u"大きさ：64 × 48 ピクセル"),
                               QStringLiteral(u"ファイルサイズ：%1 バイト（元のファイルの %2%）")
                                   .arg(bytesText(output(row.extension)), percentText(output(row.extension), source()))}))
            << row.extension;
        EXPECT_EQ(lines.last(), kMeasuring) << row.extension;
        const QStringList after = measured([&] { return hover(row.cell); });
        if (row.exact)
            EXPECT_EQ(after.last(), QStringLiteral(u"元の画像と同じ画素")) << row.extension;
        else
            EXPECT_TRUE(after.last().startsWith(QStringLiteral(u"元の画像との差：PSNR "))) << after.last().toStdString();
    }
}

// Read from each file's headers: what the file was written with.
TEST_F(CellToolTip, TellsWhatEachOutputWasWrittenWith)
{
    convert();
    struct Setting {
        std::size_t cell;
        QString line;  // a pattern the tip has a line of
    };
    for (const Setting& setting :
         {Setting{1, QStringLiteral(u"ビット数：24 ビット/ピクセル")}, Setting{2, QStringLiteral(u"品質：\\d+")},
          Setting{2, QStringLiteral(u"色差の間引き：4:[0-4]:[0-4]")}, Setting{4, QStringLiteral(u"インターレース：.+")},
          Setting{4, QStringLiteral(u"圧縮（.+向け）：.+")}, Setting{5, QStringLiteral(u"圧縮：.+")}}) {
        const QStringList lines = hover(setting.cell);
        EXPECT_TRUE(lines.indexOf(QRegularExpression(setting.line)) >= 0)
            << setting.line.toStdString() << " in " << lines.join('|').toStdString();
    }
}

// What the encoder said it did, told only of the very file it wrote: one
// put in its place by another program shows what its headers tell.
TEST_F(CellToolTip, TellsWhatTheEncoderDidWhileTheFileIsTheOneItWrote)
{
    struct Case {
        const char* name;
        imaging::Picture picture;
        QString gifLine;
    };
    const Case cases[] = {
        {"Photo", testing_support::makePicture(96, 64, imaging::PixelFormat::Rgb24, testing_support::Pattern::Noise, 3),
         QStringLiteral(u"ディザ：あり（画像から選んだパレットの色へ誤差拡散）")},
        {"FewColours", testing_support::makePicture(96, 64, imaging::PixelFormat::Rgb24, testing_support::Pattern::FewColors),
         QStringLiteral(u"ディザ：なし（元の画像の色をそのまま保存）")},
    };
    const QRegularExpression search(QStringLiteral(u"^圧縮（(写真|小さな写真|図形)向け）：繰り返しの候補を .+、\\d+ バイト以上の繰り返し（データの \\d+%）$"));
    const QRegularExpression level(QStringLiteral(u"圧縮レベル：.+"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::writeFile(source(), testing_support::encodedAs("image/png", c.picture));
        const conversion::ConvertReport report =
            conversion::convertPicture(testing_support::utf8(source()), testing_support::utf8(changed()) + "/");
        ASSERT_EQ(report.written(), 5);
        TForm1Seam::tookRun(form_, qtext(source()), report);

        EXPECT_TRUE(hover(3).contains(c.gifLine)) << hover(3).join('|').toStdString();
        const QStringList png = hover(4);
        EXPECT_GE(png.indexOf(search), 0) << png.join('|').toStdString();
        EXPECT_LT(png.indexOf(level), 0) << "the header's label gives way to what was done";

        // Another program's files of the same names: only their headers.
        testing_support::writeFile(folder_ / "other.gif", testing_support::encodedAs("image/gif", c.picture));
        fs::rename(folder_ / "other.gif", output(".gif"));
        testing_support::writeSolid(folder_ / "other.png", {96, 64}, Qt::darkCyan);
        fs::rename(folder_ / "other.png", output(".png"));
        EXPECT_LT(hover(3).indexOf(QRegularExpression(QStringLiteral(u"ディザ：.+"))), 0) << hover(3).join('|').toStdString();
        const QStringList other = hover(4);
        EXPECT_LT(other.indexOf(search), 0) << other.join('|').toStdString();
        EXPECT_GE(other.indexOf(level), 0) << other.join('|').toStdString();
    }
}

TEST_F(CellToolTip, SaysACellTheLatestRunDidNotWriteWasNotSaved)
{
    convert();
    EXPECT_EQ(hover(3), QStringList({QStringLiteral(u"ファイル：%1.gif").arg(QString::fromStdString(kStem)),
                                     QStringLiteral(u"場所：%1").arg(qtext(output(".gif"))),
                                     QStringLiteral(u"今回の変換では保存できませんでした。")}));
}

TEST_F(CellToolTip, ReadsTheFileAtHoverTime)
{
    convert();
    EXPECT_TRUE(measured([&] { return hover(2); }).last().startsWith(QStringLiteral(u"元の画像との差")));
    testing_support::writeSolid(folder_ / "small.png", {3, 5}, Qt::black);
    fs::rename(folder_ / "small.png", output(".jpg"));
    EXPECT_EQ(hover(2).value(2), QStringLiteral(u"形式：PNG"));
    EXPECT_EQ(hover(2).value(3), QStringLiteral(u"大きさ：3 × 5 ピクセル"));
    EXPECT_EQ(hover(2).last(), kMeasuring) << "a replaced file is measured again";
    EXPECT_EQ(measured([&] { return hover(2); }).last(), QStringLiteral(u"元の画像と大きさが違います"));

    fs::remove(output(".tif"));
    EXPECT_EQ(hover(5), QStringList({QStringLiteral(u"ファイル：%1.tif").arg(QString::fromStdString(kStem)),
                                     QStringLiteral(u"場所：%1").arg(qtext(output(".tif"))),
                                     QStringLiteral(u"ファイルが見つかりません。")}));
}

// What only the decoded source tells: the size a metafile is drawn at, the
// icon image read among the file's entries.
TEST_F(CellToolTip, TellsWhatTheSourcesPixelsTell)
{
    struct Sample {
        const char* file;
        const char* line;  // a pattern one measured line matches
    };
    for (const Sample& sample : {Sample{"sample-emf.emf", "描画した大きさ：\\d+ × \\d+ ピクセル"},
                                 Sample{"sample-wmf.wmf", "描画した大きさ：\\d+ × \\d+ ピクセル"},
                                 Sample{"sample-icon.ico", "読んだ画像：1 個のうち \\d+ × \\d+ ピクセルのもの"}}) {
        const fs::path file = fs::path(PICFORMATS_BIN_DIR) / "OriginalImages" / sample.file;
        TForm1Seam::tookRun(form_, qtext(file), conversion::ConvertReport());
        const QStringList lines = measured([&] { return hover(0); });
        EXPECT_GE(lines.indexOf(QRegularExpression(QString::fromUtf8(sample.line))), 0)
            << sample.file << ": " << lines.join('|').toStdString();
    }
}

// A measurement that cannot go on until it is let go of.
class HeldMeasurement {
public:
    QStringList measure()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
        return {QStringLiteral("measured")};
    }
    void waitUntilEntered()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return entered_; });
    }
    void release()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
};

// Closing the window never waits for a measurement, however long it takes:
// the measurements go at once, their thread ends by itself once the
// measurement does, and what it measured reaches no one.
TEST(CellMeasurementsGoing, NeverWaitForTheMeasurementUnderWay)
{
    TempDir folder;
    testing_support::writeSolid(folder / "a.png", {4, 4}, Qt::red);
    const std::string file = testing_support::utf8(folder / "a.png");
    const auto held = std::make_shared<HeldMeasurement>();
    int arrived = 0;
    QObject context;
    auto measurements = std::make_unique<ui::CellMeasurements>(
        &context, [&](std::size_t) { ++arrived; }, [held](const std::string&, const std::string&) { return held->measure(); });
    EXPECT_EQ(measurements->find(0, file, {}), nullptr);
    held->waitUntilEntered();
    EXPECT_GE(ui::CellMeasurements::measuring(), 1);

    // Gone while the measurement is held: a wait for it would never end,
    // so a guard lets go of it after a while and the test fails.
    constexpr auto kHangGuard = std::chrono::seconds(30);
    auto gone = std::async(std::launch::async, [&] { measurements.reset(); });
    const bool wentAtOnce = gone.wait_for(kHangGuard) == std::future_status::ready;
    held->release();
    gone.wait();
    EXPECT_TRUE(wentAtOnce) << "going away waited for the measurement";

    // The thread ends by itself, letting go of what it held.
    EXPECT_TRUE(QTest::qWaitFor([&] { return held.use_count() == 1; }, 10000));
    QCoreApplication::processEvents();
    EXPECT_EQ(arrived, 0) << "nothing reaches measurements that are gone";
}

// A source that arrived only in part says so, with the share of it that
// arrived: the share its decoder found.
TEST_F(CellToolTip, SaysASourceArrivedOnlyInPartAndHowMuch)
{
    struct Case {
        const char* name;
        const char* mimeType;
        const char* file;
    };
    for (const Case c : {Case{"Png", "image/png", "cut.png"}, Case{"Jpeg", "image/jpeg", "cut.jpg"}}) {
        SCOPED_TRACE(c.name);
        // Noise compresses to about as many bytes a row everywhere: half
        // the file is about half the rows.
        std::vector<std::uint8_t> bytes = testing_support::encodedAs(
            c.mimeType, testing_support::makePicture(200, 160, imaging::PixelFormat::Rgb24, testing_support::Pattern::Noise, 9));
        bytes.resize(bytes.size() / 2);
        const fs::path file = folder_ / c.file;
        testing_support::writeFile(file, bytes);
        imaging::Picture decoded;
        ASSERT_EQ(imaging::decodeFile(file, {}, decoded), imaging::Status::Ok);
        ASSERT_EQ(decoded.completeness.shortfall, imaging::Shortfall::CutShort);
        EXPECT_GT(decoded.completeness.arrived, 0.3);
        EXPECT_LT(decoded.completeness.arrived, 0.7);
        char share[16];
        std::snprintf(share, sizeof share, "%.0f", 100.0 * decoded.completeness.arrived);

        TForm1Seam::tookRun(form_, qtext(file), conversion::ConvertReport());
        const QStringList lines = measured([&] { return hover(0); });
        EXPECT_TRUE(lines.contains(QStringLiteral(u"ファイルが途中で終わっています：届いたのは %1%").arg(QString::fromLatin1(share))))
            << lines.join('|').toStdString();
    }
}

// A metafile source whose records its player does not all draw says how
// many it left out, and of which kinds; one drawn whole says nothing.
TEST_F(CellToolTip, TellsTheRecordsAMetafilesDrawingLeavesOut)
{
    testing_support::EmfBuilder emf(40, 30);
    emf.fillRect(0, 0, 40, 30, colorref3_set(10, 200, 30));
    emf.add(testing_support::emfRecord(U_EMR_EXTFLOODFILL, {0, 0, 0, 0}));
    emf.add(testing_support::emfRecord(U_EMR_SETICMMODE, {1}));
    emf.add(testing_support::emfRecord(U_EMR_EXTFLOODFILL, {5, 5, 0, 0}));
    testing_support::WmfBuilder wmf(0, 0, 40, 30, 96);
    wmf.add(U_WMRRECTANGLE_set(U_RECT16{0, 0, 40, 30}));
    wmf.add(testing_support::wmfRecord(U_WMR_FLOODFILL, {0, 0, 5, 5}));
    testing_support::EmfBuilder whole(40, 30);
    whole.fillRect(0, 0, 40, 30, colorref3_set(10, 200, 30));
    struct Case {
        const char* file;
        std::vector<std::uint8_t> bytes;
        QString line;  // empty: no such line
    };
    const Case cases[] = {
        {"left-out.emf", emf.finish(), QStringLiteral(u"描画に使っていないレコード：3 個（EMR_EXTFLOODFILL 2 個、EMR_SETICMMODE 1 個）")},
        {"left-out.wmf", wmf.finish(), QStringLiteral(u"描画に使っていないレコード：1 個（WMR_FLOODFILL 1 個）")},
        {"whole.emf", whole.finish(), {}},
    };
    for (const Case& c : cases) {
        testing_support::writeFile(folder_ / c.file, c.bytes);
        TForm1Seam::tookRun(form_, qtext(folder_ / c.file), conversion::ConvertReport());
        const QStringList lines = measured([&] { return hover(0); });
        const qsizetype told = lines.indexOf(QRegularExpression(QStringLiteral(u"描画に使っていないレコード：.+")));
        if (c.line.isEmpty()) {
            EXPECT_LT(told, 0) << c.file << ": " << lines.join('|').toStdString();
        } else {
            EXPECT_TRUE(lines.contains(c.line)) << c.file << ": " << lines.join('|').toStdString();
        }
    }
}

TEST_F(CellToolTip, ShowsNoTipBeforeTheFirstPickOrOutsideTheCells)
{
    EXPECT_TRUE(hover(0).isEmpty());
    convert();
    EXPECT_TRUE(hover(QPoint(300, 100)).isEmpty());
    EXPECT_TRUE(hover(QPoint(125, 200)).isEmpty()) << "the gap between two cells";
}

}  // namespace
