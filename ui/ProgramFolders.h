#pragma once

// Where the program's two working folders are: beside the program file.

#include "conversion/FileNames.h"

#include <string>
#include <string_view>

namespace ui {

// The running program file's full path (UTF-8), as the system reports it:
// symbolic links resolved, any length.
std::string runningProgramFile();

// The folder part of `programFile` (which ends in a delimiter), then
// `folderName`, then made to end in a delimiter.
std::string folderBesideProgram(std::string_view programFile, std::string_view folderName,
                                conversion::PathStyle style = conversion::kNativeStyle);

}  // namespace ui
