#pragma once

// Symbol fonts put pictures and signs on the Latin code points (and on
// U+F020..U+F0FF, where Windows moves them in Unicode text). Without the
// font itself those codes would come out as letters, so they are moved to
// the Unicode characters they stand for and drawn in a font that has them.

#include <QString>
#include <QStringList>

#include <vector>

namespace imaging::metafile {

enum class SymbolFont { None, Symbol, Wingdings, Wingdings2, Wingdings3, Webdings, MtExtra };

SymbolFont symbolFontOf(const QString& face);

// The Unicode text a symbol font's codes stand for. `origins` gets, for
// each UTF-16 unit of the result, the index in `text` of the character it
// came from. Codes with no Unicode equivalent are left out.
QString symbolFontToUnicode(SymbolFont font, const QString& text, std::vector<qsizetype>& origins);

// Fonts that draw the symbols the dingbat faces map to.
QStringList symbolFallbackFamilies();

}  // namespace imaging::metafile
