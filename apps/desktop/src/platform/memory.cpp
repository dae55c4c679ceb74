#include "platform/memory.hpp"

#include <malloc.h>

namespace glimmary::platform::memory {

namespace {
// Every thread that allocates would otherwise get an arena of its own (up to eight per core),
// and each keeps the peak of what its thread once held.
constexpr int kArenas = 2;
}  // namespace

void bound_allocator() {
  ::mallopt(M_ARENA_MAX, kArenas);
}

void release_free_memory() {
  ::malloc_trim(0);
}

}  // namespace glimmary::platform::memory
