#include "imaging/metafile/DeviceContext.h"

#include "imaging/metafile/Geometry.h"
#include "imaging/metafile/TextCodec.h"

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

}  // namespace

QFont DeviceContext::makeFont(double& emLogical) const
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
    font.setPixelSize(64);
    font.setWeight(QFont::Weight(std::clamp(gf.weight > 0 ? gf.weight : 400, 100, 900)));
    font.setItalic(gf.italic);
    font.setUnderline(gf.underline);
    font.setStrikeOut(gf.strikeOut);
    font.setKerning(false);
    font.setHintingPreference(QFont::PreferNoHinting);
    font.setStyleStrategy(QFont::PreferOutline);

    const QFontMetricsF metrics(font);
    if (gf.height < 0) {
        emLogical = -double(gf.height);
    } else if (gf.height > 0) {
        // A positive height is the cell (ascent plus descent), not the em.
        const double cell = metrics.ascent() + metrics.descent();
        emLogical = cell > 0 ? double(gf.height) * 64.0 / cell : double(gf.height);
    } else {
        emLogical = 0;  // the caller picks a default size
    }
    return font;
}

void DeviceContext::textOut(const TextRun& run)
{
    if (run.text.isEmpty() && !(run.options & U_ETO_OPAQUE))
        return;
    if (!charge(std::uint64_t(run.text.size()) * kWorkPerChar + kWorkPerChar) || !fontsAvailable())
        return;
    if (textChars_ >= kMaxTotalTextChars)
        return;
    textChars_ += std::size_t(run.text.size());
    const QTransform l2t = logicalToTarget();
    if (!saneTransform(l2t))
        return;

    // The opaque rectangle is filled whatever the background mode.
    if ((run.options & U_ETO_OPAQUE) && run.rect && !pathOpen_) {
        prepareTransform();
        painter_.fillRect(run.rect->normalized(), state_.bkColor);
        drew_ = true;
    }
    if (run.text.isEmpty())
        return;

    double emLogical = 0;
    QFont font = makeFont(emLogical);
    const double xScale = std::hypot(l2t.m11(), l2t.m12());
    const double yScale = std::hypot(l2t.m21(), l2t.m22());
    double emTarget = emLogical * yScale;
    if (emLogical == 0)
        emTarget = 12.0 * meanScale(deviceToTarget_);
    const double targetScale = meanScale(base_);
    if (!std::isfinite(emTarget) || emTarget * targetScale < 0.5 || emTarget > 20000)
        return;
    // Glyphs scale with the mapping on each axis separately, as GDI stretches
    // text drawn into a rectangle of another shape.
    const double s = emTarget / 64.0;
    const double sx = emLogical > 0 && yScale > 0 ? s * xScale / yScale : s;
    const QFontMetricsF metrics(font);

    QString text = run.text;
    const bool symbolFace = isSymbolFace(state_.font.face);
    if (symbolFace) {
        // The installed stand-in for Symbol may be Unicode (then the text
        // moves to the real characters) or symbol-encoded itself.
        text = textForSymbolFont(text, metrics);
    }

    double stretch = 1.0;
    if (state_.font.width > 0 && emLogical > 0) {
        const double natural = metrics.averageCharWidth() * emLogical / 64.0;
        if (natural > 0)
            stretch = std::clamp(double(state_.font.width) / natural, 0.2, 5.0);
    }

    const QPointF reference = (state_.textAlign & U_TA_UPDATECP) ? state_.currentPosition : run.reference;
    const QPointF anchor = l2t.map(reference);
    if (absurd(QRectF(anchor, QSizeF(1, 1))))
        return;
    const double baseAngle = std::atan2(l2t.m12(), l2t.m11()) * 180.0 / M_PI;
    const double angle = baseAngle - state_.font.escapement / 10.0;

    // Character origins along the baseline, in nominal (64 px) font units.
    const double toLocal = xScale / (sx * stretch);
    std::vector<double> xs;
    std::vector<double> ys;
    const qsizetype n = std::min<qsizetype>(text.size(), qsizetype(kMaxTextChars));
    xs.reserve(std::size_t(n) + 1);
    ys.reserve(std::size_t(n) + 1);
    double x = 0, y = 0;
    const bool haveDx = !run.dx.empty();
    for (qsizetype i = 0; i < n; ++i) {
        xs.push_back(x);
        ys.push_back(y);
        const std::size_t k = std::size_t(i);
        double advanceLocal = 0;
        if (haveDx && k < run.dx.size())
            advanceLocal = run.dx[k] * toLocal;
        else
            advanceLocal = metrics.horizontalAdvance(text.at(i)) + state_.charExtra * toLocal;
        x += advanceLocal;
        if (k < run.dy.size())
            y -= run.dy[k] * yScale / s;
    }
    const double width = x;

    double shiftX = 0;
    if ((state_.textAlign & U_TA_CENTER) == U_TA_CENTER)
        shiftX = -width / 2;
    else if (state_.textAlign & U_TA_RIGHT)
        shiftX = -width;
    double baseline = 0;
    if ((state_.textAlign & U_TA_BASELINE) == U_TA_BASELINE)
        baseline = 0;
    else if (state_.textAlign & U_TA_BOTTOM)
        baseline = -metrics.descent();
    else
        baseline = metrics.ascent();

    const QTransform local = QTransform::fromScale(sx * stretch, s) * QTransform().rotate(angle) *
                             QTransform::fromTranslate(anchor.x(), anchor.y());

    if (pathOpen_) {
        QPainterPath glyphs;
        for (qsizetype i = 0; i < n; ++i) {
            const char16_t c = text.at(i).unicode();
            if (c == ' ' || (!symbolFace && isPrivateUse(c)))
                continue;
            glyphs.addText(QPointF(xs[std::size_t(i)] + shiftX, ys[std::size_t(i)] + baseline), font, text.mid(i, 1));
        }
        const QPainterPath mapped = local.map(glyphs);
        if (reservePathPoints(std::size_t(mapped.elementCount())))
            path_.addPath(mapped);
    } else {
        if (glyphWouldBeSliver(local * base_))
            return;
        painter_.save();
        if ((run.options & U_ETO_CLIPPED) && run.rect) {
            prepareTransform();
            painter_.setClipRect(run.rect->normalized(), Qt::IntersectClip);
        }
        painter_.setTransform(local * base_);
        if (state_.bkMode == U_OPAQUE)
            painter_.fillRect(QRectF(shiftX, baseline - metrics.ascent(), width, metrics.ascent() + metrics.descent()),
                              state_.bkColor);
        painter_.setFont(font);
        painter_.setPen(state_.textColor);
        if (!haveDx && run.dy.empty() && state_.charExtra == 0) {
            QString visible = text.left(n);
            if (!symbolFace)
                for (QChar& c : visible)
                    if (isPrivateUse(c.unicode()))
                        c = QChar(' ');
            painter_.drawText(QPointF(shiftX, baseline), visible);
        } else {
            // Characters placed far outside the target are not drawn.
            const QRectF visible = target_.adjusted(-2 * emTarget, -2 * emTarget, 2 * emTarget, 2 * emTarget);
            for (qsizetype i = 0; i < n; ++i) {
                const QChar c = text.at(i);
                if (c == QChar(' ') || (!symbolFace && isPrivateUse(c.unicode())))
                    continue;
                if (!visible.contains(local.map(QPointF(xs[std::size_t(i)] + shiftX, ys[std::size_t(i)] + baseline))))
                    continue;
                qsizetype len = 1;
                if (c.isHighSurrogate() && i + 1 < n && text.at(i + 1).isLowSurrogate())
                    len = 2;
                painter_.drawText(QPointF(xs[std::size_t(i)] + shiftX, ys[std::size_t(i)] + baseline), text.mid(i, len));
                i += len - 1;
            }
        }
        painter_.restore();
        drew_ = true;
    }

    if (state_.textAlign & U_TA_UPDATECP) {
        const double advanceLogical = width * sx * stretch / std::max(xScale, 1e-12);
        const double sign = l2t.m11() < 0 ? -1.0 : 1.0;
        state_.currentPosition = reference + QPointF(sign * advanceLogical, 0);
    }
}

}  // namespace imaging::metafile
