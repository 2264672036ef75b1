#include "conversion/Convert.h"

#include "imaging/Objects.h"
#include "imaging/core/Files.h"
#include "imaging/core/RowStream.h"
#include "imaging/core/Workers.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

namespace conversion {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kRows = kOutputFormats.size();
using Targets = std::array<std::filesystem::path, kRows>;
using Staged = std::array<imaging::StagedSave, kRows>;
// Nice levels the streamed encoders step back for the decode: at this many
// a thread weighs about a tenth of a normal one (Linux's scheduler weights
// 110 against 1024), so twenty of them still leave the decode most of a
// core.
constexpr int kEncoderNiceSteps = 10;

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}


// The cells made from the decoded source: the source's own, and the one
// its pixels give every row that writes them exactly (for a metafile not
// the same: its own cell is its drawing, the rows hold its raster).
struct DecodedCells {
    imaging::CellImage source;
    imaging::CellImage pixels;
};

// From the pixels the conversion decoded, never from a second decode; a
// metafile's own cell is drawn from its records. `identity` is the
// source's before the decode read it.
DecodedCells decodedCells(const imaging::Image& decoded, const std::filesystem::path& source,
                          const imaging::FileIdentity& identity, const CellLooks& looks)
{
    DecodedCells cells;
    cells.pixels = imaging::CellImage::reduced(decoded, identity, looks.source);
    cells.source = decoded.isMetafile() ? imaging::CellImage::render(source, looks.source) : cells.pixels;
    return cells;
}

// The files the rows wrote, as staged; an unknown one is all zeros.
std::array<imaging::FileIdentity, kRows> stagedIdentities(const std::array<imaging::StagedSave, kRows>& staged)
{
    std::array<imaging::FileIdentity, kRows> identities{};
    for (std::size_t i = 0; i < kRows; ++i)
        if (staged[i].staged() && imaging::fileIdentity(staged[i].stagedFile(), identities[i]) != imaging::Status::Ok)
            identities[i] = {};
    return identities;
}

// The identity of the file now at `target` when it is the one a row staged
// as `written`: putting it in place keeps its device, inode, size and
// modification time (the rename changes its change time only). Nothing
// when another file has taken its place meanwhile.
std::optional<imaging::FileIdentity> placedIdentity(const imaging::FileIdentity& written,
                                                    const std::filesystem::path& target)
{
    imaging::FileIdentity now;
    if (written.inode == 0 || imaging::fileIdentity(target, now) != imaging::Status::Ok ||
        now.device != written.device || now.inode != written.inode || now.size != written.size ||
        now.modifiedNs != written.modifiedNs)
        return std::nullopt;
    return now;
}

// A row's cell under the identity of its file just put in place, when the
// file is the one the cell was made of.
imaging::CellImage placedRowCell(const imaging::CellImage& pixels, const imaging::FileIdentity& written,
                                 const std::filesystem::path& target, const imaging::CellLook& look)
{
    const std::optional<imaging::FileIdentity> now = placedIdentity(written, target);
    return now ? pixels.sharedAs(*now, look) : imaging::CellImage();
}

// The cell of a row whose file does not hold the decoded pixels exactly,
// made as soon as the file is written: from the pixels its encoder says the
// file decodes to, or by decoding the file band by band; none when neither
// is possible without the whole picture in memory.
imaging::CellImage writtenRowCell(const imaging::StagedSave& staged, const imaging::EncodeRecord& record,
                                  const imaging::CellLook& look)
{
    if (record.indices.empty())
        return imaging::CellImage::renderInRows(staged.stagedFile(), look);
    imaging::FileIdentity identity;
    if (imaging::fileIdentity(staged.stagedFile(), identity) != imaging::Status::Ok)
        return {};
    return imaging::CellImage::indexed(record.indices, record.palette, identity, look);
}

// What the rows work with: where each writes, what its encoder says of
// what it wrote and, when cells are asked for, the cell each row that does
// not hold the decoded pixels exactly makes of its file.
struct RowWork {
    const Targets& targets;
    ConvertReport& report;
    Staged& staged;
    const CellLooks* looks = nullptr;
    std::array<imaging::EncodeRecord, kRows> records{};
    std::array<imaging::CellImage, kRows> cells{};

    // Row i's encode through `stage`, its encoder looked up as the window's
    // convert command looks it up, and its time; then its cell.
    template <typename Stage>
    void encode(std::size_t i, Stage&& stage)
    {
        RowResult& result = report.rows[i];
        const auto rowStart = Clock::now();
        imaging::Guid clsid;
        result.encoderIndex = imaging::FindEncoderByMimeType(kOutputFormats[i].mimeType, clsid);
        if (result.encoderIndex < 0)
            return;
        records[i] = {};
        cells[i] = {};
        result.status = stage(clsid);
        result.milliseconds = millisecondsSince(rowStart);
        if (result.status == imaging::Status::Ok && looks && !kOutputFormats[i].exact)
            cells[i] = writtenRowCell(staged[i], records[i], looks->rows[i]);
        records[i].indices = {};
        records[i].palette = {};
    }
};

