#pragma once
// The member map of a JSON object. Members sit in insertion order in one contiguous array, and
// once an object has more than a handful of them a hash index finds a key in O(1) on average.
//
// Outside input can hold objects of 100k members, so nothing here may cost more than the
// member itself: lookup is hashed, growth moves values instead of copying them (only the keys,
// which a map must keep const, are copied), and the hash is keyed per process so that crafted
// keys cannot make every lookup collide. Every operation leaves the map as it was when an
// allocation fails.
//
// It plugs into nlohmann::basic_json as its object type and offers what basic_json uses of one
// (find, emplace, operator[], at, count, erase, insert, comparisons), plus swap_remove.
#include <algorithm>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

// The map lives in its own namespace: as a template argument of `Json` it makes its namespace
// one that argument-dependent lookup searches for every call taking a `Json`.
namespace tolvane::json::detail {

// A keyed hash of a member key, the same for one key throughout the process.
std::uint32_t object_key_hash(std::string_view key) noexcept;

template <class K>
concept ObjectKeyLike = std::is_convertible_v<const K&, std::string_view>;

template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class ObjectMap {
 public:
  using key_type = Key;
  using mapped_type = T;
  using value_type = std::pair<const Key, T>;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = value_type&;
  using const_reference = const value_type&;
  using pointer = value_type*;
  using const_pointer = const value_type*;
  using iterator = value_type*;
  using const_iterator = const value_type*;
  using allocator_type = Allocator;
  using key_compare = std::equal_to<>;  // basic_json checks key types against this

  ObjectMap() noexcept = default;
  explicit ObjectMap(const Allocator&) noexcept {}
  ObjectMap(std::initializer_list<value_type> init, const Allocator& = Allocator()) {
    insert(init.begin(), init.end());
  }
  template <std::input_iterator It>
  ObjectMap(It first, It last, const Allocator& = Allocator()) {
    insert(first, last);
  }

  ObjectMap(const ObjectMap& other) {
    if (other.size_ == 0) return;
    ObjectMap copy;
    copy.data_ = allocate(other.size_);
    copy.capacity_ = other.size_;
    for (; copy.size_ < other.size_; ++copy.size_) {
      std::construct_at(copy.data_ + copy.size_, other.data_[copy.size_]);
    }
    copy.index_ = other.index_.copy();
    swap(copy);
  }
  ObjectMap(ObjectMap&& other) noexcept { swap(other); }
  ObjectMap& operator=(const ObjectMap& other) {
    if (this != &other) ObjectMap(other).swap(*this);
    return *this;
  }
  ObjectMap& operator=(ObjectMap&& other) noexcept {
    ObjectMap(std::move(other)).swap(*this);
    return *this;
  }
  ~ObjectMap() { release(); }

  void swap(ObjectMap& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    index_.swap(other.index_);
  }
  friend void swap(ObjectMap& a, ObjectMap& b) noexcept { a.swap(b); }

  // ---- iteration and size ------------------------------------------------------------------

  iterator begin() noexcept { return data_; }
  iterator end() noexcept { return data_ + size_; }
  const_iterator begin() const noexcept { return data_; }
  const_iterator end() const noexcept { return data_ + size_; }
  const_iterator cbegin() const noexcept { return data_; }
  const_iterator cend() const noexcept { return data_ + size_; }

  size_type size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  static constexpr size_type max_size() noexcept { return kMaxSize; }

  void clear() noexcept {
    destroy_members();
    index_.clear();
  }

  // Room for `count` members, and an index sized for them when they will need one.
  void reserve(size_type count) {
    if (count > capacity_) relocate(checked(count), size_, size_);
    if (count > kScanLimit && index_.full_for(count)) {
      Index grown = index_.grown(count);
      if (!index_.active()) {
        for (std::size_t i = 0; i < size_; ++i) {
          grown.add(object_key_hash(std::string_view(data_[i].first)), i);
        }
      }
      index_.swap(grown);
    }
  }

  // ---- lookup ------------------------------------------------------------------------------

  template <ObjectKeyLike K>
  iterator find(const K& key) noexcept {
    const std::size_t place = locate(std::string_view(key));
    return place == kAbsent ? end() : data_ + place;
  }
  template <ObjectKeyLike K>
  const_iterator find(const K& key) const noexcept {
    const std::size_t place = locate(std::string_view(key));
    return place == kAbsent ? end() : data_ + place;
  }
  template <ObjectKeyLike K>
  size_type count(const K& key) const noexcept {
    return locate(std::string_view(key)) == kAbsent ? 0 : 1;
  }
  template <ObjectKeyLike K>
  bool contains(const K& key) const noexcept {
    return locate(std::string_view(key)) != kAbsent;
  }

  template <ObjectKeyLike K>
  T& at(const K& key) {
    const auto found = find(key);
    if (found == end()) throw std::out_of_range("key not found");
    return found->second;
  }
  template <ObjectKeyLike K>
  const T& at(const K& key) const {
    const auto found = find(key);
    if (found == end()) throw std::out_of_range("key not found");
    return found->second;
  }

  // ---- insertion: a key already present keeps its place --------------------------------------

  // Adds `key` with a value made from `args` unless the key is present; either way returns the
  // member with that key.
  template <ObjectKeyLike K, class... Args>
  std::pair<iterator, bool> try_emplace(K&& key, Args&&... args) {
    const std::string_view view(key);
    const std::uint32_t hash = index_.active() || size_ >= kScanLimit ? object_key_hash(view) : 0;
    const std::size_t place = locate(view, hash);
    if (place != kAbsent) return {data_ + place, false};
    append(hash, std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
           std::forward_as_tuple(std::forward<Args>(args)...));
    return {data_ + size_ - 1, true};
  }
  template <ObjectKeyLike K, class... Args>
  std::pair<iterator, bool> emplace(K&& key, Args&&... args) {
    return try_emplace(std::forward<K>(key), std::forward<Args>(args)...);
  }
  std::pair<iterator, bool> insert(const value_type& member) {
    return try_emplace(member.first, member.second);
  }
  std::pair<iterator, bool> insert(value_type&& member) {
    return try_emplace(member.first, std::move(member.second));
  }
  template <std::input_iterator It>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(value_type(*first));
  }

