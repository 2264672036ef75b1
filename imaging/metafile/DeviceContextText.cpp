#include "imaging/metafile/DeviceContext.h"

#include "imaging/metafile/Geometry.h"
#include "imaging/metafile/SymbolFonts.h"
#include "imaging/metafile/TextCodec.h"

#include <QFontInfo>

#include <uemf.h>

#include <QFontMetricsF>

#include <algorithm>
#include <cmath>

// Text: a Qt font for the GDI one, and strings laid out on the baseline
// with GDI's alignment and advances.

namespace imaging::metafile {

namespace {

// The family half of a font's pitch and family byte.
constexpr std::uint8_t kFamilyMask = 0xF0;
// A font of height 0 is this many reference device pixels high.
constexpr double kDefaultEmDevicePixels = 12;
// How far a font's width may stretch or squeeze its glyphs.
constexpr double kMinWidthStretch = 0.2;
constexpr double kMaxWidthStretch = 5.0;
// Characters this many ems outside the target are not drawn.
constexpr double kVisibleMarginEms = 2;
// The least horizontal scale the run's advance is divided by.
constexpr double kMinScale = 1e-12;
// A Symbol stand-in that has Greek letters is a Unicode font.
constexpr char16_t kGreekAlpha = 0x03B1;
// Font weights: the default, the range, and the step they are asked for
// in. GDI's font mapper and fontconfig both pick among the weights a face
// has, named in hundreds; asking in hundreds keeps a file of fonts of many
// odd weights from making Qt match every one of them.
constexpr int kNormalWeight = 400;
constexpr int kMinWeight = 100, kMaxWeight = 900;
constexpr int kWeightStep = 100;

}  // namespace

QFont DeviceContext::makeFont() const
{
    const GdiFont& gf = state_.font;
    QFont font;
    QString face = gf.face.trimmed();
    QStringList families;
    if (!face.isEmpty())
        families << face;
    switch (gf.pitchAndFamily & kFamilyMask) {
    case U_FF_ROMAN: font.setStyleHint(QFont::Serif); families << QStringLiteral("Times New Roman"); break;
    case U_FF_MODERN: font.setStyleHint(QFont::TypeWriter); families << QStringLiteral("Courier New"); break;
    case U_FF_SCRIPT: font.setStyleHint(QFont::Cursive); break;
    case U_FF_DECORATIVE: font.setStyleHint(QFont::Decorative); break;
    default: font.setStyleHint(QFont::SansSerif); families << QStringLiteral("Arial"); break;
    }
    font.setFamilies(families);
    font.setPixelSize(int(kNominalFontPixels));
    const int weight = std::clamp(gf.weight > 0 ? gf.weight : kNormalWeight, kMinWeight, kMaxWeight);
    font.setWeight(QFont::Weight((weight + kWeightStep / 2) / kWeightStep * kWeightStep));
    font.setItalic(gf.italic);
    font.setUnderline(gf.underline);
    font.setStrikeOut(gf.strikeOut);
    font.setKerning(false);
    font.setHintingPreference(QFont::PreferNoHinting);
    font.setStyleStrategy(QFont::PreferOutline);
    return font;
}

double DeviceContext::logicalEm(const QFont& font) const
{
    const GdiFont& gf = state_.font;
    if (gf.height < 0)
        return -double(gf.height);
    if (gf.height > 0) {
        // A positive height is the cell (ascent plus descent), not the em.
        const QFontMetricsF metrics(font);
        const double cell = metrics.ascent() + metrics.descent();
        return cell > 0 ? double(gf.height) * kNominalFontPixels / cell : double(gf.height);
    }
    return 0;  // the caller picks a default size
}

bool DeviceContext::chargeFont(const QFont& font)
{
    if (matchedFonts_.contains(font))
        return true;
    if (!budget_.spend(fontMatchWork()))
        return false;
    matchedFonts_.insert(font);
    return true;
}

// A text run laid out for drawing: the font at its nominal size, the
// characters' origins along the baseline in nominal font units, and the
// mapping from those units to the target.
struct DeviceContext::TextLayout {
    QFont font;
    QString text;                 // as the font draws it
    qsizetype count = 0;          // characters drawn
    std::vector<double> xs, ys;   // origins, before alignment
    double width = 0;             // the run's advance
    double shiftX = 0;            // alignment along the baseline
    double baseline = 0;          // alignment across it
    double ascent = 0, descent = 0;
    double widest = 0;            // the font's widest glyph
    double emTarget = 0;          // the em in target pixels
    bool symbolFace = false;
    std::vector<qsizetype> origins;  // for each unit of `text`, the run's character it came from
    QTransform local;             // nominal font units to target
    QPointF reference;            // logical
    double advanceLogical = 0;    // the run's advance in logical units

