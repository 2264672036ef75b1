#pragma once

// What the window tells the user when a conversion did not write all five
// files, or wrote them from a picture that arrived only in part: the
// reasons in the window's language, made from the statuses and the
// completeness the conversion returned.

#include "conversion/Convert.h"
#include "imaging/core/Status.h"

#include <QString>

#include <bitset>

namespace ui {

// Which step of a conversion a status came from: the same status reads
// differently for the picked picture and for a file being written (a
// missing file there is a missing save folder).
enum class Step { Read, Save };

// One sentence, in Japanese, saying why `step` failed with `status`.
QString failureReason(Step step, imaging::Status status);

// The rows of the output format table that a run did not write.
using RowSet = std::bitset<conversion::kOutputFormats.size()>;
RowSet rowsNotWritten(const conversion::ConvertReport& report);

// The message box's title.
QString failureTitle();

// The message after converting `imagePath` into `saveFolder` (path texts as
// the window holds them), or an empty text when all five files were written
// from the whole picture. A metafile drawn only in part, because the rest
// would have taken too long, is said to be, with the files written from it.
QString failureMessage(const QString& imagePath, const QString& saveFolder,
                       const conversion::ConvertReport& report);

}  // namespace ui
