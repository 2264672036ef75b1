#pragma once

#include "conversion/OutputFormats.h"
#include "imaging/Cells.h"
#include "imaging/core/Status.h"

#include <array>
#include <string>
#include <string_view>

namespace conversion {

// What one conversion did, for the window, the bench and the tests.
struct RowResult {
    int encoderIndex = -1;  // FindEncoderByMimeType's answer; negative skips the row
    imaging::Status status = imaging::Status::EncoderNotFound;
    // The row's own time: its lookup and encode, then putting its file in
    // place.
    double milliseconds = 0;
};

// Where the window draws the source's cell and each row's, for the cells a
// conversion makes from the pixels it holds.
struct CellLooks {
    imaging::CellLook source;
    std::array<imaging::CellLook, kOutputFormats.size()> rows{};
};

// What a row's encoder said it wrote with, kept under the identity of the
// file the row put in place: a file of that name with another identity is
// not the one it describes.
struct RowRecord {
    imaging::FileIdentity identity;  // all zeros: no file known to be the one written
    imaging::WrittenWith writtenWith;
};

struct ConvertReport {
    imaging::Status decodeStatus = imaging::Status::GenericError;
    double decodeMilliseconds = 0;
    // The whole conversion, from the decode until the last file is in
    // place. The rows run side by side, so this is less than the decode
    // plus their times.
    double totalMilliseconds = 0;
    int width = 0;
    int height = 0;
    // How much of the picked file the decoded picture holds: the outputs are
    // written from a picture that arrived in part, and the window says so.
    imaging::Completeness completeness;
    std::array<RowResult, kOutputFormats.size()> rows{};
    // When asked for: the picked file's cell, made from the pixels decoded
    // (a metafile's drawn from its records), and the rows' cells, under the
    // identities of the files put in place: of the rows whose files hold
    // those pixels exactly, the same pixels; of the others, what their
    // encoders held of the pixels written (a GIF's indices) or their files
    // decoded band by band (a JPEG), never a whole second picture. A row
    // without a cell here is drawn from its file.
    imaging::CellImage sourceCell;
    std::array<imaging::CellImage, kOutputFormats.size()> rowCells;
    std::array<RowRecord, kOutputFormats.size()> rowRecords;
    int written() const;
};

// The picture at `imagePath` decoded once, then written under each row's
// output path. The rows are encoded side by side, each looking up its own
// encoder and writing into a temporary file beside its target; then the files
// take their targets' places in table order. A failing row leaves its target
// as it was and never stops the others. With `cells`, the cells it can make
// from the pixels it decoded are made meanwhile, as the window's paint would
// draw them from the files (report.sourceCell, report.rowCells). The decoded
// picture is released before returning. Needs a started imaging session.
ConvertReport convertPicture(std::string_view imagePath, std::string_view saveFolder,
                             const CellLooks* cells = nullptr);

}  // namespace conversion
