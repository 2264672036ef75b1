// Draws a screenshot-like picture for the peer comparison: a desktop with
// overlapping windows, anti-aliased text in several sizes, flat panels,
// thin rules, icons, a gradient and a small photo-like patch. Such pictures
// (few flat colours, many anti-aliased edges) stress palette and PNG filter
// choices in the opposite way a photograph does. Deterministic: the same
// picture on every run of the same build.
//
//   picformats-make-screenshot OUT.png [WIDTH HEIGHT]   (default 2560 x 1440)

#include <QColor>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRandomGenerator>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace {

constexpr int kDefaultWidth = 2560;
constexpr int kDefaultHeight = 1440;
constexpr int kTitleBar = 30;
constexpr int kPanel = 36;
// Fixed so that every run draws the same noise.
constexpr quint32 kSeed = 20261221;

const char* const kWords[] = {"convert", "picture", "format", "window", "cell", "palette", "deflate",
                              "filter", "quality", "preview", "metafile", "record", "encoder", "decoder",
                              "画像", "形式", "保存", "変換", "tiff", "strip", "huffman", "gamma"};

QString sentence(QRandomGenerator& random, int words)
{
    QString text;
    for (int i = 0; i < words; ++i) {
        if (i)
            text += QLatin1Char(' ');
        text += QString::fromUtf8(kWords[random.bounded(int(std::size(kWords)))]);
    }
    return text;
}

void drawWindow(QPainter& p, QRandomGenerator& random, const QRect& frame, const QColor& accent)
{
    p.setClipRect(frame.adjusted(0, 0, 1, 1));
    p.setPen(QColor(0, 0, 0, 60));
    p.setBrush(QColor(250, 250, 250));
    p.drawRect(frame);
    p.fillRect(QRect(frame.left(), frame.top(), frame.width(), kTitleBar), accent);
    p.setPen(Qt::white);
    p.setFont(QFont(QStringLiteral("DejaVu Sans"), 11, QFont::Bold));
    p.drawText(frame.left() + 12, frame.top() + 20, sentence(random, 3));
    for (int i = 0; i < 3; ++i) {
        p.setBrush(QColor::fromHsv(i * 40, 180, 230));
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPoint(frame.right() - 20 - i * 24, frame.top() + kTitleBar / 2), 7, 7);
    }
    // A side bar of entries, then lines of text in the body.
    const QRect side(frame.left(), frame.top() + kTitleBar, frame.width() / 5, frame.height() - kTitleBar);
    p.fillRect(side, QColor(236, 238, 242));
    p.setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    for (int y = side.top() + 24; y < side.bottom() - 10; y += 26) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor::fromHsv(random.bounded(360), 120, 220));
        p.drawRoundedRect(QRect(side.left() + 10, y - 12, 16, 16), 3, 3);
        p.setPen(QColor(40, 40, 48));
        p.drawText(side.left() + 34, y, sentence(random, 1));
    }
    int y = frame.top() + kTitleBar + 28;
    const int left = side.right() + 20;
    for (int line = 0; y < frame.bottom() - 12; ++line, y += 20) {
        const bool heading = line % 9 == 0;
        p.setFont(QFont(heading ? QStringLiteral("DejaVu Serif") : QStringLiteral("DejaVu Sans Mono"), heading ? 14 : 10));
        p.setPen(heading ? accent.darker(150) : QColor::fromHsv((line * 37) % 360, line % 3 ? 0 : 200, 60));
        p.drawText(left, y, sentence(random, 3 + random.bounded(9)));
        if (heading) {
            p.setPen(QPen(QColor(200, 200, 210), 1));
            p.drawLine(left, y + 6, frame.right() - 20, y + 6);
            y += 8;
        }
    }
    p.setClipping(false);
}

void drawPhotoPatch(QImage& image, QRandomGenerator& random, const QRect& where)
{
    // Smooth colour fields with grain: what a photo thumbnail looks like.
    for (int y = where.top(); y <= where.bottom(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = where.left(); x <= where.right(); ++x) {
            const int u = x - where.left();
            const int v = y - where.top();
            const int grain = random.bounded(17) - 8;
            row[x] = qRgb(std::clamp(90 + u / 3 + grain, 0, 255), std::clamp(140 + v / 4 - u / 6 + grain, 0, 255),
                          std::clamp(200 - v / 3 + grain, 0, 255));
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: picformats-make-screenshot OUT.png [WIDTH HEIGHT]\n");
        return 2;
    }
    const int width = argc == 4 ? std::atoi(argv[2]) : kDefaultWidth;
    const int height = argc == 4 ? std::atoi(argv[3]) : kDefaultHeight;
    if (width < 400 || height < 300) {
        std::fprintf(stderr, "picformats-make-screenshot: at least 400 x 300\n");
        return 2;
    }
    // Fonts need a GUI application; no window is shown.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    QRandomGenerator random(kSeed);

    QImage image(width, height, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    QLinearGradient desktop(0, 0, width, height);
    desktop.setColorAt(0, QColor(38, 70, 110));
    desktop.setColorAt(1, QColor(120, 60, 110));
    p.fillRect(image.rect(), desktop);

    const QColor accents[] = {QColor(52, 101, 164), QColor(78, 154, 6), QColor(204, 0, 0), QColor(117, 80, 123)};
    const QRect windows[] = {
        QRect(width / 40, height / 20, width * 11 / 20, height * 7 / 10),
        QRect(width * 9 / 20, height / 8, width / 2, height * 3 / 5),
        QRect(width / 8, height / 2, width * 2 / 5, height * 2 / 5),
        QRect(width * 3 / 5, height / 2, width / 3, height * 2 / 5),
    };
    for (int i = 0; i < 4; ++i)
        drawWindow(p, random, windows[i], accents[i]);
    p.end();
    drawPhotoPatch(image, random, QRect(windows[3].left() + windows[3].width() / 4, windows[3].top() + 60,
                                        windows[3].width() / 2, windows[3].height() / 3));

    QPainter panel(&image);
    panel.fillRect(QRect(0, height - kPanel, width, kPanel), QColor(30, 30, 34));
    panel.setPen(QColor(220, 220, 220));
    panel.setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    for (int i = 0; i < 12; ++i) {
        panel.fillRect(QRect(10 + i * 44, height - kPanel + 6, 24, 24), QColor::fromHsv(i * 30, 160, 210));
    }
    panel.drawText(width - 120, height - 12, QStringLiteral("12:34  2026-12-21"));
    panel.end();

    if (!image.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "picformats-make-screenshot: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
