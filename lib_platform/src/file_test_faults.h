// The file fault seam's hook into replace_file.cpp (see the end of
// platform/file.h).
#pragma once

#include "platform/file.h"

namespace platform::detail {

// The errno that the step is to fail with, or 0 when it is to run as usual.
int file_test_fault_at(FileStep step);

}  // namespace platform::detail