// The encoders, each row on a thread of its own, on the rows the decode
// hands to `stream` as they become final: the decode is no serial step in
// front of them. They share the cores among themselves and the decode.
class StreamedRows {
public:
    StreamedRows(const imaging::RowStream& stream, RowWork& work)
        : row_([&, this] {
              for (std::size_t i = next_.fetch_add(1); i < kRows; i = next_.fetch_add(1))
                  work.encode(i, [&](const imaging::Guid& clsid) {
                      return imaging::stageStreamSave(stream, work.targets[i], clsid, work.staged[i],
                                                      &work.records[i]);
                  });
          })
    {
        threads_.start(unsigned(kRows), [this] {
            // The encoders wait for the decode, and never the other way: on
            // fewer cores than threads they take what the decode leaves.
            imaging::lowerThreadPriority(kEncoderNiceSteps);
            row_();
        });
    }
    // Once the decode has finished the stream: rows no thread could be
    // started for run here.
    void join()
    {
        threads_.join();
        row_();
    }

private:
    std::atomic<std::size_t> next_{0};
    const std::function<void()> row_;
    imaging::WorkerGroup threads_;
};

// The rows encoded from the decoded bitmap, side by side: when the decode
// ended in another picture than the rows it handed over (one that arrived
// only in part, or was reoriented or converted at the end), or failed.
void encodeFromBitmap(imaging::Bitmap& bitmap, RowWork& work)
{
    imaging::forEachJob(kRows, unsigned(kRows), [&](unsigned, std::size_t i) {
        work.staged[i] = imaging::StagedSave();
        work.encode(i, [&](const imaging::Guid& clsid) {
            return bitmap.stageSave(work.targets[i], clsid, work.staged[i], &work.records[i]);
        });
    });
}

// In table order, whatever order the encodes finished in.
void commitInOrder(ConvertReport& report, Staged& staged)
{
    for (std::size_t i = 0; i < kRows; ++i) {
        if (!staged[i].staged())
            continue;
        const auto commitStart = Clock::now();
        report.rows[i].status = staged[i].commit();
        report.rows[i].milliseconds += millisecondsSince(commitStart);
    }
}

// One flush of the folder, after the renames, makes them all last through a
// power cut; a row whose rename may not last is not written.
void keepRenames(const std::filesystem::path& anyTarget, ConvertReport& report)
{
    if (report.written() == 0)
        return;
    if (const imaging::Status s = imaging::flushFolderOf(anyTarget); s != imaging::Status::Ok)
        for (RowResult& row : report.rows)
            row.status = imaging::firstFailure(row.status, s);
}

}  // namespace

int ConvertReport::written() const
{
    int n = 0;
    for (const RowResult& row : rows)
        n += row.status == imaging::Status::Ok ? 1 : 0;
    return n;
}

ConvertReport convertPicture(std::string_view imagePath, std::string_view saveFolder, const CellLooks* cells)
{
    ConvertReport report;
    const auto start = Clock::now();
    const std::filesystem::path source = imaging::pathFromBytes(imagePath);
    Targets targets;
    for (std::size_t i = 0; i < kRows; ++i)
        targets[i] = imaging::pathFromBytes(outputPath(saveFolder, imagePath, kOutputFormats[i]));

    // Taken before the decode reads the file: cells made from its pixels
    // are of this version or a later one, which no longer matches.
    imaging::FileIdentity sourceIdentity;
    const bool identified = imaging::fileIdentity(source, sourceIdentity) == imaging::Status::Ok;

    // Nothing is put in place before the decode has ended and its outcome
    // is known: the staged files wait.
    Staged staged;
    RowWork work{targets, report, staged, cells};
    imaging::RowStream stream;
    StreamedRows streamed(stream, work);
    imaging::Bitmap bitmap(source, stream);
    report.decodeMilliseconds = millisecondsSince(start);
    report.decodeStatus = bitmap.lastStatus();
    if (!bitmap.empty()) {
        report.width = int(bitmap.width());
        report.height = int(bitmap.height());
        report.completeness = bitmap.completeness();
    }

    // The cells beside the rows, from the same pixels.
    DecodedCells decoded;
    const auto makeCells = [&] {
        if (identified)
            decoded = decodedCells(bitmap, source, sourceIdentity, *cells);
        else
            decoded.source = imaging::CellImage::render(source, cells->source);
    };
    imaging::WorkerGroup cellThread;
    const bool cellsAside = cells && cellThread.start(1, makeCells) == 1;

    streamed.join();
    if (!stream.finished())
        encodeFromBitmap(bitmap, work);
    const std::array<imaging::FileIdentity, kRows> written = stagedIdentities(staged);
    commitInOrder(report, staged);
    keepRenames(targets.front(), report);
    for (std::size_t i = 0; i < kRows; ++i)
        if (report.rows[i].status == imaging::Status::Ok)
            if (const std::optional<imaging::FileIdentity> placed = placedIdentity(written[i], targets[i]))
                report.rowRecords[i] = {*placed, work.records[i].writtenWith};

    cellThread.join();
    if (cells && !cellsAside)
        makeCells();
    bitmap = imaging::Bitmap();
    if (cells) {
        report.sourceCell = std::move(decoded.source);
        for (std::size_t i = 0; i < kRows; ++i) {
            if (report.rows[i].status != imaging::Status::Ok)
                continue;
            if (kOutputFormats[i].exact)
                report.rowCells[i] = placedRowCell(decoded.pixels, written[i], targets[i], cells->rows[i]);
            else if (work.cells[i].read())
                report.rowCells[i] = placedRowCell(work.cells[i], work.cells[i].identity(), targets[i], cells->rows[i]);
        }
    }
    report.totalMilliseconds = millisecondsSince(start);
    return report;
}

}  // namespace conversion
