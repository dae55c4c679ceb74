#pragma once

// How the process's C allocator keeps memory: set once at start, before any thread runs.
//
//   int main() { glimmary::platform::memory::bound_allocator(); ... }

namespace glimmary::platform::memory {

// What the allocator is told. The defaults are the program's own; benchmark builds compare
// others beside them.
struct Policy {
  // Allocator arenas however many threads allocate; 0 leaves the C library's own bound.
  int arenas = 2;
  // Whether release_free_memory gives the heaps' free pages back.
  bool trim = true;
  // Blocks from this size up are mapped on their own and unmapped when freed, in MB; 0 leaves
  // the C library's sliding threshold.
  int mmap_threshold_mb = 0;
};

// Few allocator arenas however many threads allocate. Large blocks (tensors, images) stay in the
// heaps, where they are quick to reuse; release_free_memory gives their pages back once the work
// is done, so a day of lookups leaves the resident size where the first few left it.
void bound_allocator(const Policy& policy = {});

// Gives the free pages of the allocator's heaps back to the system, from any thread.
void release_free_memory();

}  // namespace glimmary::platform::memory
