// The replaceable global allocation functions of a test binary: malloc and free, with
// the calling thread's meter and failure told of every allocation.
#include "tests/support/alloc/alloc.h"

#include <cstdlib>
#include <new>

namespace ahu::testing {
namespace {

// Set while an AllocationMeter lives on this thread. Allocate adds through it straight into that
// meter's bytes_.
thread_local size_t* meter = nullptr;
thread_local FailLargeAllocation* failure = nullptr;

}  // namespace

// With size 100 and skip 1, a request for 50 is ignored, one for 100 uses up the skip, and the
// next of 100 or more fails. failed_ then lets every later request through.
bool ShouldFail(size_t size) {
  FailLargeAllocation* f = failure;
  if (f == nullptr || f->failed_ || size < f->size_) return false;
  if (f->skip_ > 0) {
    --f->skip_;
    return false;
  }
  f->failed_ = true;
  return true;
}

namespace {

void* Allocate(size_t size) {
  // Metered before the failure check, so a refused request adds its bytes too.
  if (meter != nullptr) *meter += size;
  if (ShouldFail(size)) return nullptr;
  // malloc(0) may return null, which would look like a failed allocation, so an empty request asks
  // for one byte.
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

AllocationMeter::AllocationMeter() { meter = &bytes_; }
AllocationMeter::~AllocationMeter() { meter = nullptr; }

FailLargeAllocation::FailLargeAllocation(size_t size, size_t skip) : size_(size), skip_(skip) {
  failure = this;
}
FailLargeAllocation::~FailLargeAllocation() { failure = nullptr; }

}  // namespace ahu::testing

void* operator new(size_t size) {
  // Null, whether from malloc or from a chosen failure, becomes the exception here, while the
  // nothrow forms pass it on.
  if (void* p = ahu::testing::Allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return ahu::testing::Allocate(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return ahu::testing::Allocate(size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