  // The member `key` takes `value`; a new key goes to the end, a present one keeps its place.
  template <ObjectKeyLike K, class V>
  std::pair<iterator, bool> insert_or_assign(K&& key, V&& value) {
    auto [member, inserted] = try_emplace(std::forward<K>(key), std::forward<V>(value));
    if (!inserted) member->second = std::forward<V>(value);
    return {member, inserted};
  }

  template <ObjectKeyLike K>
  T& operator[](K&& key) {
    return try_emplace(std::forward<K>(key)).first->second;
  }
  template <ObjectKeyLike K>
  const T& operator[](const K& key) const {
    return at(key);
  }

  // ---- removal -----------------------------------------------------------------------------

  // These keep the order of the remaining members, which costs O(n).
  template <ObjectKeyLike K>
  size_type erase(const K& key) {
    const auto found = find(key);
    if (found == end()) return 0;
    erase(found);
    return 1;
  }
  iterator erase(const_iterator position) { return erase(position, position + 1); }
  iterator erase(const_iterator first, const_iterator last) {
    const auto from = static_cast<std::size_t>(first - data_);
    const auto to = static_cast<std::size_t>(last - data_);
    if (from != to) {
      // The index of what remains is built first, so that a failed allocation changes nothing.
      Index index;
      const std::size_t remaining = size_ - (to - from);
      if (remaining > kScanLimit) {
        index = Index().grown(remaining);
        for (std::size_t i = 0; i < size_; ++i) {
          if (i >= from && i < to) continue;
          const std::size_t place = i < from ? i : i - (to - from);
          index.add(object_key_hash(std::string_view(data_[i].first)), place);
        }
      }
      relocate(capacity_, from, to);
      index_.swap(index);
    }
    return data_ + from;
  }

  // Removes `key` and moves the last member into its place: O(1) on average, and the order of
  // the other members stays as it was. Returns whether a member was removed.
  template <ObjectKeyLike K>
  bool swap_remove(const K& key) {
    const std::string_view view(key);
    const std::uint32_t hash = index_.active() ? object_key_hash(view) : 0;
    const std::size_t place = locate(view, hash);
    if (place == kAbsent) return false;
    const std::size_t last = size_ - 1;
    if (place == last) {
      if (index_.active()) index_.remove(hash, place);
      std::destroy_at(data_ + last);
      --size_;
      return true;
    }
    // The key is copied before anything changes, so a failed allocation leaves the map whole;
    // everything after it only moves.
    Key last_key = data_[last].first;
    if (index_.active()) {
      index_.remove(hash, place);
      index_.move(object_key_hash(std::string_view(last_key)), last, place);
    }
    std::destroy_at(data_ + place);
    std::construct_at(data_ + place, std::move(last_key), std::move(data_[last].second));
    std::destroy_at(data_ + last);
    --size_;
    return true;
  }