    QPointF origin(qsizetype i) const { return QPointF(xs[std::size_t(i)] + shiftX, ys[std::size_t(i)] + baseline); }
    // The units drawn as one from `i` on: a surrogate pair, or a base with
    // its combining marks.
    qsizetype cluster(qsizetype i) const
    {
        qsizetype n = 1;
        if (text.at(i).isHighSurrogate() && i + 1 < count && text.at(i + 1).isLowSurrogate())
            n = 2;
        while (i + n < count && text.at(i + n).isMark())
            ++n;
        return n;
    }
    // Spaces and characters no installed font has are not drawn.
    bool skipped(char16_t c) const { return c == ' ' || (!symbolFace && isPrivateUse(c)); }
};

void DeviceContext::textOut(const TextRun& run)
{
    if (run.text.isEmpty() && !(run.options & U_ETO_OPAQUE))
        return;
    if (!fontsAvailable() || textChars_ >= kMaxTotalTextChars)
        return;
    textChars_ += std::size_t(run.text.size());
    const QTransform l2t = logicalToTarget();
    if (!saneTransform(l2t))
        return;

    // The opaque rectangle is filled whatever the background mode.
    if ((run.options & U_ETO_OPAQUE) && run.rect && !pathOpen_) {
        if (!chargeArea(*run.rect, PixelWork::Flat, false))
            return;
        prepareTransform();
        painter_.fillRect(run.rect->normalized(), state_.bkColor);
        drew_ = true;
    }
    if (run.text.isEmpty())
        return;

    TextLayout layout;
    if (!layOutText(run, l2t, layout) || !budget_.spend(textWork(glyphLoad(layout))))
        return;
    if (pathOpen_)
        addTextToPath(layout);
    else if (!paintText(run, layout))
        return;

    if (state_.textAlign & U_TA_UPDATECP) {
        const double sign = l2t.m11() < 0 ? -1.0 : 1.0;
        state_.currentPosition = layout.reference + QPointF(sign * layout.advanceLogical, 0);
    }
}

bool DeviceContext::layOutText(const TextRun& run, const QTransform& l2t, TextLayout& t)
{
    t.font = makeFont();
    if (!chargeFont(t.font))
        return false;
    const double emLogical = logicalEm(t.font);
    const double xScale = std::hypot(l2t.m11(), l2t.m12());
    const double yScale = std::hypot(l2t.m21(), l2t.m22());
    t.emTarget = emLogical * yScale;
    if (emLogical == 0)
        t.emTarget = kDefaultEmDevicePixels * meanScale(deviceToTarget_);
    const double targetScale = meanScale(base_);
    if (!std::isfinite(t.emTarget) || t.emTarget * targetScale < kMinTextPixels || t.emTarget > kMaxTextPixels)
        return false;
    // Glyphs scale with the mapping on each axis separately, as GDI stretches
    // text drawn into a rectangle of another shape.
    const double s = t.emTarget / kNominalFontPixels;
    const double sx = emLogical > 0 && yScale > 0 ? s * xScale / yScale : s;
    const QFontMetricsF metrics(t.font);
    t.ascent = metrics.ascent();
    t.descent = metrics.descent();

    t.text = run.text;
    const SymbolFont symbols = symbolFontOf(state_.font.face);
    t.symbolFace = symbols != SymbolFont::None;
    if (symbols == SymbolFont::Symbol) {
        // The installed stand-in for Symbol may be Unicode (then the text
        // moves to the real characters) or symbol-encoded itself.
        if (metrics.inFont(QChar(kGreekAlpha)))
            t.text = symbolFontToUnicode(symbols, t.text, t.origins);
        else
            t.text = symbolToBytes(t.text);
    } else if (t.symbolFace) {
        // A dingbat face that is installed draws its own codes; otherwise
        // its pictures come as Unicode symbols from a font that has them.
        if (QFontInfo(t.font).family().compare(state_.font.face.trimmed(), Qt::CaseInsensitive) == 0) {
            t.text = symbolToBytes(t.text);
        } else {
            t.text = symbolFontToUnicode(symbols, t.text, t.origins);
            QStringList families = symbolFallbackFamilies();
            families << t.font.families();
            t.font.setFamilies(families);
            if (!chargeFont(t.font))
                return false;
        }
    }
    const QFontMetricsF shown(t.font);
    t.ascent = shown.ascent();
    t.descent = shown.descent();
    t.widest = shown.maxWidth();

    double stretch = 1.0;
    if (state_.font.width > 0 && emLogical > 0) {
        const double natural = metrics.averageCharWidth() * emLogical / kNominalFontPixels;
        if (natural > 0)
            stretch = std::clamp(double(state_.font.width) / natural, kMinWidthStretch, kMaxWidthStretch);
    }

    t.reference = (state_.textAlign & U_TA_UPDATECP) ? state_.currentPosition : run.reference;
    const QPointF anchor = l2t.map(t.reference);
    if (absurd(QRectF(anchor, QSizeF(1, 1))))
        return false;
    const double baseAngle = std::atan2(l2t.m12(), l2t.m11()) * 180.0 / M_PI;
    const double angle = baseAngle - state_.font.escapement / 10.0;

    // Character origins along the baseline, in nominal font units.
    const double toLocal = xScale / (sx * stretch);
    t.count = std::min<qsizetype>(t.text.size(), qsizetype(kMaxTextChars));
    t.xs.reserve(std::size_t(t.count) + 1);
    t.ys.reserve(std::size_t(t.count) + 1);
    double x = 0, y = 0;
    const bool haveDx = !run.dx.empty();
    // The run's characters a cluster of the drawn text stands for: their
    // advances add up.
    auto source = [&](qsizetype unit) { return t.origins.empty() ? unit : t.origins[std::size_t(unit)]; };
    for (qsizetype i = 0; i < t.count;) {
        const qsizetype n = t.cluster(i);
        for (qsizetype j = 0; j < n; ++j) {
            t.xs.push_back(x);
            t.ys.push_back(y);
        }
        const std::size_t first = std::size_t(source(i));
        const std::size_t end = i + n < t.text.size() ? std::size_t(source(i + n)) : std::size_t(run.text.size());
        double advanceLocal = 0;
        if (haveDx) {
            for (std::size_t k = first; k < end && k < run.dx.size(); ++k)
                advanceLocal += run.dx[k] * toLocal;
        } else {
            advanceLocal = shown.horizontalAdvance(t.text.mid(i, n)) + state_.charExtra * toLocal;
        }
        x += advanceLocal;
        for (std::size_t k = first; k < end && k < run.dy.size(); ++k)
            y -= run.dy[k] * yScale / s;
        i += n;
    }
    t.width = x;

    if ((state_.textAlign & U_TA_CENTER) == U_TA_CENTER)
        t.shiftX = -t.width / 2;
    else if (state_.textAlign & U_TA_RIGHT)
        t.shiftX = -t.width;
    if ((state_.textAlign & U_TA_BASELINE) == U_TA_BASELINE)
        t.baseline = 0;
    else if (state_.textAlign & U_TA_BOTTOM)
        t.baseline = -t.descent;
    else
        t.baseline = t.ascent;

    t.local = QTransform::fromScale(sx * stretch, s) * QTransform().rotate(angle) *
              QTransform::fromTranslate(anchor.x(), anchor.y());
    t.advanceLogical = t.width * sx * stretch / std::max(xScale, kMinScale);
    return true;
}

GlyphLoad DeviceContext::glyphLoad(const TextLayout& t) const
{
    GlyphLoad load;
    const QTransform toDevice = t.local * base_;
    const bool large = kNominalFontPixels * std::sqrt(std::abs(toDevice.determinant())) >= kMaxCachedGlyphPixels;
    for (qsizetype i = 0; i < t.count;) {
        const qsizetype n = t.cluster(i);
        load.glyphs += 1;
        if (pathOpen_) {
            // Glyphs added to a path are all loaded as outlines, and
            // nothing is painted yet.
            load.outlined += 1;
        } else {
            // A glyph's ink may reach past its advance (a dx of 0 stacks
            // them): its box is at least the font's widest.
            const QPointF at = t.origin(i);
            const double next = i + n < t.count ? t.origin(i + n).x() : t.shiftX + t.width;
            const double width = std::max(std::abs(next - at.x()), t.widest);
            const QRectF box(at.x(), at.y() - t.ascent, width, t.ascent + t.descent);
            const Area a = areaWithin(toDevice.mapRect(box), visible_);
            load.pixels += a.pixels;
            if (a.pixels > 0 && large)
                load.outlined += 1;
        }
        i += n;
    }
    return load;
}

void DeviceContext::addTextToPath(const TextLayout& t)
{
    QPainterPath glyphs;
    for (qsizetype i = 0; i < t.count;) {
        const qsizetype n = t.cluster(i);
        if (!t.skipped(t.text.at(i).unicode()))
            glyphs.addText(t.origin(i), t.font, t.text.mid(i, n));
        i += n;
    }
    const QPainterPath mapped = t.local.map(glyphs);
    if (reservePathPoints(std::size_t(mapped.elementCount())))
        path_.addPath(mapped);
}

bool DeviceContext::paintText(const TextRun& run, const TextLayout& t)
{
    if (glyphWouldBeSliver(t.local * base_))
        return false;
    painter_.save();
    if ((run.options & U_ETO_CLIPPED) && run.rect) {
        prepareTransform();
        painter_.setClipRect(run.rect->normalized(), Qt::IntersectClip);
    }
    painter_.setTransform(t.local * base_);
    if (state_.bkMode == U_OPAQUE) {
        const QRectF box(t.shiftX, t.baseline - t.ascent, t.width, t.ascent + t.descent);
        if (!chargeDeviceArea((t.local * base_).mapRect(box), PixelWork::Flat, false)) {
            painter_.restore();
            return false;
        }
        painter_.fillRect(box, state_.bkColor);
    }
    painter_.setFont(t.font);
    painter_.setPen(state_.textColor);
    if (run.dx.empty() && run.dy.empty() && state_.charExtra == 0) {
        // The font's own advances: one string, shaped as a whole.
        QString visible = t.text.left(t.count);
        if (!t.symbolFace)
            for (QChar& c : visible)
                if (isPrivateUse(c.unicode()))
                    c = QChar(' ');
        painter_.drawText(QPointF(t.shiftX, t.baseline), visible);
    } else {
        // Characters placed far outside the target are not drawn.
        const double margin = kVisibleMarginEms * t.emTarget;
        const QRectF visible = target_.adjusted(-margin, -margin, margin, margin);
        for (qsizetype i = 0; i < t.count && budget_.inTime();) {
            const qsizetype n = t.cluster(i);
            if (!t.skipped(t.text.at(i).unicode()) && visible.contains(t.local.map(t.origin(i))))
                painter_.drawText(t.origin(i), t.text.mid(i, n));
            i += n;
        }
    }
    painter_.restore();
    drew_ = true;
    return true;
}

}  // namespace imaging::metafile
