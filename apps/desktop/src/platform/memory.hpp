#pragma once

// How the process's C allocator keeps memory: set once at start, before any thread runs.
//
//   int main() { glimmary::platform::memory::bound_allocator(); ... }

namespace glimmary::platform::memory {

// Few allocator arenas however many threads allocate. Large blocks (tensors, images) stay in the
// heaps, where they are quick to reuse; release_free_memory gives their pages back once the work
// is done, so a day of lookups leaves the resident size where the first few left it.
void bound_allocator();

// Gives the free pages of the allocator's heaps back to the system, from any thread.
void release_free_memory();

}  // namespace glimmary::platform::memory
