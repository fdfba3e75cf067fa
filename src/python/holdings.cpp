#include "python/holdings.h"

#include <algorithm>
#include <cstddef>
#include <new>
#include <utility>

#include "runtime/fork.h"

namespace tolvane::python {
namespace {

// Where holdings are made: cells of one size carved in order from large blocks, a cell given back
// taken again first. A full collection visits every object, in the order they were made, and
// reads each one's holdings; spread over the heap between their engines' allocations, each was a
// cache miss at a random place, laid side by side they are read as one stream. The blocks are
// kept for the life of the process: at most one cell per object alive at once.
class HoldingsStore {
 public:
  // The holdings and, before them, their shared_ptr's counts: a virtual table pointer and two
  // counters.
  static constexpr std::size_t kCellBytes = (sizeof(Holdings) + 32 + 15) / 16 * 16;

  void* take() {
    std::lock_guard lock(mutex_);
    if (free_ != nullptr) return std::exchange(free_, free_->next);
    if (next_ == end_) {
      next_ = static_cast<std::byte*>(::operator new(kBlockBytes, std::align_val_t{kCacheLine}));
      end_ = next_ + kBlockBytes / kCellBytes * kCellBytes;
    }
    return std::exchange(next_, next_ + kCellBytes);
  }

  void give_back(void* cell) {
    std::lock_guard lock(mutex_);
    free_ = ::new (cell) FreeCell{free_};
  }

 private:
  static constexpr std::size_t kBlockBytes = 64 * 1024;
  static constexpr std::size_t kCacheLine = 64;

  struct FreeCell {
    FreeCell* next;
  };

  std::mutex mutex_;  // held for a step of its own: holdings may go on any thread
  FreeCell* free_ = nullptr;
  std::byte* next_ = nullptr;
  std::byte* end_ = nullptr;
};

// A forked child gets a store of its own: a thread left in the parent may have held the lock at
// the fork. The parent's blocks stay, so a cell of theirs given back in the child is still memory.
HoldingsStore* current_store = new HoldingsStore;
[[maybe_unused]] const bool store_renewed =
    (runtime::renew_in_child([] { current_store = new HoldingsStore; }), true);

// Gives `allocate_shared` the store's cells for the holdings and their counts (one allocation).
template <class T>
struct StoreAllocator {
  using value_type = T;

  StoreAllocator() = default;
  template <class U>
  StoreAllocator(const StoreAllocator<U>&) {}

  static constexpr bool kFits =
      sizeof(T) <= HoldingsStore::kCellBytes && alignof(T) <= alignof(std::max_align_t);

  T* allocate(std::size_t n) {
    if constexpr (kFits) {
      if (n == 1) return static_cast<T*>(current_store->take());
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }

  void deallocate(T* p, std::size_t n) {
    if constexpr (kFits) {
      if (n == 1) return current_store->give_back(p);
    }
    ::operator delete(p);
  }

  template <class U>
  bool operator==(const StoreAllocator<U>&) const {
    return true;
  }
};

}  // namespace

std::shared_ptr<Holdings> Holdings::make() {
  return std::allocate_shared<Holdings>(StoreAllocator<Holdings>{});
}

std::shared_ptr<KeptCallable> Holdings::keep(PyObject* callable) {
  auto kept = std::make_shared<KeptCallable>(shared_from_this(), callable);
  Py_INCREF(callable);  // owned by `kept` from here, which releases it if listing fails
  std::lock_guard lock(mutex_);
  list(kept.get());
  return kept;
}

void Holdings::list(KeptCallable* kept) {
  if (size_ == capacity_) {
    auto grown = std::make_unique<PyObject*[]>(capacity_ * 2);
    std::copy_n(callables_, size_, grown.get());
    spilled_ = std::move(grown);
    callables_ = spilled_.get();
    capacity_ *= 2;
  }
  keepers_.push_back(kept);
  callables_[size_] = kept->callable_;
  kept->slot_ = size_++;
}

void Holdings::unlist(std::size_t slot) {
  const std::size_t last = --size_;
  if (slot != last) {
    KeptCallable* moved = keepers_[last];
    keepers_[slot] = moved;
    callables_[slot] = callables_[last];
    moved->slot_ = slot;
  }
  keepers_.pop_back();
}

int Holdings::traverse(visitproc visit, void* arg) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < size_; ++i) Py_VISIT(callables_[i]);
  return 0;
}

void Holdings::clear() {
  std::vector<PyObject*> released;
  {
    std::lock_guard lock(mutex_);
    released.assign(callables_, callables_ + size_);
    for (KeptCallable* kept : keepers_) {
      kept->callable_ = nullptr;
      kept->slot_ = KeptCallable::kUnlisted;
    }
    keepers_.clear();
    size_ = 0;
  }
  // After the lock: a release may run a finaliser that drops an adapter, which takes it.
  for (PyObject* callable : released) Py_DECREF(callable);
}

KeptCallable::~KeptCallable() {
  PyObject* callable = nullptr;
  {
    std::lock_guard lock(holdings_->mutex_);
    if (slot_ != kUnlisted) holdings_->unlist(slot_);
    callable = std::exchange(callable_, nullptr);
  }
  // Possibly under an engine lock: released at the module's next entry into Python.
  if (callable != nullptr) defer_release(PyRef::steal(callable));
}

}  // namespace tolvane::python
