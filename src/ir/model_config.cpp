/*
 * Reads a NamedModelConfigIR, a "configName" text plus the rest of the configuration, from either
 * streamed text or an already buffered value. Provider variants are forwarded to the generic
 * tagged-record reader. Both readers hold every non-name member whole and reject a second
 * "configName". They parse the held members as a ModelConfigIR only after the name is found, so a
 * missing name is reported before any configuration fault.
 */
#include "ir/model_config.h"

namespace tolvane::ir {
namespace {

constexpr std::string_view kConfigName = "configName";

NamedModelConfigIR named(std::string name, ModelConfigIR settings) {
  return NamedModelConfigIR{std::move(name), std::move(settings)};
}

// Inside the object: "configName" is read at once, every other entry is held whole. Nothing of
// the configuration is looked at before the object ends, so a missing name wins over any fault
// in the configuration's keys.
Read<NamedModelConfigIR> named_from_text_object(json::Cursor& cursor) {
  std::optional<std::string> name;
  std::vector<json::Buffered::Member> held;
  bool first = true;
  while (true) {
    // The colon is read separately, after the duplicate check, so a repeated name fails before its
    // value is touched.
    auto key = TRY(cursor.next_key(first, /*with_colon=*/false));
    if (!key) break;
    const bool is_name = *key == kConfigName;
    if (is_name && name) return std::unexpected(duplicate_field(kConfigName));
    TRY(cursor.colon());
    if (is_name) {
      name = TRY(read_text<std::string>(cursor));
    } else {
      // Each other value is kept unparsed, to be read later as part of the configuration.
      held.emplace_back(std::move(*key), TRY(cursor.read_buffered()));
    }
  }
  if (!name) return std::unexpected(missing_field(kConfigName));
  // Faults in the configuration's own entries surface here, after the name has been checked.
  return named(std::move(*name), TRY(read_held_entries<ModelConfigIR>(std::move(held))));
}

}  // namespace

Read<ModelProviderIR> TaggedTraits<ModelProviderIR>::read_variant(std::size_t index,
                                                                 json::Buffered&& rest) {
  return read_variant_record<ModelProviderIR>(index, std::move(rest));
}

Read<NamedModelConfigIR> ValueReader<NamedModelConfigIR>::from_text(json::Cursor& cursor) {
  const std::optional<char> next = cursor.peek();
  if (!next) return std::unexpected(detail::eof_value(cursor));
  // Only an object is accepted, and the type is checked before the cursor enters it.
  if (*next != '{') return std::unexpected(cursor.invalid_type(expecting));
  TRY(cursor.enter());
  auto read = named_from_text_object(cursor);
  // On failure, the error goes through abandon_object, which gives the error returned.
  if (!read) return std::unexpected(cursor.abandon_object(std::move(read).error()));
  TRY(cursor.leave_object());
  return read;
}

Read<NamedModelConfigIR> ValueReader<NamedModelConfigIR>::from_buffer(json::Buffered&& value) {
  if (value.kind != json::Buffered::Kind::Object) {
    return std::unexpected(invalid_type(value, expecting));
  }
  std::optional<std::string> name;
  std::vector<json::Buffered::Member> held;
  // Applies the same rules as the text form: the second "configName" fails, and every other member
  // is held in order.
  for (auto& [key, item] : value.members) {
    if (key != kConfigName) {
      held.emplace_back(std::move(key), std::move(item));
      continue;
    }
    if (name) return std::unexpected(duplicate_field(kConfigName));
    name = TRY(read_buffer<std::string>(std::move(item)));
  }
  if (!name) return std::unexpected(missing_field(kConfigName));
  return named(std::move(*name), TRY(read_held_entries<ModelConfigIR>(std::move(held))));
}

}  // namespace tolvane::ir
