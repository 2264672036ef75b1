/*
 * Turns text bytes stored in metafiles into QStrings and moves Symbol text between byte codes and
 * Unicode. decodeAnsi chooses the route from the character set: symbol bytes keep their values,
 * code page 1252 uses the table below, and other pages go through iconv, whose UTF-16LE output is
 * read back by decodeUtf16. decodeAnsiWithAdvances decodes first and then tries to pair the byte
 * advances with the resulting characters. No function here keeps state between calls.
 */
#include "imaging/metafile/TextCodec.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <iconv.h>
#include <uemf.h>

#include <array>
#include <cerrno>
#include <vector>

namespace imaging::metafile {

namespace {

// A character set newer than uemf.h.
constexpr std::uint8_t kVietnameseCharset = 163;

// GDI character sets and the code pages their byte strings use.
const char* codePage(std::uint8_t charset)
{
    // A character set with no entry falls through to CP1252, so a name always comes back and
    // callers need no null test.
    switch (charset) {
    case U_SHIFTJIS_CHARSET: return "CP932";
    case U_HANGUL_CHARSET: return "CP949";
    case U_JOHAB_CHARSET: return "JOHAB";
    case U_GB2312_CHARSET: return "CP936";
    case U_CHINESEBIG5_CHARSET: return "CP950";
    case U_GREEK_CHARSET: return "CP1253";
    case U_TURKISH_CHARSET: return "CP1254";
    case kVietnameseCharset: return "CP1258";
    case U_HEBREW_CHARSET: return "CP1255";
    case U_ARABIC_CHARSET: return "CP1256";
    case U_BALTIC_CHARSET: return "CP1257";
    case U_RUSSIAN_CHARSET: return "CP1251";
    case U_THAI_CHARSET: return "CP874";
    case U_EASTEUROPE_CHARSET: return "CP1250";
    case U_MAC_CHARSET: return "MACINTOSH";
    case U_OEM_CHARSET: return "CP437";
    default: return "CP1252";  // ANSI, DEFAULT, SYMBOL (bytes kept) and the rest
    }
}

// Windows-1252 for 0x80..0x9F; the rest of the upper half is Latin-1.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0x0000, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x0000, 0x017D, 0x0000, 0x0000, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x0000, 0x017E, 0x0178,
};

QString decodeCp1252(const std::uint8_t* bytes, std::size_t size)
{
    // One UTF-16 unit comes out for each byte. decodeAnsiWithAdvances relies on that to hand over
    // advances one to one.
    QString out;
    out.reserve(qsizetype(size));
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t b = bytes[i];
        // Zero in the table marks a byte the code page leaves undefined, which then keeps its own
        // value: 0x80 becomes U+20AC, 0x81 stays U+0081, and 0xE9 never reaches the table and
        // becomes U+00E9.
        char16_t c = b;
        if (b >= 0x80 && b < 0xA0)
            c = kCp1252High[b - 0x80] ? kCp1252High[b - 0x80] : char16_t(b);
        out.append(QChar(c));
    }
    return out;
}

QString decodeWithIconv(const char* page, const std::uint8_t* bytes, std::size_t size)
{
    iconv_t cd = ::iconv_open("UTF-16LE", page);
    // An iconv without this page still yields text, one character per byte, though letters outside
    // ASCII will be the wrong ones.
    if (cd == iconv_t(-1))
        return decodeCp1252(bytes, size);
    std::vector<char> in(bytes, bytes + size);
    // Allows four output bytes per input byte plus a little over: 3 bytes get a buffer of 20. The
    // buffer never grows, so running out of room ends the loop with what has been converted so
    // far.
    std::vector<char> out(size * 4 + 8);
    char* inPtr = in.data();
    std::size_t inLeft = in.size();
    char* outPtr = out.data();
    std::size_t outLeft = out.size();
    while (inLeft > 0) {
        // iconv moves both pointers and both counters past what it converted, so the next round
        // resumes at the offending byte instead of starting again.
        if (::iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) != std::size_t(-1))
            break;
        if (errno != EILSEQ && errno != EINVAL)
            break;
        // An invalid or cut-off sequence: show a replacement and go on.
        ++inPtr;
        --inLeft;
        // U+FFFD, low byte first to match the UTF-16LE already in the buffer. Only one input byte
        // was skipped, so the byte after it is tried as the start of a character.
        if (outLeft >= 2) {
            *outPtr++ = char(0xFD);
            *outPtr++ = char(0xFF);
            outLeft -= 2;
        }
    }
    ::iconv_close(cd);
    // A byte count; decodeUtf16 wants 16-bit units, hence the halving.
    const std::size_t produced = out.size() - outLeft;
    return decodeUtf16(reinterpret_cast<const std::uint8_t*>(out.data()), produced / 2);
}

