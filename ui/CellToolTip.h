#pragma once

// What hovering a preview cell tells: the file's name, format, pixel size
// and file size, read from the file at that moment, and for an output its
// size against the source file's.

#include <QString>

#include <string>

namespace ui {

// The tool tip of a cell showing `file` (a path's bytes). `source` is the
// source file's path for an output cell, empty for the source cell itself.
// A cell whose save failed in the latest run says so and reads nothing: an
// older file of that name is not this run's result.
QString cellToolTip(const std::string& file, const std::string& source, bool notWrittenInLatestRun);

}  // namespace ui