  // ---- comparison, as basic_json's own operators expect: members in order ------------------

  friend bool operator==(const ObjectMap& a, const ObjectMap& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend auto operator<=>(const ObjectMap& a, const ObjectMap& b) {
    return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  // Up to this many members a scan finds a key faster than hashing it would.
  static constexpr std::size_t kScanLimit = 8;
  static constexpr std::size_t kFirstCapacity = 4;
  static constexpr std::size_t kMaxSize = std::size_t{1} << 30;
  static constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);

  using Traits = std::allocator_traits<Allocator>;

  // Open addressing with linear probing over slots that hold a member's place plus one (0 is
  // empty) and its key's hash, which also gives the slot, so the table grows without rehashing
  // any key. At most half the slots are used.
  class Index {
   public:
    bool active() const noexcept { return slots_ != nullptr; }
    void clear() noexcept {
      slots_.reset();
      mask_ = 0;
    }
    void swap(Index& other) noexcept {
      slots_.swap(other.slots_);
      std::swap(mask_, other.mask_);
    }
    Index copy() const {
      Index out;
      if (!active()) return out;
      out.slots_ = std::make_unique<Slot[]>(mask_ + std::size_t{1});
      std::copy_n(slots_.get(), mask_ + std::size_t{1}, out.slots_.get());
      out.mask_ = mask_;
      return out;
    }

    // Whether adding one more member to `count` needs a larger table.
    bool full_for(std::size_t count) const noexcept { return 2 * (count + 1) > mask_ + 1; }

    // A table of at least twice `count` slots holding the entries of this one.
    Index grown(std::size_t count) const {
      std::size_t slots = 16;
      while (slots < 2 * (count + 1)) slots *= 2;
      Index out;
      out.slots_ = std::make_unique<Slot[]>(slots);
      out.mask_ = static_cast<std::uint32_t>(slots - 1);
      if (active()) {
        for (std::size_t i = 0; i <= mask_; ++i) {
          if (slots_[i].place != 0) out.add_slot(slots_[i]);
        }
      }
      return out;
    }

    // Calls `matches(place)` on each member whose hash equals `hash` until it says yes.
    template <class Matches>
    std::size_t find(std::uint32_t hash, Matches&& matches) const noexcept {
      for (std::uint32_t s = hash & mask_;; s = (s + 1) & mask_) {
        const Slot& slot = slots_[s];
        if (slot.place == 0) return kAbsent;
        if (slot.hash == hash && matches(slot.place - 1)) return slot.place - 1;
      }
    }

    void add(std::uint32_t hash, std::size_t place) noexcept {
      add_slot({static_cast<std::uint32_t>(place + 1), hash});
    }

    void remove(std::uint32_t hash, std::size_t place) noexcept {
      std::uint32_t hole = slot_of(hash, place);
      // Backward-shift deletion: each later entry of the run that may sit in the hole moves
      // there, so no probe sequence is broken and no tombstone is needed.
      for (std::uint32_t s = (hole + 1) & mask_; slots_[s].place != 0; s = (s + 1) & mask_) {
        const std::uint32_t home = slots_[s].hash & mask_;
        if (((s - home) & mask_) >= ((s - hole) & mask_)) {
          slots_[hole] = slots_[s];
          hole = s;
        }
      }
      slots_[hole] = Slot{};
    }

    void move(std::uint32_t hash, std::size_t from, std::size_t to) noexcept {
      slots_[slot_of(hash, from)].place = static_cast<std::uint32_t>(to + 1);
    }

   private:
    struct Slot {
      std::uint32_t place = 0;
      std::uint32_t hash = 0;
    };

    void add_slot(Slot slot) noexcept {
      std::uint32_t s = slot.hash & mask_;
      while (slots_[s].place != 0) s = (s + 1) & mask_;
      slots_[s] = slot;
    }
    std::uint32_t slot_of(std::uint32_t hash, std::size_t place) const noexcept {
      std::uint32_t s = hash & mask_;
      while (slots_[s].place != place + 1) s = (s + 1) & mask_;
      return s;
    }

    std::unique_ptr<Slot[]> slots_;
    std::uint32_t mask_ = 0;
  };

  static std::size_t checked(std::size_t count) {
    if (count > kMaxSize) throw std::length_error("JSON object too large");
    return count;
  }
  static value_type* allocate(std::size_t count) {
    Allocator allocator;
    return Traits::allocate(allocator, count);
  }
  static void deallocate(value_type* data, std::size_t count) noexcept {
    Allocator allocator;
    Traits::deallocate(allocator, data, count);
  }

  std::size_t locate(std::string_view key) const noexcept {
    return locate(key, index_.active() ? object_key_hash(key) : 0);
  }
  std::size_t locate(std::string_view key, std::uint32_t hash) const noexcept {
    if (index_.active()) {
      return index_.find(hash, [&](std::size_t place) {
        return std::string_view(data_[place].first) == key;
      });
    }
    for (std::size_t place = 0; place < size_; ++place) {
      if (std::string_view(data_[place].first) == key) return place;
    }
    return kAbsent;
  }

  // Adds a member known to be new. `hash` is its key's hash when the map has, or is about to
  // have, an index.
  template <class... Args>
  void append(std::uint32_t hash, Args&&... args) {
    const bool indexed = index_.active() || size_ + 1 > kScanLimit;
    const bool building = indexed && !index_.active();
    // Whatever may fail is done before the map changes: the larger index, then the larger array
    // with the new member built in place before the old ones move over (so arguments that refer
    // into this map stay valid while it is built).
    Index grown;
    if (indexed && index_.full_for(size_)) grown = index_.grown(size_);
    if (size_ == capacity_) {
      const std::size_t capacity = checked(std::max(kFirstCapacity, 2 * std::size_t{capacity_}));
      value_type* data = allocate(capacity);
      try {
        std::construct_at(data + size_, std::forward<Args>(args)...);
      } catch (...) {
        deallocate(data, capacity);
        throw;
      }
      try {
        move_members(data, 0, size_, 0);
      } catch (...) {
        std::destroy_at(data + size_);
        deallocate(data, capacity);
        throw;
      }
      adopt(data, capacity, size_ + 1);
    } else {
      std::construct_at(data_ + size_, std::forward<Args>(args)...);
      ++size_;
    }
    if (!indexed) return;
    if (grown.active()) index_.swap(grown);
    const std::size_t place = size_ - 1;
    if (building) {
      // The members that came before are hashed once, now that there are enough to need it.
      for (std::size_t i = 0; i < place; ++i) {
        index_.add(object_key_hash(std::string_view(data_[i].first)), i);
      }
    }
    index_.add(hash, place);
  }

  // Builds copies of the keys of members [from, to) at `data + at` with values moved from the
  // originals. Keys are const, so they are copied; all copies are made before any value moves,
  // so a failed copy leaves every original whole.
  void move_members(value_type* data, std::size_t from, std::size_t to, std::size_t at) {
    static_assert(std::is_nothrow_move_assignable_v<T> &&
                  std::is_nothrow_default_constructible_v<T>);
    std::size_t built = 0;
    try {
      for (; from + built < to; ++built) {
        std::construct_at(data + at + built, std::piecewise_construct,
                          std::forward_as_tuple(data_[from + built].first), std::tuple<>());
      }
    } catch (...) {
      std::destroy(data + at, data + at + built);
      throw;
    }
    for (std::size_t i = 0; i < built; ++i) {
      data[at + i].second = std::move(data_[from + i].second);
    }
  }

  // Moves the members other than [skip_from, skip_to) to a new array of `capacity`.
  void relocate(std::size_t capacity, std::size_t skip_from, std::size_t skip_to) {
    value_type* data = allocate(capacity);
    try {
      move_members(data, 0, skip_from, 0);
      try {
        move_members(data, skip_to, size_, skip_from);
      } catch (...) {
        for (std::size_t i = 0; i < skip_from; ++i) data_[i].second = std::move(data[i].second);
        std::destroy(data, data + skip_from);
        throw;
      }
    } catch (...) {
      deallocate(data, capacity);
      throw;
    }
    adopt(data, capacity, size_ - (skip_to - skip_from));
  }

  // Takes `data` as the member array in place of the current one, whose members were moved.
  void adopt(value_type* data, std::size_t capacity, std::size_t size) noexcept {
    destroy_members();
    if (data_ != nullptr) deallocate(data_, capacity_);
    data_ = data;
    capacity_ = static_cast<std::uint32_t>(capacity);
    size_ = static_cast<std::uint32_t>(size);
  }

  void destroy_members() noexcept {
    std::destroy(data_, data_ + size_);
    size_ = 0;
  }
  void release() noexcept {
    destroy_members();
    if (data_ != nullptr) deallocate(data_, capacity_);
    data_ = nullptr;
    capacity_ = 0;
  }

  value_type* data_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 0;
  Index index_;
};

}  // namespace tolvane::json::detail