// Adobe's Symbol encoding for 0x20..0xFF (0 where the font has nothing),
// with Windows' euro sign at 0xA0.
constexpr std::array<char16_t, 224> kSymbol = {
    // 0x20
    0x0020, 0x0021, 0x2200, 0x0023, 0x2203, 0x0025, 0x0026, 0x220B, 0x0028, 0x0029, 0x2217, 0x002B,
    0x002C, 0x2212, 0x002E, 0x002F,
    // 0x30
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037, 0x0038, 0x0039, 0x003A, 0x003B,
    0x003C, 0x003D, 0x003E, 0x003F,
    // 0x40
    0x2245, 0x0391, 0x0392, 0x03A7, 0x0394, 0x0395, 0x03A6, 0x0393, 0x0397, 0x0399, 0x03D1, 0x039A,
    0x039B, 0x039C, 0x039D, 0x039F,
    // 0x50
    0x03A0, 0x0398, 0x03A1, 0x03A3, 0x03A4, 0x03A5, 0x03C2, 0x03A9, 0x039E, 0x03A8, 0x0396, 0x005B,
    0x2234, 0x005D, 0x22A5, 0x005F,
    // 0x60
    0x203E, 0x03B1, 0x03B2, 0x03C7, 0x03B4, 0x03B5, 0x03C6, 0x03B3, 0x03B7, 0x03B9, 0x03D5, 0x03BA,
    0x03BB, 0x03BC, 0x03BD, 0x03BF,
    // 0x70
    0x03C0, 0x03B8, 0x03C1, 0x03C3, 0x03C4, 0x03C5, 0x03D6, 0x03C9, 0x03BE, 0x03C8, 0x03B6, 0x007B,
    0x007C, 0x007D, 0x223C, 0x0000,
    // 0x80..0x9F: nothing
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    // 0xA0
    0x20AC, 0x03D2, 0x2032, 0x2264, 0x2044, 0x221E, 0x0192, 0x2663, 0x2666, 0x2665, 0x2660, 0x2194,
    0x2190, 0x2191, 0x2192, 0x2193,
    // 0xB0
    0x00B0, 0x00B1, 0x2033, 0x2265, 0x00D7, 0x221D, 0x2202, 0x2022, 0x00F7, 0x2260, 0x2261, 0x2248,
    0x2026, 0x23D0, 0x23AF, 0x21B5,
    // 0xC0
    0x2135, 0x2111, 0x211C, 0x2118, 0x2297, 0x2295, 0x2205, 0x2229, 0x222A, 0x2283, 0x2287, 0x2284,
    0x2282, 0x2286, 0x2208, 0x2209,
    // 0xD0
    0x2220, 0x2207, 0x00AE, 0x00A9, 0x2122, 0x220F, 0x221A, 0x22C5, 0x00AC, 0x2227, 0x2228, 0x21D4,
    0x21D0, 0x21D1, 0x21D2, 0x21D3,
    // 0xE0
    0x25CA, 0x27E8, 0x00AE, 0x00A9, 0x2122, 0x2211, 0x239B, 0x239C, 0x239D, 0x23A1, 0x23A2, 0x23A3,
    0x23A7, 0x23A8, 0x23A9, 0x23AA,
    // 0xF0
    0x0000, 0x27E9, 0x222B, 0x2320, 0x23AE, 0x2321, 0x239E, 0x239F, 0x23A0, 0x23A4, 0x23A5, 0x23A6,
    0x23AB, 0x23AC, 0x23AD, 0x0000,
};

}  // namespace

QString decodeUtf16(const std::uint8_t* bytes, std::size_t units)
{
    // `units` counts 16-bit units, so the caller must provide twice as many bytes. Each unit is
    // put together from two bytes, which makes alignment and host byte order irrelevant: 0x41 0x04
    // gives U+0441. Surrogate pairs pass through as two units.
    QString out;
    out.reserve(qsizetype(units));
    for (std::size_t i = 0; i < units; ++i)
        out.append(QChar(char16_t(bytes[2 * i] | (bytes[2 * i + 1] << 8))));
    return out;
}

