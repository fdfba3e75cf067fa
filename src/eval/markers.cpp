/*
 * Builds the two marker objects and recognizes them again. Recognition looks only at the top-level
 * marker key, which must hold a JSON true, so members such as target or args are never checked.
 */
#include "eval/markers.h"

#include <string>
#include <utility>

namespace tolvane::eval {
namespace {

bool has_true_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return false;
  const auto found = value.find(std::string(key));
  // A marker key holding a non-boolean, such as 1 or the text "true", does not count as a marker.
  return found != value.end() && found->is_boolean() && found->get<bool>();
}

}  // namespace

Json make_transfer_marker(std::string target, std::string mode) {
  Json marker = Json::object();
  marker[std::string(kTransferMarkerKey)] = true;
  marker["target"] = std::move(target);
  marker["mode"] = std::move(mode);
  return marker;
}

Json make_helper_call_marker(std::string helper_name, Json args) {
  Json marker = Json::object();
  marker[std::string(kHelperCallMarkerKey)] = true;
  marker["helper_name"] = std::move(helper_name);
  marker["args"] = std::move(args);
  return marker;
}

bool is_transfer_marker(const Json& value) { return has_true_member(value, kTransferMarkerKey); }
bool is_helper_call_marker(const Json& value) { return has_true_member(value, kHelperCallMarkerKey); }

}  // namespace tolvane::eval
