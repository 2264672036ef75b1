// Draws the program's icon, MAINICON, at the sizes a desktop asks for and
// writes one PNG per size plus an ICO holding them all (for Windows builds).
//
//   picformats-make-icon OUTDIR   ->  OUTDIR/{16,24,32,48,256}.png, OUTDIR/picformats.ico

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPolygonF>

#include <array>
#include <cstdio>

namespace {

constexpr std::array<int, 5> kSizes = {256, 48, 32, 24, 16};

// A photo card (sky, sun, hill) with, from 32 pixels up, a strip of five
// tiles: one picture becoming five.
QImage drawIcon(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    const qreal margin = size <= 16 ? 0.5 : s * 0.04;
    const QRectF card(margin, margin, s - 2 * margin, s - 2 * margin);
    const qreal radius = s * 0.14;

    QPainterPath cardPath;
    cardPath.addRoundedRect(card, radius, radius);
    QLinearGradient sky(card.topLeft(), card.bottomLeft());
    sky.setColorAt(0.0, QColor(0x2f, 0x6f, 0xc0));
    sky.setColorAt(1.0, QColor(0xa8, 0xdc, 0xf5));
    p.fillPath(cardPath, sky);

    p.save();
    p.setClipPath(cardPath);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xff, 0xd2, 0x3f));
    p.drawEllipse(QPointF(s * 0.70, s * 0.30), s * 0.13, s * 0.13);
    const bool tiles = size >= 32;
    const qreal ground = tiles ? s * 0.70 : s;
    QPolygonF hill;
    hill << QPointF(card.left(), ground) << QPointF(card.left(), s * 0.62) << QPointF(s * 0.38, s * 0.40)
         << QPointF(s * 0.62, s * 0.60) << QPointF(s * 0.78, s * 0.50) << QPointF(card.right(), s * 0.64)
         << QPointF(card.right(), ground);
    p.setBrush(QColor(0x3a, 0x9a, 0x45));
    p.drawPolygon(hill);
    if (tiles) {
        p.fillRect(QRectF(card.left(), ground, card.width(), card.bottom() - ground), QColor(0xf4, 0xf4, 0xf0));
        static const std::array<QColor, 5> kTileColours = {QColor(0xd9, 0x3b, 0x3b), QColor(0xf0, 0x93, 0x1e),
                                                            QColor(0x8c, 0xc1, 0x3f), QColor(0x1e, 0xa5, 0xa0),
                                                            QColor(0x7a, 0x4f, 0xc2)};
        const qreal gap = s * 0.03;
        const qreal tile = (card.width() - 2 * s * 0.06 - 4 * gap) / 5;
        const qreal top = ground + (card.bottom() - ground - tile) / 2;
        for (std::size_t i = 0; i < kTileColours.size(); ++i)
            p.fillRect(QRectF(card.left() + s * 0.06 + double(i) * (tile + gap), top, tile, tile), kTileColours[i]);
    }
    p.restore();

    QPen edge(QColor(0x1b, 0x3d, 0x6e));
    edge.setWidthF(qMax<qreal>(1.0, s / 48));
    p.setPen(edge);
    p.setBrush(Qt::NoBrush);
    p.drawPath(cardPath);
    p.end();
    return image.convertToFormat(QImage::Format_ARGB32);
}

QByteArray pngBytes(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

void putU16(QByteArray& out, int v)
{
    out.append(char(v & 0xff));
    out.append(char((v >> 8) & 0xff));
}

void putU32(QByteArray& out, qint64 v)
{
    putU16(out, int(v & 0xffff));
    putU16(out, int((v >> 16) & 0xffff));
}

// An icon directory with one PNG-compressed 32-bit entry per size, largest
// first; width and height 0 stand for 256.
QByteArray icoFile(const std::array<QByteArray, kSizes.size()>& pngs)
{
    QByteArray out;
    putU16(out, 0);
    putU16(out, 1);
    putU16(out, int(kSizes.size()));
    qint64 offset = 6 + 16 * qint64(kSizes.size());
    for (std::size_t i = 0; i < kSizes.size(); ++i) {
        out.append(char(kSizes[i] >= 256 ? 0 : kSizes[i]));
        out.append(char(kSizes[i] >= 256 ? 0 : kSizes[i]));
        out.append(char(0));  // no palette
        out.append(char(0));
        putU16(out, 1);   // planes
        putU16(out, 32);  // bits per pixel
        putU32(out, pngs[i].size());
        putU32(out, offset);
        offset += pngs[i].size();
    }
    for (const QByteArray& png : pngs)
        out.append(png);
    return out;
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.flush();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: picformats-make-icon OUTDIR\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    if (!out.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "picformats-make-icon: cannot make %s\n", argv[1]);
        return 1;
    }
    std::array<QByteArray, kSizes.size()> pngs;
    for (std::size_t i = 0; i < kSizes.size(); ++i) {
        pngs[i] = pngBytes(drawIcon(kSizes[i]));
        if (pngs[i].isEmpty() || !writeFile(out.filePath(QStringLiteral("%1.png").arg(kSizes[i])), pngs[i])) {
            std::fprintf(stderr, "picformats-make-icon: cannot write the %d-pixel image\n", kSizes[i]);
            return 1;
        }
    }
    if (!writeFile(out.filePath(QStringLiteral("picformats.ico")), icoFile(pngs))) {
        std::fprintf(stderr, "picformats-make-icon: cannot write picformats.ico\n");
        return 1;
    }
    return 0;
}
