#include "ui/CellToolTip.h"

#include "conversion/FileNames.h"
#include "imaging/CodecTable.h"
#include "imaging/Objects.h"
#include "ui/FailureMessage.h"
#include "ui/PathText.h"

#include <QLocale>
#include <QStringList>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

namespace ui {

namespace {

namespace fs = std::filesystem;

// A share of the source file, as "42.3%".
constexpr int kPercentDecimals = 1;

// The window speaks Japanese whatever the desktop's locale: numbers are
// grouped the Japanese way too.
const QLocale kNumbers(QLocale::Japanese, QLocale::Japan);

std::optional<std::uintmax_t> fileSize(const std::string& file)
{
    std::error_code error;
    const std::uintmax_t size = fs::file_size(nativePath(file), error);
    if (error)
        return std::nullopt;
    return size;
}

QString formatName(const imaging::Image& image)
{
    imaging::Guid format;
    if (imaging::GdipGetImageRawFormat(image.handle(), &format) == imaging::Status::Ok)
        for (const imaging::CodecInfo& codec : imaging::codecTable())
            if (codec.formatId == format)
                return QString::fromLatin1(codec.formatDescription);
    return QStringLiteral(u"不明");
}

// The pixel size, or why it cannot be told: a file can be recognised and
// still fail to decode.
QString pixelSize(const imaging::Image& image)
{
    std::uint32_t width = 0, height = 0;
    imaging::Status status = imaging::GdipGetImageWidth(image.handle(), &width);
    if (status == imaging::Status::Ok)
        status = imaging::GdipGetImageHeight(image.handle(), &height);
    if (status != imaging::Status::Ok)
        return failureReason(Step::Read, status);
    return QStringLiteral(u"大きさ：%1 × %2 ピクセル").arg(kNumbers.toString(width), kNumbers.toString(height));
}

QString bytesLine(const std::string& file, const std::string& source)
{
    const std::optional<std::uintmax_t> size = fileSize(file);
    if (!size)
        return {};
    QString line = QStringLiteral(u"ファイルサイズ：%1 バイト").arg(kNumbers.toString(qulonglong(*size)));
    if (source.empty())
        return line;
    if (const std::optional<std::uintmax_t> sourceSize = fileSize(source); sourceSize && *sourceSize > 0) {
        const double percent = 100.0 * double(*size) / double(*sourceSize);
        line += QStringLiteral(u"（元のファイルの %1%）").arg(kNumbers.toString(percent, 'f', kPercentDecimals));
    }
    return line;
}

}  // namespace

QString cellToolTip(const std::string& file, const std::string& source, bool notWrittenInLatestRun)
{
    QStringList lines{QStringLiteral(u"ファイル：%1").arg(shownText(pathText(conversion::namePart(file))))};
    if (notWrittenInLatestRun) {
        lines.append(QStringLiteral(u"今回の変換では保存できませんでした。"));
        return lines.join(QLatin1Char('\n'));
    }
    const imaging::Image image{nativePath(file)};
    if (image.empty()) {
        lines.append(failureReason(Step::Read, image.lastStatus()));
        return lines.join(QLatin1Char('\n'));
    }
    lines.append(QStringLiteral(u"形式：%1").arg(formatName(image)));
    lines.append(pixelSize(image));
    if (const QString bytes = bytesLine(file, source); !bytes.isEmpty())
        lines.append(bytes);
    return lines.join(QLatin1Char('\n'));
}

}  // namespace ui
