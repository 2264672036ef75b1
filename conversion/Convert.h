#pragma once

#include "conversion/OutputFormats.h"
#include "imaging/core/Status.h"

#include <array>
#include <string>
#include <string_view>

namespace conversion {

// What one conversion did, for the bench and the tests; the window ignores it.
struct RowResult {
    int encoderIndex = -1;  // FindEncoderByMimeType's answer; negative skips the row
    imaging::Status status = imaging::Status::EncoderNotFound;
    double milliseconds = 0;
};

struct ConvertReport {
    imaging::Status decodeStatus = imaging::Status::GenericError;
    double decodeMilliseconds = 0;
    int width = 0;
    int height = 0;
    std::array<RowResult, kOutputFormats.size()> rows{};
    int written() const;
};

// The picture at `imagePath` decoded once, then saved under each row's output
// path in table order, each row looking up its own encoder; the decoded
// picture is released before returning. Needs a started imaging session.
// Failures skip their row and never stop the run.
ConvertReport convertPicture(std::string_view imagePath, std::string_view saveFolder);

}  // namespace conversion
