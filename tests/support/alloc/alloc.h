#pragma once
// The heap as a test sees it. A binary that links ahu_test_alloc has its global
// operator new and delete replaced (by malloc and free), so that a test can count the
// bytes a call allocates (the work it does, told without a clock) and make one chosen
// allocation fail. Both act on the calling thread only.
#include <cstddef>

namespace ahu::testing {

// Counts the bytes that operator new hands out while the meter lives. Meters do not nest.
class AllocationMeter {
 public:
  AllocationMeter();
  ~AllocationMeter();
  AllocationMeter(const AllocationMeter&) = delete;
  AllocationMeter& operator=(const AllocationMeter&) = delete;

  size_t Bytes() const { return bytes_; }

 private:
  size_t bytes_ = 0;
};

// While it lives, allocations of at least `size` bytes are counted, and the one after
// the first `skip` of them throws std::bad_alloc (the nothrow forms return null); later
// ones succeed again.
class FailLargeAllocation {
 public:
  explicit FailLargeAllocation(size_t size, size_t skip = 0);
  ~FailLargeAllocation();
  FailLargeAllocation(const FailLargeAllocation&) = delete;
  FailLargeAllocation& operator=(const FailLargeAllocation&) = delete;

  bool Failed() const { return failed_; }

 private:
  friend bool ShouldFail(size_t size);
  size_t size_;
  size_t skip_;
  bool failed_ = false;
};

}  // namespace ahu::testing
