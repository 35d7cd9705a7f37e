// Process limits: raised at start-up, and read by the parts that must leave
// room for the others (open files).
#pragma once

namespace platform {

// Raises the soft limit of open files to the hard limit, so that an event loop
// can hold as many connections as the system allows. Returns the soft limit in
// force afterwards, or -1 when it cannot be read.
long raise_open_file_limit();

// The soft limit of open files in force, or -1 when it cannot be read.
long open_file_limit();

// How many files (sockets included) the process holds open now, or -1 when
// that cannot be told.
long open_file_count();

}  // namespace platform
