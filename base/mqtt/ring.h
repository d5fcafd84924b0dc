#pragma once
// A queue on one circular array: pushed at the back, taken from the front, indexed from
// the front. Unlike std::deque, which allocates a block every few elements that pass
// through it, it allocates only when it grows beyond anything it held before (doubling).
#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace ahu::mqtt {

template <class T>
class Ring {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

  T& operator[](std::size_t i) { return slots_[(head_ + i) & mask()]; }
  const T& operator[](std::size_t i) const { return slots_[(head_ + i) & mask()]; }
  T& front() { return (*this)[0]; }
  T& back() { return (*this)[size_ - 1]; }

  void push_back(T value) {
    if (size_ == slots_.size()) grow();
    (*this)[size_] = std::move(value);
    ++size_;
  }
  void pop_front() {
    reset(front());
    head_ = (head_ + 1) & mask();
    --size_;
  }

  // Keeps the elements for which `drop` is false, in order.
  template <class Drop>
  void erase_if(Drop drop) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < size_; ++i) {
      if (drop((*this)[i])) continue;
      if (kept != i) (*this)[kept] = std::move((*this)[i]);
      ++kept;
    }
    for (std::size_t i = kept; i < size_; ++i) reset((*this)[i]);
    size_ = kept;
  }

  template <class F>
  void for_each(F&& f) {
    for (std::size_t i = 0; i < size_; ++i) f((*this)[i]);
  }

 private:
  std::size_t mask() const { return slots_.size() - 1; }

  // An emptied slot holds nothing: the element's own memory goes now, not when the slot
  // is reused (assigning an empty string would keep the old one's buffer).
  static void reset(T& slot) {
    std::destroy_at(&slot);
    std::construct_at(&slot);
  }

  void grow() {
    std::vector<T> bigger(std::max<std::size_t>(16, slots_.size() * 2));
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move((*this)[i]);
    slots_ = std::move(bigger);
    head_ = 0;
  }

  std::vector<T> slots_;  // a power of two in size, or empty
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace ahu::mqtt
