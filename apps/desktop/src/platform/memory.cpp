#include "platform/memory.hpp"

#include <malloc.h>

namespace glimmary::platform::memory {

namespace {
// Set before any thread starts, read afterwards only.
bool g_trim = true;
}  // namespace

void bound_allocator(const Policy& policy) {
  // Every thread that allocates would otherwise get an arena of its own (up to eight per core),
  // and each keeps the peak of what its thread once held.
  if (policy.arenas > 0) ::mallopt(M_ARENA_MAX, policy.arenas);
  if (policy.mmap_threshold_mb > 0) ::mallopt(M_MMAP_THRESHOLD, policy.mmap_threshold_mb << 20);
  g_trim = policy.trim;
}

void release_free_memory() {
  if (g_trim) ::malloc_trim(0);
}

}  // namespace glimmary::platform::memory
