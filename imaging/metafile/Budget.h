#pragma once

// What one playback may spend: work units, which the cost model (Costs.h)
// prices every operation in before it is done, and wall-clock time, which
// stands behind the model for whatever it misses. Once either runs out
// nothing more is spent, the playback ends with what it has drawn, and the
// picture says it was drawn only in part.

#include "imaging/core/Pixels.h"
#include "imaging/metafile/Limits.h"
#include "imaging/metafile/PassedOver.h"

#include <chrono>
#include <cstdint>

namespace imaging::metafile {

class Budget {
public:
    using Clock = std::chrono::steady_clock;

    explicit Budget(Clock::duration timeLimit = kPlaybackTimeLimit);

    // False, and nothing left from then on, when the units would use up
    // what is left or the time is up.
    bool spend(std::uint64_t units);
    bool exhausted() const { return left_ == 0; }
    // False once the time is up (nothing is left then): for loops that draw
    // what one charge paid for, piece by piece, to look at the clock.
    bool inTime() { return !timeIsUp(); }
    // Whether spending this much would leave something.
    bool affords(std::uint64_t units) const { return units < left_; }
    std::uint64_t used() const { return kMaxWork - left_; }
    // The clock, not the work, ran out: the model priced something too low.
    bool outOfTime() const { return outOfTime_; }

    // The player says how far through its records it was, as a share of
    // their bytes, when it stopped: the first the outermost playback says
    // once the budget is spent is kept.
    void stoppedAt(double share);
    // Complete, or drawn in part (Shortfall::OutOfTime, the share of the
    // records played): running out of work stands for running out of
    // time, since the work is priced in time.
    Completeness completeness() const;

    // Metafiles drawn inside the one this budget is for (EMF+ images)
    // spend from it too; how deep they are nested now.
    int nesting() const { return nesting_; }
    void enter() { ++nesting_; }
    void leave() { --nesting_; }

    // The records the playback reached and did not draw, those of the
    // metafiles inside it included: kept here, where every playback of the
    // file reaches.
    PassedOver& passedOver() { return passedOver_; }
    const PassedOver& passedOver() const { return passedOver_; }

private:
    bool timeIsUp();

    std::uint64_t left_ = kMaxWork;
    // A coarse clock (a few milliseconds apart) is read on every spend:
    // reading it costs less than a work unit, and a deadline of seconds
    // needs no finer one.
    std::int64_t deadlineNs_ = 0;
    bool outOfTime_ = false;
    double playedShare_ = 1;
    bool stopNoted_ = false;
    int nesting_ = 0;
    PassedOver passedOver_;
};

}  // namespace imaging::metafile
