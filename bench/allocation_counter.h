// Heap allocations of the whole program, counted through the replaced global operator new, so a
// benchmark can report how many a step makes per frame after its warm-up.
#pragma once

namespace bench {

// Allocations made so far by the calling thread.
long allocation_count();

}  // namespace bench