QString decodeAnsi(const std::uint8_t* bytes, std::size_t size, std::uint8_t charset)
{
    if (charset == U_SYMBOL_CHARSET) {
        // SYMBOL_CHARSET: the bytes are glyph codes of the symbol font.
        QString out;
        // Byte 0x61 becomes U+0061 here; symbolToUnicode can later turn that into alpha.
        out.reserve(qsizetype(size));
        for (std::size_t i = 0; i < size; ++i)
            out.append(QChar(char16_t(bytes[i])));
        return out;
    }
    const char* page = codePage(charset);
    // Stops at the first mismatch. The shortest names have five characters, so index 5 is at worst
    // the terminating zero.
    if (page[2] == '1' && page[3] == '2' && page[4] == '5' && page[5] == '2')
        return decodeCp1252(bytes, size);
    return decodeWithIconv(page, bytes, size);
}

QString decodeAnsiWithAdvances(const std::uint8_t* bytes, std::size_t size, std::uint8_t charset,
                               const std::vector<double>& byteAdvances, std::vector<double>& charAdvances)
{
    // Cleared first, so that each early return leaves it empty, which tells the caller there are
    // no usable advances.
    charAdvances.clear();
    const QString text = decodeAnsi(bytes, size, charset);
    if (byteAdvances.size() < size)
        return text;
    const bool doubleByte = charset == U_SHIFTJIS_CHARSET || charset == U_HANGUL_CHARSET || charset == U_JOHAB_CHARSET ||
                            charset == U_GB2312_CHARSET || charset == U_CHINESEBIG5_CHARSET;
    if (!doubleByte) {
        // A decoder may return more or fewer units than bytes; the advances would then slide onto
        // the wrong characters, so they are dropped.
        if (std::size_t(text.size()) == size)
            charAdvances.assign(byteAdvances.begin(), byteAdvances.begin() + std::ptrdiff_t(size));
        return text;
    }
    // Lead bytes of the East Asian code pages open a two-byte character.
    auto lead = [charset](std::uint8_t b) {
        // Shift-JIS leaves a gap between its two lead ranges, where the single-byte half-width
        // katakana sit: 0xB1 stands alone here, but opens a pair in the other pages.
        if (charset == U_SHIFTJIS_CHARSET)
            return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
        return b >= 0x81 && b <= 0xFE;
    };
    std::vector<double> advances;
    for (std::size_t i = 0; i < size; ++i) {
        // Bytes 0x82 0xA0 0x41 with advances 6, 6, 7 give 12 and 7. A lead byte at the very end
        // has no partner and keeps its own advance.
        if (lead(bytes[i]) && i + 1 < size) {
            advances.push_back(byteAdvances[i] + byteAdvances[i + 1]);
            ++i;
        } else {
            advances.push_back(byteAdvances[i]);
        }
    }
    // Replacement characters for bad sequences can make the two counts differ; `charAdvances` then
    // stays empty.
    if (advances.size() == std::size_t(text.size()))
        charAdvances = std::move(advances);
    return text;
}

bool isSymbolFace(const QString& face)
{
    // A prefix match, so longer names such as "SymbolMT" count too, while "Euclid Symbol" must
    // match in full.
    return face.startsWith(QStringLiteral("Symbol"), Qt::CaseInsensitive) ||
           face.compare(QStringLiteral("Euclid Symbol"), Qt::CaseInsensitive) == 0;
}

QString symbolToUnicode(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (QChar ch : text) {
        char16_t c = ch.unicode();
        // U+F061 becomes 0x61, which the table turns into alpha (U+03B1), the same as a plain
        // U+0061.
        if (c >= 0xF020 && c <= 0xF0FF)
            c = char16_t(c - 0xF000);
        if (c >= 0x20 && c <= 0xFF) {
            const char16_t mapped = kSymbol[c - 0x20];
            // Codes with a zero entry, such as 0x7F, are dropped, so the result can be shorter
            // than the input. Characters below 0x20 or above 0xFF pass unchanged.
            if (mapped)
                out.append(QChar(mapped));
            continue;
        }
        out.append(QChar(c));
    }
    return out;
}

QString symbolToBytes(const QString& text)
{
    // Changes characters in place, so unlike symbolToUnicode it keeps the length and any
    // per-character advances still line up.
    QString out = text;
    for (QChar& ch : out)
        if (ch.unicode() >= 0xF020 && ch.unicode() <= 0xF0FF)
            ch = QChar(char16_t(ch.unicode() - 0xF000));
    return out;
}

QString textForSymbolFont(const QString& text, const QFontMetricsF& metrics)
{
    constexpr char16_t kGreekAlpha = 0x03B1;
    return metrics.inFont(QChar(kGreekAlpha)) ? symbolToUnicode(text) : symbolToBytes(text);
}

// The cast gives null both when there is no application object and when it is not a GUI one.
bool fontsAvailable() { return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr; }

bool isPrivateUse(char16_t c) { return c >= 0xE000 && c <= 0xF8FF; }

}  // namespace imaging::metafile
