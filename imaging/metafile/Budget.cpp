#include "imaging/metafile/Budget.h"

#include <algorithm>

#include <time.h>

namespace imaging::metafile {

namespace {

std::int64_t nowNs()
{
#ifdef CLOCK_MONOTONIC_COARSE
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
#else
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Budget::Clock::now().time_since_epoch()).count();
#endif
}

}  // namespace

Budget::Budget(Clock::duration timeLimit)
    : deadlineNs_(nowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(timeLimit).count())
{
}

bool Budget::timeIsUp()
{
    if (outOfTime_ || nowNs() < deadlineNs_)
        return outOfTime_;
    outOfTime_ = true;
    left_ = 0;
    return true;
}

bool Budget::spend(std::uint64_t units)
{
    if (timeIsUp() || units >= left_) {
        left_ = 0;
        return false;
    }
    left_ -= units;
    return true;
}

void Budget::stoppedAt(double share)
{
    if (!exhausted() || nesting_ > 0 || stopNoted_)
        return;
    playedShare_ = std::clamp(share, 0.0, 1.0);
    stopNoted_ = true;
}

Completeness Budget::completeness() const
{
    if (!exhausted())
        return {};
    return {Shortfall::OutOfTime, playedShare_};
}

}  // namespace imaging::metafile
