#include "imaging/metafile/ObjectTable.h"

#include <uemf.h>

#include <algorithm>
#include <bit>

namespace imaging::metafile {

namespace {

constexpr std::size_t kSlotsPerWord = 64;

// Stock objects GDI added after uemf.h was written.
constexpr std::uint32_t kDcBrush = U_STOCK_OBJECT | 18;
constexpr std::uint32_t kDcPen = U_STOCK_OBJECT | 19;

// A COLORREF's flags byte for PALETTEINDEX.
constexpr std::uint8_t kPaletteIndexFlag = 0x01;

// The palette a device context starts with: the twenty static colours.
const QColor kDefaultPalette[] = {
    {0, 0, 0},       {128, 0, 0},     {0, 128, 0},     {128, 128, 0},   {0, 0, 128},
    {128, 0, 128},   {0, 128, 128},   {192, 192, 192}, {192, 220, 192}, {166, 202, 240},
    {255, 251, 240}, {160, 160, 164}, {128, 128, 128}, {255, 0, 0},     {0, 255, 0},
    {255, 255, 0},   {0, 0, 255},     {255, 0, 255},   {0, 255, 255},   {255, 255, 255},
};

GdiPen stockPen(QColor colour, std::uint32_t style)
{
    GdiPen p;
    p.style = style;
    p.color = colour;
    return p;
}

GdiFont stockFont(const char* face, std::uint8_t pitchAndFamily)
{
    GdiFont f;
    f.face = QString::fromLatin1(face);
    f.pitchAndFamily = pitchAndFamily;
    return f;
}

}  // namespace

GdiColour gdiColour(std::uint8_t red, std::uint8_t green, std::uint8_t blue, std::uint8_t flags)
{
    GdiColour c(QColor(red, green, blue));
    if (flags == kPaletteIndexFlag)
        c.paletteIndex = std::uint16_t(red | green << 8);
    return c;
}

QColor paletteColour(const std::vector<QColor>& palette, std::uint16_t index)
{
    if (palette.empty())
        return kDefaultPalette[index < std::size(kDefaultPalette) ? index : 0];
    return palette[index < palette.size() ? index : 0];
}

GdiPen createdPen(std::uint32_t style, double width, const GdiColour& colour)
{
    GdiPen pen;
    pen.style = style;
    pen.width = width;
    pen.color = colour.rgb;
    pen.paletteIndex = colour.paletteIndex;
    const std::uint32_t dashes = pen.style & U_PS_STYLE_MASK;
    if (pen.width > 1 && dashes >= U_PS_DASH && dashes <= U_PS_DASHDOTDOT)
        pen.style = (pen.style & ~std::uint32_t{U_PS_STYLE_MASK}) | U_PS_SOLID;
    return pen;
}

GdiBrush createdBrush(std::uint32_t style, const GdiColour& colour, std::uint32_t hatch)
{
    GdiBrush b;
    b.style = style;
    b.color = colour.rgb;
    b.paletteIndex = colour.paletteIndex;
    b.hatch = hatch;
    if (b.style != U_BS_SOLID && b.style != U_BS_NULL && b.style != U_BS_HATCHED)
        b.style = U_BS_SOLID;
    return b;
}

void FreeSlots::grow(std::size_t count)
{
    if (count <= size_)
        return;
    const std::size_t words = (count + kSlotsPerWord - 1) / kSlotsPerWord;
    words_.resize(words, 0);
    summary_.resize((words + kSlotsPerWord - 1) / kSlotsPerWord, 0);
    const std::size_t from = size_;
    size_ = count;
    for (std::size_t slot = from; slot < count; ++slot)
        setBit(slot, true);
}

void FreeSlots::setBit(std::size_t slot, bool free)
{
    const std::size_t word = slot / kSlotsPerWord;
    const std::uint64_t bit = std::uint64_t{1} << (slot % kSlotsPerWord);
    if (free)
        words_[word] |= bit;
    else
        words_[word] &= ~bit;
    const std::uint64_t summaryBit = std::uint64_t{1} << (word % kSlotsPerWord);
    if (words_[word])
        summary_[word / kSlotsPerWord] |= summaryBit;
    else
        summary_[word / kSlotsPerWord] &= ~summaryBit;
}

void FreeSlots::markUsed(std::size_t slot)
{
    if (slot < size_)
        setBit(slot, false);
}

void FreeSlots::markFree(std::size_t slot)
{
    if (slot < size_)
        setBit(slot, true);
}

bool FreeSlots::isFree(std::size_t slot) const
{
    return slot < size_ && (words_[slot / kSlotsPerWord] >> (slot % kSlotsPerWord) & 1);
}

std::optional<std::size_t> FreeSlots::lowest() const
{
    for (std::size_t s = 0; s < summary_.size(); ++s) {
        if (!summary_[s])
            continue;
        const std::size_t word = s * kSlotsPerWord + std::size_t(std::countr_zero(summary_[s]));
        return word * kSlotsPerWord + std::size_t(std::countr_zero(words_[word]));
    }
    return std::nullopt;
}

void ObjectTable::grow(std::size_t count)
{
    if (count <= slots_.size())
        return;
    slots_.resize(count);
    free_.grow(count);
}

void ObjectTable::store(std::size_t index, GdiObject object)
{
    slots_[index] = std::move(object);
    if (std::holds_alternative<std::monostate>(slots_[index]))
        free_.markFree(index);
    else
        free_.markUsed(index);
}

void ObjectTable::reserve(std::size_t count) { grow(std::min(count, kMaxObjects)); }

void ObjectTable::put(std::uint32_t index, GdiObject object)
{
    if (index >= kMaxObjects)
        return;
    grow(std::size_t(index) + 1);
    store(index, std::move(object));
}

void ObjectTable::putInFreeSlot(GdiObject object)
{
    if (const std::optional<std::size_t> slot = free_.lowest()) {
        store(*slot, std::move(object));
        return;
    }
    // The header undercounted its objects; GDI would fail, a reader
    // grows the table (bounded).
    if (slots_.size() < kMaxObjects) {
        grow(slots_.size() + 1);
        store(slots_.size() - 1, std::move(object));
    }
}

void ObjectTable::remove(std::uint32_t index)
{
    if (index < slots_.size())
        store(index, std::monostate{});
}

const GdiObject* ObjectTable::find(std::uint32_t index) const
{
    if (index >= slots_.size() || std::holds_alternative<std::monostate>(slots_[index]))
        return nullptr;
    return &slots_[index];
}

const GdiBrush* ObjectTable::brush(std::uint32_t index) const
{
    const GdiObject* o = find(index);
    return o ? std::get_if<GdiBrush>(o) : nullptr;
}

const GdiRegion* ObjectTable::region(std::uint32_t index) const
{
    const GdiObject* o = find(index);
    return o ? std::get_if<GdiRegion>(o) : nullptr;
}

GdiPalette* ObjectTable::palette(std::uint32_t index)
{
    return index < slots_.size() ? std::get_if<GdiPalette>(&slots_[index]) : nullptr;
}

void ObjectTable::setPaletteEntries(std::uint32_t index, std::uint32_t start, const std::vector<QColor>& entries)
{
    GdiPalette* p = palette(index);
    if (!p || start >= p->entries.size())
        return;
    for (std::size_t i = 0; i < entries.size() && start + i < p->entries.size(); ++i)
        p->entries[start + i] = entries[i];
}

void ObjectTable::resizePalette(std::uint32_t index, std::uint32_t count)
{
    if (GdiPalette* p = palette(index))
        p->entries.resize(std::min<std::uint32_t>(count, std::uint32_t(kMaxPaletteEntries)), Qt::black);
}

GdiBrush ObjectTable::stockBrush(std::uint32_t index)
{
    GdiBrush b;
    b.style = U_BS_SOLID;
    switch (index | U_STOCK_OBJECT) {
    case U_LTGRAY_BRUSH: b.color = QColor(0xC0, 0xC0, 0xC0); break;
    case U_GRAY_BRUSH: b.color = QColor(0x80, 0x80, 0x80); break;
    case U_DKGRAY_BRUSH: b.color = QColor(0x40, 0x40, 0x40); break;
    case U_BLACK_BRUSH: b.color = Qt::black; break;
    case U_NULL_BRUSH: b.style = U_BS_NULL; break;
    default: b.color = Qt::white; break;
    }
    return b;
}

GdiObject ObjectTable::stock(std::uint32_t index)
{
    switch (index | U_STOCK_OBJECT) {
    case U_WHITE_BRUSH:
    case U_LTGRAY_BRUSH:
    case U_GRAY_BRUSH:
    case U_DKGRAY_BRUSH:
    case U_BLACK_BRUSH:
    case U_NULL_BRUSH:
    case kDcBrush: return stockBrush(index);
    case U_WHITE_PEN: return stockPen(Qt::white, U_PS_SOLID);
    case U_BLACK_PEN:
    case kDcPen: return stockPen(Qt::black, U_PS_SOLID);
    case U_NULL_PEN: return stockPen(Qt::black, U_PS_NULL);
    case U_OEM_FIXED_FONT:
    case U_ANSI_FIXED_FONT:
    case U_SYSTEM_FIXED_FONT: return stockFont("Courier New", U_FF_MODERN | U_FIXED_PITCH);
    case U_ANSI_VAR_FONT:
    case U_SYSTEM_FONT:
    case U_DEVICE_DEFAULT_FONT:
    case U_DEFAULT_GUI_FONT: return stockFont("Arial", U_FF_SWISS | U_DEFAULT_PITCH);
    case U_DEFAULT_PALETTE: return GdiPalette{};
    default: return std::monostate{};
    }
}

}  // namespace imaging::metafile
