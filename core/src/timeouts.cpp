#include "zelvo/timeouts.hpp"

#include <cmath>

namespace zelvo::core {

double usable_poll_interval(double poll_interval) noexcept {
    return (std::isfinite(poll_interval) && poll_interval > 0.0) ? poll_interval
                                                                 : kDefaultPollInterval;
}

double poll_read_timeout(double remaining, double poll_interval) noexcept {
    double cap = usable_poll_interval(poll_interval);
    if (!(remaining > 0.0)) return 0.0;
    return remaining < cap ? remaining : cap;
}

SizedTimeout size_done_timeout(double estimate, double done_timeout, double margin,
                               double headroom) noexcept {
#if defined(__clang__)
#pragma clang fp contract(off)
#endif
    if (estimate <= 0.0) return {false, done_timeout};
    // Two roundings, as the interpreter does them: a fused multiply-add would round once and
    // could differ in the last bit.
    double scaled = estimate * margin;
    double sized = scaled + headroom;
    if (sized > done_timeout) return {true, sized};
    return {false, done_timeout};
}

}  // namespace zelvo::core
