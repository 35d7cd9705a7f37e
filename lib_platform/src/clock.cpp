/*
 * Millisecond and microsecond readings of the monotonic clock, which wall-clock changes do not
 * move. Both truncate, so 2 s plus 999999999 ns reads as 2999 ms.
 */
#include "platform/clock.h"

#include <time.h>

namespace platform {

std::uint64_t monotonic_ms() {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

std::uint64_t monotonic_us() {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace platform
