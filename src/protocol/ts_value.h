#pragma once
// The value the object-literal parser reads from a block body: text, number, boolean, array,
// object, named call or null.
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

namespace tolvane::protocol {

struct TsValue;
struct TsEntry;

// The entries of an object or of a call's arguments. Keys are unique: storing a key that is
// present replaces its value where it stands. Iteration follows first insertion, so output built
// from a map is deterministic; equality ignores the order.
class TsMap {
 public:
  // The members that create, destroy, copy or count entries are defined below TsEntry: a
  // compiler may build them as soon as it sees them, and TsEntry is not complete here.
  TsMap();
  TsMap(std::initializer_list<TsEntry> entries);
  TsMap(const TsMap& other);
  TsMap(TsMap&& other) noexcept;
  TsMap& operator=(const TsMap& other);
  TsMap& operator=(TsMap&& other) noexcept;
  ~TsMap();

  void insert_or_assign(std::string key, TsValue value);
  // Adds every entry of `other`, replacing the values of keys already present.
  void merge(TsMap&& other);
  const TsValue* find(const std::string& key) const;
  // The entries in order, moved out; the map is left empty.
  std::vector<TsEntry> take_entries();

  std::size_t size() const;
  bool empty() const;
  std::vector<TsEntry>::const_iterator begin() const;
  std::vector<TsEntry>::const_iterator end() const;

  bool operator==(const TsMap& other) const;

 private:
  // Most maps hold a few entries, found by a scan; a map that grows past this many gets a keyed
  // index, so that reading a large object stays linear.
  static constexpr std::size_t kIndexedFrom = 9;

  // The entry's position, or size() when the key is absent.
  std::size_t position(const std::string& key) const;

  std::vector<TsEntry> entries_;
  std::unique_ptr<std::unordered_map<std::string, std::size_t>> index_;
};

using TsArray = std::vector<TsValue>;

struct TsCall {
  std::string name;
  TsMap args;

  bool operator==(const TsCall&) const = default;
};

// A call held by pointer: calls are rare, and one held in place would make every value as large
// as a call. Copies copy the call.
class TsCallBox {
 public:
  explicit TsCallBox(TsCall call) : call_(std::make_unique<TsCall>(std::move(call))) {}
  TsCallBox(const TsCallBox& other)
      : call_(other.call_ ? std::make_unique<TsCall>(*other.call_) : nullptr) {}
  TsCallBox(TsCallBox&& other) noexcept = default;
  TsCallBox& operator=(const TsCallBox& other) {
    if (this != &other) *this = TsCallBox(other);
    return *this;
  }
  TsCallBox& operator=(TsCallBox&& other) noexcept = default;
  ~TsCallBox() = default;

  // Null only once moved from.
  const TsCall* get() const { return call_.get(); }

  bool operator==(const TsCallBox& other) const {
    return call_ && other.call_ ? *call_ == *other.call_ : call_ == other.call_;
  }

 private:
  std::unique_ptr<TsCall> call_;
};

struct TsNull {
  bool operator==(const TsNull&) const = default;
};

struct TsValue {
  // In the order String, Number, Bool, Array, Object, Call, Null.
  using Variant = std::variant<std::string, double, bool, TsArray, TsMap, TsCallBox, TsNull>;

  Variant value = TsNull{};

  TsValue() = default;
  TsValue(std::string text) : value(std::move(text)) {}  // NOLINT: implicit on purpose
  TsValue(const char* text) : value(std::string(text)) {}  // NOLINT
  TsValue(double number) : value(number) {}                // NOLINT
  TsValue(bool flag) : value(flag) {}                      // NOLINT
  TsValue(TsArray items) : value(std::move(items)) {}      // NOLINT
  TsValue(TsMap entries) : value(std::move(entries)) {}    // NOLINT
  TsValue(TsCall call) : value(TsCallBox(std::move(call))) {}  // NOLINT
  TsValue(TsNull) {}                                            // NOLINT

  template <class T>
  const T* get_if() const {
    if constexpr (std::is_same_v<T, TsCall>) {
      const TsCallBox* box = std::get_if<TsCallBox>(&value);
      return box != nullptr ? box->get() : nullptr;
    } else {
      return std::get_if<T>(&value);
    }
  }

  bool operator==(const TsValue&) const = default;
};

struct TsEntry {
  std::string key;
  TsValue value;

  bool operator==(const TsEntry&) const = default;
};

inline TsMap::TsMap() = default;
inline TsMap::TsMap(const TsMap& other)
    : entries_(other.entries_),
      index_(other.index_ ? std::make_unique<std::unordered_map<std::string, std::size_t>>(
                                *other.index_)
                          : nullptr) {}
inline TsMap::TsMap(TsMap&& other) noexcept = default;
inline TsMap& TsMap::operator=(const TsMap& other) {
  if (this != &other) *this = TsMap(other);
  return *this;
}
inline TsMap& TsMap::operator=(TsMap&& other) noexcept = default;
inline TsMap::~TsMap() = default;
inline std::size_t TsMap::size() const { return entries_.size(); }
inline bool TsMap::empty() const { return entries_.empty(); }

}  // namespace tolvane::protocol
