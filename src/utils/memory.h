// Handing freed heap memory back to the system.
#pragma once

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qz {

// Returns the free pages of every malloc arena to the system. glibc keeps what is freed in the
// middle of an arena (each worker thread allocates from its own), so a large store emptied at once
// would otherwise stay in the process. Costs a walk of the arenas: for after large releases only.
inline void release_free_memory() noexcept {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace qz
