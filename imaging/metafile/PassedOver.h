#pragma once

// The records a playback reaches and does not draw, told apart by kind, so
// that a picture can say what its drawing leaves out: record types its
// format's table (RecordKinds.h) has no kind for, records too damaged to
// read, and kinds the player reads past without drawing (Charge::Skipped:
// flood fills, colour management, rendering hints), comments aside (they
// hold no drawing, or the EMF+ records and embedded EMFs played apart).
// Records a playback never reaches, once its budget is spent, are the
// budget's to tell.

#include "imaging/core/Pixels.h"
#include "imaging/metafile/RecordKinds.h"

#include <cstdint>
#include <vector>

namespace imaging::metafile {

enum class RecordFormat : std::uint8_t { Emf, Wmf, EmfPlus };

class PassedOver {
public:
    // A record of `type` whose kind in its format's table is `kind`
    // (nullptr: none) was played: counted when its kind draws nothing.
    void played(RecordFormat format, std::uint32_t type, const RecordKind* kind) noexcept;
    // A record of `type` was not played at all.
    void notPlayed(RecordFormat format, std::uint32_t type, const RecordKind* kind) noexcept;

    // Each kind counted, the most numerous first; kinds past the first
    // kMaxKinds are counted as one.
    std::vector<RecordsLeftOut> kinds() const;

    static constexpr std::size_t kMaxKinds = 32;

private:
    struct Counted {
        RecordFormat format;
        std::uint32_t type;
        const RecordKind* kind;
        std::uint64_t count;
    };
    std::vector<Counted> counted_;
    std::uint64_t others_ = 0;
};

}  // namespace imaging::metafile
