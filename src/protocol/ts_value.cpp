#include "protocol/ts_value.h"

#include <utility>

namespace tolvane::protocol {

TsMap::TsMap(std::initializer_list<TsEntry> entries) {
  for (const TsEntry& entry : entries) insert_or_assign(entry.key, entry.value);
}

std::size_t TsMap::position(const std::string& key) const {
  if (index_) {
    const auto it = index_->find(key);
    return it == index_->end() ? entries_.size() : it->second;
  }
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].key == key) return i;
  }
  return entries_.size();
}

void TsMap::insert_or_assign(std::string key, TsValue value) {
  const std::size_t at = position(key);
  if (at < entries_.size()) {
    entries_[at].value = std::move(value);
    return;
  }
  if (index_) {
    index_->emplace(key, at);
  } else if (entries_.size() + 1 >= kIndexedFrom) {
    index_ = std::make_unique<std::unordered_map<std::string, std::size_t>>();
    index_->reserve(kIndexedFrom * 2);
    for (std::size_t i = 0; i < entries_.size(); ++i) index_->emplace(entries_[i].key, i);
    index_->emplace(key, at);
  }
  entries_.push_back({std::move(key), std::move(value)});
}

void TsMap::merge(TsMap&& other) {
  for (TsEntry& entry : other.entries_) {
    insert_or_assign(std::move(entry.key), std::move(entry.value));
  }
  other = TsMap();
}

std::vector<TsEntry> TsMap::take_entries() {
  index_.reset();
  std::vector<TsEntry> entries = std::move(entries_);
  entries_.clear();
  return entries;
}

const TsValue* TsMap::find(const std::string& key) const {
  const std::size_t at = position(key);
  return at < entries_.size() ? &entries_[at].value : nullptr;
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
