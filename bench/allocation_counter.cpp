#include "allocation_counter.h"

#include <cstdlib>
#include <new>

namespace {
// Per thread: the runtime's own worker threads allocate at their own pace, and a step measured on
// one thread should count only its own allocations.
thread_local long t_allocations = 0;
}

// GCC cannot see that the replaced operators below pair malloc with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  ++t_allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace bench {

long allocation_count() { return t_allocations; }

}  // namespace bench
