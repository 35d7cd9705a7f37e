#include "file_test_faults.h"

#include <atomic>

namespace platform {

namespace {

// The step and its errno in one word, so a reader never sees one without the
// other. 0: off.
std::atomic<unsigned> g_fault{0};

unsigned encode(FileStep step, int error) {
    return (static_cast<unsigned>(step) + 1) << 16 | (static_cast<unsigned>(error) & 0xffffu);
}

}  // namespace

void file_test_fault_set(FileStep step, int error) {
    g_fault.store(error == 0 ? 0u : encode(step, error), std::memory_order_relaxed);
}

namespace detail {

int file_test_fault_at(FileStep step) {
    unsigned f = g_fault.load(std::memory_order_relaxed);
    if (f == 0 || f >> 16 != static_cast<unsigned>(step) + 1) return 0;
    return static_cast<int>(f & 0xffffu);
}

}  // namespace detail

}  // namespace platform
