#include "protocol/orchestrator_emit.h"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "json/write.h"
#include "protocol/value_convert.h"

namespace tolvane::protocol {
namespace {

// Event values nest no deeper than the parsed bodies they carry; past this a value is copied
// as it is rather than walked further.
constexpr std::size_t kMaxCanonicalDepth = 512;

Json canonical_at(const Json& value, std::size_t depth) {
  if (depth >= kMaxCanonicalDepth) return value;
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& element : value) out.push_back(canonical_at(element, depth + 1));
    return out;
  }
  if (!value.is_object()) return value;
  const Json entries = canonical_entries(value);  // without "_raw"
  std::vector<std::pair<const std::string*, const Json*>> members;
  members.reserve(entries.size());
  for (const auto& [key, member] : entries.items()) members.emplace_back(&key, &member);
  // std::string orders by unsigned bytes, so a name that begins another sorts first.
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return *a.first < *b.first; });
  Json out = Json::object();
  for (const auto& [key, member] : members) out[*key] = canonical_at(*member, depth + 1);
  return out;
}

std::string partial_key(const std::string& kind, const Json& value) {
  if (value.is_object()) {
    const auto type = value.find("type");
    if (type != value.end() && type->is_string()) {
      return kind + ":" + type->get_ref<const std::string&>();
    }
  }
  return kind;
}

void call(const std::shared_ptr<const EventCallback>& installed, std::string kind, Json value) {
  // A copy of the pointer keeps the callable alive should it replace itself while it runs.
  const std::shared_ptr<const EventCallback> callback = installed;
  (*callback)(std::move(kind), std::move(value));
}

// An empty callable installs no callback.
std::shared_ptr<const EventCallback> shared_callback(EventCallback callback) {
  if (!callback) return nullptr;
  return std::make_shared<const EventCallback>(std::move(callback));
}

}  // namespace

Json canonical_json(const Json& value) { return canonical_at(value, 0); }

PreparedPartial prepare_partial(std::string kind, Json value) {
  PreparedPartial event;
  event.key = partial_key(kind, value);
  event.text = std::make_shared<const std::string>(json::compact(value));
  event.kind = std::move(kind);
  event.value = std::move(value);
  return event;
}

std::size_t PartialOccurrences::next(const std::string& key) {
  Count& entry = counts_[key];
  if (entry.generation != generation_) entry = Count{generation_, 0};
  return entry.count++;
}

std::size_t PartialOccurrences::count(const std::string& key) const {
  const auto found = counts_.find(key);
  if (found == counts_.end() || found->second.generation != generation_) return 0;
  return found->second.count;
}

void EventEmitter::emit(std::string kind, Json value, bool final) {
  if (final) {
    emit_final(std::move(kind), std::move(value));
    return;
  }
  PreparedPartial event = prepare_partial(std::move(kind), std::move(value));
  const std::size_t occurrence = occurrences_.next(event.key);
  emit_partial(std::move(event), occurrence);
}

void EventEmitter::emit_final(std::string kind, Json value) {
  std::string signature = kind + ":" + json::compact(canonical_json(value));
  if (emitted_signatures_.contains(signature) || !final_callback_) return;
  call(final_callback_, std::move(kind), std::move(value));
  emitted_signatures_.insert(std::move(signature));
}

bool EventEmitter::record_partial(const PreparedPartial& event, std::size_t occurrence) {
  std::vector<std::shared_ptr<const std::string>>& texts = last_partials_[event.key];
  if (texts.size() <= occurrence) texts.resize(occurrence + 1);
  std::shared_ptr<const std::string>& last = texts[occurrence];
  // Texts of different lengths differ, whatever they hold: a grown payload costs no comparison.
  if (last && (last == event.text || *last == *event.text)) return false;
  last = event.text;
  return true;
}

void EventEmitter::emit_partial(const PreparedPartial& event, std::size_t occurrence) {
  if (record_partial(event, occurrence) && partial_callback_) {
    call(partial_callback_, event.kind, event.value);
  }
}

void EventEmitter::emit_partial(PreparedPartial&& event, std::size_t occurrence) {
  if (record_partial(event, occurrence) && partial_callback_) {
    call(partial_callback_, std::move(event.kind), std::move(event.value));
  }
}

void EventEmitter::set_final_callback(EventCallback callback) {
  final_callback_ = shared_callback(std::move(callback));
}

void EventEmitter::set_partial_callback(EventCallback callback) {
  partial_callback_ = shared_callback(std::move(callback));
}

void EventEmitter::reset() {
  emitted_signatures_.clear();
  last_partials_.clear();
  occurrences_.clear();
}

}  // namespace tolvane::protocol
