#include "ui/PathText.h"

#include "imaging/core/Files.h"

#include <QFile>
#include <QSysInfo>

#include <filesystem>

namespace ui {

namespace {

// A byte b that the encoding cannot carry is kept as U+DC00 + b; only bytes
// from 0x80 up can be invalid, so the escapes are U+DC80..U+DCFF, which
// valid UTF-8 never yields (surrogates are not encodable).
constexpr char16_t kEscapeBase = 0xDC00;
constexpr char16_t kFirstEscape = 0xDC80;
constexpr char16_t kLastEscape = 0xDCFF;

#ifndef _WIN32

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at the start of `bytes`
// (overlong forms, surrogates and values past U+10FFFF are not), or 0.
std::size_t validSequence(std::string_view bytes)
{
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = at(0);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (bytes.size() < length || at(1) < low || at(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (!isContinuation(at(i)))
            return 0;
    return length;
}

QString decodedRun(std::string_view bytes)
{
    return QFile::decodeName(QByteArray(bytes.data(), qsizetype(bytes.size())));
}

#endif

// A lone low surrogate in the escape range; one that follows a high
// surrogate is half of a real character.
bool isEscape(const QString& text, qsizetype i)
{
    const char16_t c = text[i].unicode();
    return c >= kFirstEscape && c <= kLastEscape && (i == 0 || !text[i - 1].isHighSurrogate());
}

}  // namespace

#ifdef _WIN32

// The layers below widen UTF-8 paths to the wide file API, which holds every
// name Windows has.
std::string pathBytes(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), std::size_t(bytes.size()));
}

QString pathText(std::string_view bytes) { return QString::fromUtf8(bytes.data(), qsizetype(bytes.size())); }

#else

std::string pathBytes(const QString& text)
{
    std::string bytes;
    qsizetype runStart = 0;
    const auto flushRun = [&](qsizetype end) {
        const QByteArray run = QFile::encodeName(text.mid(runStart, end - runStart));
        bytes.append(run.constData(), std::size_t(run.size()));
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (!isEscape(text, i))
            continue;
        flushRun(i);
        bytes.push_back(char(text[i].unicode() - kEscapeBase));
        runStart = i + 1;
    }
    flushRun(text.size());
    return bytes;
}

QString pathText(std::string_view bytes)
{
    // Nearly every name maps as it is.
    const QString whole = decodedRun(bytes);
    const QByteArray back = QFile::encodeName(whole);
    if (std::string_view(back.constData(), std::size_t(back.size())) == bytes)
        return whole;

    QString text;
    std::size_t runStart = 0, i = 0;
    while (i < bytes.size()) {
        if (const std::size_t n = validSequence(bytes.substr(i)); n > 0) {
            i += n;
            continue;
        }
        text += decodedRun(bytes.substr(runStart, i - runStart));
        text += QChar(char16_t(kEscapeBase + static_cast<unsigned char>(bytes[i])));
        runStart = ++i;
    }
    text += decodedRun(bytes.substr(runStart));
    return text;
}

#endif

std::filesystem::path nativePath(std::string_view bytes) { return imaging::pathFromBytes(bytes); }

std::string nativeBytes(const std::filesystem::path& path)
{
#ifdef _WIN32
    const std::u8string utf8 = path.u8string();
    return std::string(utf8.begin(), utf8.end());
#else
    return path.native();
#endif
}

QUrl fileUrl(std::string_view bytes)
{
    const QByteArray path(bytes.data(), qsizetype(bytes.size()));
    return QUrl::fromEncoded("file://" + path.toPercentEncoding("/"), QUrl::StrictMode);
}

std::optional<std::string> localFileBytes(const QUrl& url)
{
    // No host, the loopback name or this computer's own name: the others
    // are files of another computer.
    const QString host = url.host();
    const bool here = host.isEmpty() || host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0 ||
                      host.compare(QSysInfo::machineHostName(), Qt::CaseInsensitive) == 0;
    if (!url.isValid() || !url.isLocalFile() || !here)
        return std::nullopt;
    // From the encoded form: decoded text would have turned the escaped
    // bytes of a name that is not UTF-8 into U+FFFD.
    const QByteArray bytes = QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
    if (!bytes.startsWith('/'))
        return std::nullopt;
    return std::string(bytes.constData(), std::size_t(bytes.size()));
}

QString shownText(const QString& text)
{
    QString shown = text;
    for (qsizetype i = 0; i < shown.size(); ++i)
        if (isEscape(text, i))
            shown[i] = QChar::ReplacementCharacter;
    return shown;
}

}  // namespace ui
