#pragma once

// What the window tests share: the preview cells' places, pictures written
// by Qt's own writer (so our decoders never judge our encoders' output
// here), and pixel checks on the painted window.

#include "tests/support/Fixtures.h"
#include "ui/TForm1Seam.h"
#include "ui/Unit1.h"

#include <QBuffer>
#include <QColor>
#include <QCoreApplication>
#include <QHelpEvent>
#include <QImage>
#include <QPainter>
#include <QRect>
#include <QString>
#include <QTest>
#include <QTextDocument>
#include <QToolTip>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace testing_support {

// A window gone while its tool tip's measurement still runs leaves the
// measurement to end by itself; the test program ends only after every
// such measurement has, so none is left working while the process tears
// down.
class MeasurementsEnd : public ::testing::Environment {
public:
    void TearDown() override
    {
        while (ui::CellMeasurements::measuring() > 0)
            QTest::qWait(kPollMs);
    }

private:
    static constexpr int kPollMs = 10;
};
inline ::testing::Environment* const kMeasurementsEnd = ::testing::AddGlobalTestEnvironment(new MeasurementsEnd);

// Source first, then the outputs .bmp, .jpg, .gif, .png, .tif.
inline const std::array<QRect, 6> kCells = {{
    {10, 40, 110, 110},
    {10, 160, 110, 110},
    {130, 160, 110, 110},
    {250, 160, 110, 110},
    {370, 160, 110, 110},
    {490, 160, 110, 110},
}};
inline const std::array<const char*, 6> kCellNames = {"source", ".bmp", ".jpg", ".gif", ".png", ".tif"};
inline const std::array<const char*, 5> kOutputExtensions = {".bmp", ".jpg", ".gif", ".png", ".tif"};
// JPEG is lossy; every other cell must match exactly.
inline constexpr int kJpegCell = 2;

inline QString qtext(const std::filesystem::path& path)
{
    const std::u8string utf8 = path.u8string();
    return QString::fromUtf8(reinterpret_cast<const char*>(utf8.data()), qsizetype(utf8.size()));
}

inline std::string utf8(const std::filesystem::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

inline std::filesystem::path pathOf(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    return std::filesystem::path(std::u8string(bytes.begin(), bytes.end()));
}

// Written through our own file writer, so a name of any bytes works.
inline void writeQtImage(const std::filesystem::path& file, const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    ASSERT_TRUE(buffer.open(QIODevice::WriteOnly) && image.save(&buffer, "PNG")) << file;
    writeFile(file, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

inline void writeSolid(const std::filesystem::path& file, QSize size, QColor colour)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    writeQtImage(file, image);
}

// Deterministic noise: it does not compress, so every format's file is
// about as large as the pixels.
inline QImage noise(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    std::uint32_t state = 12345;
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x) {
            state = state * 1664525u + 1013904223u;
            image.setPixel(x, y, state >> 8);
        }
    return image;
}

// Sets or clears the immutable attribute, which stops root too (the tests
// run as root, where permission bits stop nothing). True when the
// attribute is now as asked.
inline bool setImmutable(const std::filesystem::path& path, bool on)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool done = false;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

// The client area as one paint of the window draws it (dpr 1).
inline QImage paintedWindow(QWidget& form)
{
    QImage image(form.size(), QImage::Format_RGB32);
    image.fill(Qt::magenta);
    form.render(&image);
    return image;
}

// The tool tip hovering `at` shows on `form`, as the user reads it (one
// fact a line); empty when no tip shows.
inline QString toolTipAt(QWidget& form, QPoint at)
{
    QHelpEvent event(QEvent::ToolTip, at, form.mapToGlobal(at));
    QCoreApplication::sendEvent(&form, &event);
    if (!QToolTip::isVisible())
        return {};
    QTextDocument document;
    document.setHtml(QToolTip::text());
    return document.toPlainText().replace(QChar::LineSeparator, QLatin1Char('\n'));
}

inline QColor background(const ui::TForm1& form) { return form.palette().color(QPalette::Button); }

inline int channelDistance(QColor a, QColor b)
{
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

// Every pixel of `area` within `tolerance` of `colour` (per channel).
inline ::testing::AssertionResult allPixels(const QImage& image, const QRect& area, QColor colour, int tolerance = 0)
{
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor found = image.pixelColor(x, y);
            if (channelDistance(found, colour) > tolerance)
                return ::testing::AssertionFailure()
                       << "pixel (" << x << "," << y << ") is " << found.name().toStdString() << ", expected "
                       << colour.name().toStdString() << " within " << tolerance;
        }
    return ::testing::AssertionSuccess();
}

// The ring of pixels just outside a cell: what a cell must not spill into.
inline ::testing::AssertionResult ringAround(const QImage& image, const QRect& cell, QColor colour)
{
    const QRect ring = cell.adjusted(-1, -1, 1, 1);
    for (const QRect& edge : {QRect(ring.left(), ring.top(), ring.width(), 1),
                              QRect(ring.left(), ring.bottom(), ring.width(), 1),
                              QRect(ring.left(), ring.top(), 1, ring.height()),
                              QRect(ring.right(), ring.top(), 1, ring.height())})
        if (auto result = allPixels(image, edge, colour); !result)
            return result;
    return ::testing::AssertionSuccess();
}

}  // namespace testing_support
