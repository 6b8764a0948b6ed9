// shared_ref.h - a counted reference to a node or entry of the memory
// store's trees.
//
// The trees' versions share their nodes, and readers on other threads drop
// the last reference to a version as they end, so the count is atomic. It
// lives in the object itself (T::refs): one allocation per node, and no
// control block as std::shared_ptr would add. T supplies
//   std::atomic<uint64_t> refs;   // starts at 1 for the reference made
//   static void Destroy(T*);      // frees an object whose count fell to 0
#ifndef RECFILE_STORAGE_MEMORY_SHARED_REF_H
#define RECFILE_STORAGE_MEMORY_SHARED_REF_H

#include <atomic>
#include <cstdint>

namespace recfile {
namespace memory {

template <typename T>
class SharedRef {
 public:
  SharedRef() = default;
  // Takes over the reference a fresh object starts with.
  static SharedRef Adopt(T* fresh) {
    SharedRef ref;
    ref.p_ = fresh;
    return ref;
  }

  SharedRef(const SharedRef& other) : p_(other.p_) { Acquire(p_); }
  SharedRef(SharedRef&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  // Both assignments take the new object before letting go of the old one,
  // so assigning a link from inside the object it replaces is safe.
  SharedRef& operator=(const SharedRef& other) {
    Acquire(other.p_);
    Reset(other.p_);
    return *this;
  }
  SharedRef& operator=(SharedRef&& other) noexcept {
    T* taken = other.p_;
    other.p_ = nullptr;
    Reset(taken);
    return *this;
  }
  ~SharedRef() { Release(p_); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  static void Acquire(T* p) {
    // Relaxed: the new reference is made from one the caller already holds.
    if (p != nullptr) p->refs.fetch_add(1, std::memory_order_relaxed);
  }
  static void Release(T* p) {
    // The last release must see every write made through other references.
    if (p != nullptr && p->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) T::Destroy(p);
  }
  void Reset(T* p) {
    T* old = p_;
    p_ = p;
    Release(old);
  }

  T* p_ = nullptr;
};

}  // namespace memory
}  // namespace recfile

#endif  // RECFILE_STORAGE_MEMORY_SHARED_REF_H
