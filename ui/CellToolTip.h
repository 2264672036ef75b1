#pragma once

// What hovering a preview cell tells, one fact a line: the file's name,
// path, format, pixel size and file size, and what its headers say of how
// it was written and what it could not keep; then, once measured off the
// window thread, what only its pixels tell: for an output how close it
// comes to its source, for the source how it arrived. All read from the
// files as they are, never from what the program meant to write.

#include "imaging/core/Codec.h"
#include "imaging/core/Files.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ui {

// The tool tip of a cell showing `file` (a path's bytes). `source` is the
// source file's path for an output cell, empty for the source cell itself.
// A cell whose save failed in the latest run says so and reads nothing: an
// older file of that name is not this run's result. Reads headers only;
// `measured` holds the lines measuredLines() made for these files as they
// are now, or is null while they are being measured. `writtenWith` is what
// the encoder said it did when it wrote `file` as it is now (never for a
// file another program has put in its place since), or null.
QString cellToolTip(const std::string& file, const std::string& source, bool notWrittenInLatestRun,
                    const QStringList* measured = nullptr, const imaging::WrittenWith* writtenWith = nullptr);

// The lines that need the pixels: decodes `file` (and `source`, for an
// output) whole. Runs on any thread; holds at most two decoded pictures.
QStringList measuredLines(const std::string& file, const std::string& source);

// The measured lines of each cell, made on a thread of their own one cell
// at a time and kept under the identities of the files they were measured
// from, so a file replaced since is measured again. Going away never waits
// for a measurement: the thread owns all it works with and is left to end
// by itself, and what it measures after that is dropped.
class CellMeasurements {
public:
    using Measure = std::function<QStringList(const std::string& file, const std::string& source)>;

    // `ready(cell)` runs on `context`'s thread when a cell's lines arrive;
    // `measure` makes them (measuredLines unless a test says otherwise).
    CellMeasurements(QObject* context, std::function<void(std::size_t cell)> ready,
                     Measure measure = measuredLines);
    ~CellMeasurements();
    CellMeasurements(const CellMeasurements&) = delete;
    CellMeasurements& operator=(const CellMeasurements&) = delete;

    // The lines kept for `cell` when they are of `file` and `source` as
    // they are now; otherwise asks for them (once) and answers null.
    const QStringList* find(std::size_t cell, const std::string& file, const std::string& source);

    // How many measurements are under way in the process, those of
    // measurements gone away included: while one is, the process must not
    // tear down what it works with (the application's fonts, the
    // libraries' state).
    static int measuring();

private:
    struct Key {
        std::string file, source;
        imaging::FileIdentity fileIdentity, sourceIdentity;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct Kept {
        Key key;
        QStringList lines;
    };
    struct Job {
        std::size_t cell;
        Key key;
    };
    // What the measuring thread shares with us, and owns with us.
    struct Shared;
    static std::optional<Key> keyNow(const std::string& file, const std::string& source);
    static void work(const std::shared_ptr<Shared>& shared);
    void arrived(const Job& job, const QStringList& lines);

    std::function<void(std::size_t)> ready_;
    std::vector<std::optional<Kept>> kept_;
    std::vector<std::optional<Key>> asked_;
    std::shared_ptr<Shared> shared_;
    bool started_ = false;
};

}  // namespace ui
