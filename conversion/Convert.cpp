#include "conversion/Convert.h"

#include "imaging/Objects.h"

#include <chrono>
#include <filesystem>

namespace conversion {

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::filesystem::path nativePath(std::string_view utf8)
{
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace

int ConvertReport::written() const
{
    int n = 0;
    for (const RowResult& row : rows)
        n += row.status == imaging::Status::Ok ? 1 : 0;
    return n;
}

ConvertReport convertPicture(std::string_view imagePath, std::string_view saveFolder)
{
    ConvertReport report;
    const auto decodeStart = Clock::now();
    imaging::Bitmap bitmap(nativePath(imagePath), false);
    report.decodeMilliseconds = millisecondsSince(decodeStart);
    report.decodeStatus = bitmap.lastStatus();
    if (!bitmap.empty()) {
        report.width = int(bitmap.width());
        report.height = int(bitmap.height());
    }

    imaging::Guid clsid;
    for (std::size_t i = 0; i < kOutputFormats.size(); ++i) {
        const OutputFormat& row = kOutputFormats[i];
        RowResult& result = report.rows[i];
        const auto rowStart = Clock::now();
        result.encoderIndex = imaging::FindEncoderByMimeType(row.mimeType, clsid);
        if (result.encoderIndex < 0)
            continue;
        result.status = bitmap.save(nativePath(outputPath(saveFolder, imagePath, row)), clsid);
        result.milliseconds = millisecondsSince(rowStart);
    }
    return report;
}

}  // namespace conversion
