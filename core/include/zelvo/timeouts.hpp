// Deadline arithmetic of the blocking waits, on seconds of a monotonic clock. Pure functions,
// so the rules for NaN, infinity and the poll cap are tested without a clock.
#pragma once

namespace zelvo::core {

// The poll interval used when the configured one is not a finite positive number.
inline constexpr double kDefaultPollInterval = 0.01;

// A deadline is reached unless it lies strictly in the future: a NaN deadline (from a NaN
// timeout) is reached at once, so no timeout makes a wait endless by accident.
constexpr bool deadline_reached(double deadline, double now) noexcept { return !(deadline - now > 0.0); }

// How long one blocking read of a flag queue may last: the time left, capped at the poll
// interval. Never NaN, never infinite, never negative; `remaining` is the positive time left
// of a deadline that is not reached.
double poll_read_timeout(double remaining, double poll_interval) noexcept;

// The poll interval itself when it is usable, else the default (a read never blocks for a
// NaN, infinite or non-positive time).
double usable_poll_interval(double poll_interval) noexcept;

// The completion timeout sized from an estimated duration: max(done_timeout,
// estimate * margin + headroom), and done_timeout for an estimate <= 0 or NaN. A tie gives
// done_timeout, so callers can hand back their own done_timeout object unchanged.
struct SizedTimeout {
    bool sized;    // false: use done_timeout unchanged
    double value;  // the sized timeout when `sized`
};
SizedTimeout size_done_timeout(double estimate, double done_timeout, double margin,
                               double headroom) noexcept;

}  // namespace zelvo::core
