#pragma once

#include <cstddef>

namespace vorne {

// Raises the process's soft limit on open files to its hard limit and gives the soft limit in
// force afterwards. Every console exchange and every connection is a descriptor, and the usual soft
// limit of 1,024 is far below what the hard limit lets a process have.
std::size_t raiseOpenFileLimit();

} // namespace vorne
