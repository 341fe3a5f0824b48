#pragma once

#include <cstddef>

namespace mivel {

// The number of descriptors the process may have open at once (its soft limit).
size_t openFileLimit();

// Raises the soft limit of open descriptors to the hard one, so that sockets of clients never
// leave the engine without room for its own files; returns the limit then in force. Called once
// at start, before any thread is made.
size_t raiseOpenFileLimit();

}  // namespace mivel
