#pragma once

#include <QFontMetricsF>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace imaging::metafile {

// Byte strings in metafiles (WMF text, EMR_EXTTEXTOUTA, WMF face names) are in
// the code page of the font's character set, as Windows would read them.
QString decodeAnsi(const std::uint8_t* bytes, std::size_t size, std::uint8_t charset);

// The same, carrying per-byte advances (WMF ExtTextOut, EMR_EXTTEXTOUTA) over
// to the decoded characters: a double-byte character gets the sum of its
// bytes' advances. `charAdvances` stays empty when they cannot be matched up.
QString decodeAnsiWithAdvances(const std::uint8_t* bytes, std::size_t size, std::uint8_t charset,
                               const std::vector<double>& byteAdvances, std::vector<double>& charAdvances);

// UTF-16LE as stored in EMF records; unaligned input is fine.
QString decodeUtf16(const std::uint8_t* bytes, std::size_t units);

// Windows' Symbol font puts Greek letters and mathematical signs on the
// Latin code points (and on U+F020..U+F0FF); fonts here are Unicode, so the
// text is moved to the real characters before it is drawn.
bool isSymbolFace(const QString& face);
QString symbolToUnicode(const QString& text);
// For a font that is itself symbol-encoded (as the Symbol substitute often
// is): U+F020..U+F0FF back to the byte codes the font expects.
QString symbolToBytes(const QString& text);

// Text in a Symbol face as the installed stand-in wants it: the real
// characters when the font is Unicode (it has alpha), the byte codes when
// it is symbol-encoded itself.
QString textForSymbolFont(const QString& text, const QFontMetricsF& metrics);

// Glyphs come from the platform's fonts, which only a GUI application has;
// without one no text is drawn.
bool fontsAvailable();

// Characters in the private use area only mean something in the font that
// defined them (Wingdings, MT Extra); nothing installed draws them.
bool isPrivateUse(char16_t c);

}  // namespace imaging::metafile
