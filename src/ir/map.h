#pragma once
// A map of the IR: text keys, looked up by exact bytes. The IR promises no key order, and we
// keep the order in which keys were first written so that everything built from a map (prompt
// text, schemas, tool lists) comes out the same on every run. A key written twice keeps its
// first place and takes the later value.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tolvane::ir {

template <class T>
class Map {
 public:
  using value_type = std::pair<std::string, T>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  // T may still be incomplete where a Map member is declared (an expression holds a map of
  // expressions). Clang builds an implicit, constexpr destructor the moment it checks whether
  // T can be constructed, and that needs std::pair<std::string, T> complete while it is still
  // being built; a destructor defined out of the class is built only when it is needed.
  Map() = default;
  Map(const Map&) = default;
  Map(Map&&) = default;
  Map& operator=(const Map&) = default;
  Map& operator=(Map&&) = default;
  ~Map();

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  iterator find(std::string_view key) {
    const auto place = places_.find(key);
    return place == places_.end() ? entries_.end() : entries_.begin() + place->second;
  }
  const_iterator find(std::string_view key) const {
    const auto place = places_.find(key);
    return place == places_.end() ? entries_.end() : entries_.begin() + place->second;
  }
  bool contains(std::string_view key) const { return places_.find(key) != places_.end(); }
  std::size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }

  void insert_or_assign(std::string key, T value) {
    const auto [place, added] = places_.try_emplace(key, entries_.size());
    if (added) {
      entries_.emplace_back(std::move(key), std::move(value));
    } else {
      entries_[place->second].second = std::move(value);
    }
  }

  T& operator[](std::string_view key) {
    auto found = find(key);
    if (found != end()) return found->second;
    insert_or_assign(std::string(key), T{});
    return entries_.back().second;
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };

  std::vector<value_type> entries_;
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> places_;
};

template <class T>
Map<T>::~Map() = default;

}  // namespace tolvane::ir
