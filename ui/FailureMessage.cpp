#include "ui/FailureMessage.h"

#include "conversion/FileNames.h"
#include "conversion/OutputFormats.h"
#include "ui/PathText.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

namespace ui {

namespace {

using imaging::Status;

struct Reason {
    Step step;
    Status status;
    const char16_t* text;
};

// Every status a read or a save of ours fails with, in plain words. A status
// not listed here reads as an unexpected error, with its own name.
constexpr Reason kReasons[] = {
    {Step::Read, Status::FileNotFound, u"ファイルが見つかりません。"},
    {Step::Read, Status::AccessDenied, u"ファイルを読む権限がありません。"},
    {Step::Read, Status::NotAFile, u"ファイルではなく、フォルダーです。"},
    {Step::Read, Status::ReadFailed, u"ファイルを読み込めません。"},
    {Step::Read, Status::UnknownImageFormat, u"対応している形式の画像ではありません。"},
    {Step::Read, Status::UnsupportedFeature, u"この形式のうち、対応していない種類の画像です。"},
    {Step::Read, Status::CorruptData, u"画像が壊れています。"},
    {Step::Read, Status::TruncatedData, u"画像が途中で切れています（壊れています）。"},
    {Step::Read, Status::OutOfMemory, u"画像が大きすぎるか、メモリーが足りません。"},
    {Step::Read, Status::TooLarge, u"画像が大きすぎます。"},
    {Step::Read, Status::FileChanged, u"読み込んでいる途中でファイルが変更されました。"},
    {Step::Save, Status::FileNotFound, u"保存先のフォルダーがありません。"},
    {Step::Save, Status::AccessDenied, u"保存先に書き込む権限がありません。"},
    {Step::Save, Status::NotAFile, u"同じ名前のフォルダーがあるため、保存できません。"},
    {Step::Save, Status::DiskFull, u"ディスクがいっぱいか、ファイルの大きさの上限を超えました。"},
    {Step::Save, Status::WriteFailed, u"ファイルを書き込めませんでした。"},
    {Step::Save, Status::TooLarge, u"画像が大きすぎて、この形式では保存できません。"},
    {Step::Save, Status::UnsupportedFeature, u"この画像はこの形式では保存できません。"},
    {Step::Save, Status::OutOfMemory, u"メモリーが足りません。"},
    {Step::Save, Status::EncoderNotFound, u"この形式で保存する機能がありません。"},
    {Step::Save, Status::EmptyObject, u"元の画像を読み込めなかったため、保存していません。"},
};

// Why a picture arrived only in part, and the words for what arrived: it
// was converted all the same. A picture's data arrives as it is read; a
// metafile's drawing, record by record, until the rest would take too long.
struct ShortfallWords {
    imaging::Shortfall shortfall;
    const char16_t* reason;
    const char16_t* headline;  // %1: the picture's name
    const char16_t* share;     // %1: about how much arrived
    const char16_t* written;
};

constexpr const char16_t* kReadInPart = u"「%1」は一部しか読み込めませんでした。";
constexpr const char16_t* kReadShare = u"読み込めたのは画像の%1です。読み込めなかった部分は、透明（JPEG では白）にしています。";
constexpr const char16_t* kWrittenFromWhatWasRead = u"読み込めた部分から、次のファイルを保存しました：";

constexpr ShortfallWords kShortfallWords[] = {
    {imaging::Shortfall::CutShort, u"画像のデータが途中で切れています。", kReadInPart, kReadShare,
     kWrittenFromWhatWasRead},
    {imaging::Shortfall::Damaged, u"画像のデータが途中から壊れています。", kReadInPart, kReadShare,
     kWrittenFromWhatWasRead},
    {imaging::Shortfall::OutOfTime, u"すべて描画するには時間がかかりすぎるため、途中で描画をやめました。",
     u"「%1」は一部しか描画できませんでした。",
     u"描画できたのは図の記録の%1です。描画できなかった部分は透明（JPEG では白）のままです。",
     u"描画できた部分から、次のファイルを保存しました："},
};

const QString kTitle = QStringLiteral(u"変換エラー");
const QString kListItem = QStringLiteral(u"・%1：%2");
// Said under the save folder's full path when that folder is missing: the
// program never makes it itself, so the user learns what to do.
const QString kMakeTheFolder = QStringLiteral(u"このフォルダーがありません。作成すると、変換したファイルを保存できるようになります。");

QString shownName(std::string_view pathBytes) { return shownText(pathText(conversion::namePart(pathBytes))); }

QString outputName(const std::string& imagePath, const conversion::OutputFormat& row)
{
    // The folder does not matter for the name part.
    return shownName(conversion::outputPath({}, imagePath, row));
}

QString readFailure(const std::string& imagePath, const conversion::ConvertReport& report)
{
    QStringList outputs;
    for (const conversion::OutputFormat& row : conversion::kOutputFormats)
        outputs.append(outputName(imagePath, row));
    return QStringLiteral(u"「%1」を読み込めませんでした。\n理由：%2\n\nそのため、次のファイルはどれも保存していません：\n%3")
        .arg(shownName(imagePath), failureReason(Step::Read, report.decodeStatus),
             outputs.join(QStringLiteral(u"、")));
}

// A save that finds no file where its folder should be: the folder is gone.
bool saveFolderMissing(const conversion::ConvertReport& report)
{
    return std::any_of(report.rows.begin(), report.rows.end(),
                       [](const conversion::RowResult& row) { return row.status == Status::FileNotFound; });
}

QString saveFailures(const std::string& imagePath, const QString& saveFolder,
                     const conversion::ConvertReport& report)
{
    QStringList lines;
    lines.append(QStringLiteral(u"「%1」の変換で、次のファイルを保存できませんでした。").arg(shownName(imagePath)));
    lines.append(QStringLiteral(u"保存先のフォルダー：%1").arg(shownText(saveFolder)));
    if (saveFolderMissing(report))
        lines.append(kMakeTheFolder);
    lines.append(QString());
    for (std::size_t i = 0; i < report.rows.size(); ++i)
        if (report.rows[i].status != Status::Ok)
            lines.append(kListItem.arg(outputName(imagePath, conversion::kOutputFormats[i]),
                                       failureReason(Step::Save, report.rows[i].status)));
    if (const int written = report.written(); written > 0) {
        lines.append(QString());
        lines.append(QStringLiteral(u"ほかの%1つのファイルは保存しました。").arg(written));
    }
    return lines.join(QLatin1Char('\n'));
}

ShortfallWords shortfallWords(imaging::Shortfall shortfall)
{
    for (const ShortfallWords& words : kShortfallWords)
        if (words.shortfall == shortfall)
            return words;
    return {shortfall, u"画像の一部しか読み込めませんでした。", kReadInPart, kReadShare, kWrittenFromWhatWasRead};
}

// The share that arrived, in whole percent rounded down: a picture that
// lacks anything never reads as all there, nor one that shows anything as
// nothing.
QString shareText(double arrived)
{
    constexpr int kMostShown = 99;
    const int percent = std::min(kMostShown, int(std::floor(arrived * 100)));
    return percent < 1 ? QStringLiteral(u"1%未満") : QStringLiteral(u"約%1%").arg(percent);
}

QString incompletePicture(const std::string& imagePath, const QString& saveFolder,
                          const conversion::ConvertReport& report)
{
    const ShortfallWords words = shortfallWords(report.completeness.shortfall);
    QStringList lines;
    lines.append(QString::fromUtf16(words.headline).arg(shownName(imagePath)));
    lines.append(QStringLiteral(u"理由：%1").arg(QString::fromUtf16(words.reason)));
    lines.append(QString::fromUtf16(words.share).arg(shareText(report.completeness.arrived)));
    QStringList written;
    for (std::size_t i = 0; i < report.rows.size(); ++i)
        if (report.rows[i].status == Status::Ok)
            written.append(outputName(imagePath, conversion::kOutputFormats[i]));
    if (!written.isEmpty()) {
        lines.append(QString());
        lines.append(QString::fromUtf16(words.written));
        lines.append(written.join(QStringLiteral(u"、")));
    }
    if (rowsNotWritten(report).any()) {
        lines.append(QString());
        lines.append(saveFailures(imagePath, saveFolder, report));
    }
    return lines.join(QLatin1Char('\n'));
}

}  // namespace

QString failureReason(Step step, Status status)
{
    for (const Reason& reason : kReasons)
        if (reason.step == step && reason.status == status)
            return QString::fromUtf16(reason.text);
    return QStringLiteral(u"予期しないエラーが起きました（%1）。").arg(QString::fromLatin1(imaging::statusText(status)));
}

RowSet rowsNotWritten(const conversion::ConvertReport& report)
{
    RowSet rows;
    for (std::size_t i = 0; i < report.rows.size(); ++i)
        rows[i] = report.rows[i].status != Status::Ok;
    return rows;
}

QString failureTitle() { return kTitle; }

QString failureMessage(const QString& imagePath, const QString& saveFolder, const conversion::ConvertReport& report)
{
    const std::string image = pathBytes(imagePath);
    if (report.decodeStatus != Status::Ok)
        return readFailure(image, report);
    if (!report.completeness.complete())
        return incompletePicture(image, saveFolder, report);
    if (rowsNotWritten(report).any())
        return saveFailures(image, saveFolder, report);
    return {};
}

}  // namespace ui
