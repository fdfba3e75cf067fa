#include "protocol/ts_value.h"

#include <utility>

namespace tolvane::protocol {

TsMap::TsMap(std::initializer_list<TsEntry> entries) {
  for (const TsEntry& entry : entries) insert_or_assign(entry.key, entry.value);
}

void TsMap::insert_or_assign(std::string key, TsValue value) {
  const auto [it, inserted] = index_.try_emplace(key, entries_.size());
  if (inserted) {
    entries_.push_back({std::move(key), std::move(value)});
  } else {
    entries_[it->second].value = std::move(value);
  }
}

void TsMap::merge(TsMap&& other) {
  for (TsEntry& entry : other.entries_) {
    insert_or_assign(std::move(entry.key), std::move(entry.value));
  }
  other = TsMap();
}

std::vector<TsEntry> TsMap::take_entries() {
  index_.clear();
  return std::move(entries_);
}

const TsValue* TsMap::find(const std::string& key) const {
  const auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].value;
}

std::vector<TsEntry>::const_iterator TsMap::begin() const { return entries_.begin(); }
std::vector<TsEntry>::const_iterator TsMap::end() const { return entries_.end(); }

bool TsMap::operator==(const TsMap& other) const {
  if (size() != other.size()) return false;
  for (const TsEntry& entry : entries_) {
    const TsValue* theirs = other.find(entry.key);
    if (theirs == nullptr || !(*theirs == entry.value)) return false;
  }
  return true;
}

}  // namespace tolvane::protocol
