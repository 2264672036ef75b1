// Every public EMF and WMF sample, including deliberately corrupted ones:
// each decodes (at its natural size and at a cell's size) and draws, or
// fails with a status, without crashing or hanging. Files not marked as
// corrupted must decode.

#include "imaging/CodecTable.h"
#include "imaging/Flat.h"
#include "imaging/metafile/Metafile.h"
#include "tests/support/Fixtures.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using imaging::Bytes;
using imaging::Picture;
using imaging::Status;

// Takes each sample through three routes, a decode at its natural size, a decode into 110 x 110
// and a direct draw through QPainter, and expects one and the same status from all three.
// cleanFailure lists the statuses a damaged sample may end with. The two tests hand their files
// one by one to checkFile, whose flag picks the EMF or the WMF player, and an empty corpus skips
// the test.
bool cleanFailure(Status s)
{
    return s == Status::CorruptData || s == Status::TruncatedData || s == Status::UnsupportedFeature ||
           s == Status::OutOfMemory;
}

void checkFile(const std::filesystem::path& file, bool emf)
{
    SCOPED_TRACE(file.filename().string());
    const std::vector<std::uint8_t> bytes = testing_support::readFile(file);
    const Bytes data(bytes.data(), bytes.size());
    // The file name alone marks a sample as damaged. The mark permits a failure but does not
    // demand one, so a damaged sample that still decodes passes.
    const bool damaged = file.filename().string().find("corrupt") != std::string::npos;

    Picture natural;
    const Status s = imaging::decodeBytes(data, {}, natural);
    EXPECT_TRUE(s == Status::Ok || (damaged && cleanFailure(s))) << imaging::statusText(s);
    if (s == Status::Ok) {
        EXPECT_GT(natural.width(), 0);
        EXPECT_LE(natural.width(), 4096);
        EXPECT_LE(natural.height(), 4096);
    }

    Picture cell;
    const Status r = imaging::decodeBytes(data, {110, 110}, cell);
    EXPECT_EQ(r, s) << imaging::statusText(r);
    if (r == Status::Ok) {
        EXPECT_EQ(cell.width(), 110);
        EXPECT_EQ(cell.height(), 110);
    }

    QImage canvas(130, 130, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::white);
    QPainter painter(&canvas);
    const QRectF target(10, 10, 110, 110);
    const Status d = emf ? imaging::metafile::drawEmf(data, painter, target, imaging::metafileDecoders())
                         : imaging::metafile::drawWmf(data, painter, target, imaging::metafileDecoders());
    EXPECT_EQ(d, s) << imaging::statusText(d);
    EXPECT_FALSE(painter.hasClipping());
    painter.end();
    // Nothing lands outside the cell.
    for (int i = 0; i < 130; ++i) {
        // Rows 2 and 127 keep clear of the target, which covers 10 to 120, so soft edges do not
        // count. The assertion leaves checkFile at the first stray pixel, and the next file still
        // runs.
        ASSERT_EQ(canvas.pixel(i, 2), qRgb(255, 255, 255));
        ASSERT_EQ(canvas.pixel(i, 127), qRgb(255, 255, 255));
    }
}

TEST(MetafileCorpus, EveryEmfDecodesOrFailsCleanly)
{
    const auto files = testing_support::corpusFiles("emf");
    if (files.empty())
        GTEST_SKIP() << "no EMF corpus";
    for (const auto& file : files)
        checkFile(file, true);
}

TEST(MetafileCorpus, EveryWmfDecodesOrFailsCleanly)
{
    const auto files = testing_support::corpusFiles("wmf");
    if (files.empty())
        GTEST_SKIP() << "no WMF corpus";
    for (const auto& file : files)
        checkFile(file, false);
}

}  // namespace
