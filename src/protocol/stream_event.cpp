#include "protocol/stream_event.h"

#include <utility>

#include "json/number_text.h"
#include "json/write.h"

namespace tolvane::protocol {
namespace {

StreamEvent lifecycle(std::uint64_t seq, std::string event, std::string agent) {
  StreamEvent e;
  e.seq = seq;
  e.ts_ms = epoch_millis(std::chrono::system_clock::now());
  e.event = std::move(event);
  e.phase = StreamPhase::Lifecycle;
  e.agent = std::move(agent);
  return e;
}

void append_key(std::string& out, std::string_view key) {
  out += out.size() == 1 ? "\"" : ",\"";
  out += key;
  out += "\":";
}

}  // namespace

std::string_view stream_phase_text(StreamPhase phase) {
  switch (phase) {
    case StreamPhase::Partial: return "partial";
    case StreamPhase::Final: return "final";
    case StreamPhase::Lifecycle: return "lifecycle";
  }
  return "lifecycle";
}

std::uint64_t epoch_millis(std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

StreamEvent StreamEvent::stream_start(std::uint64_t seq, std::string agent) {
  return lifecycle(seq, "stream_start", std::move(agent));
}

StreamEvent StreamEvent::stream_finish(std::uint64_t seq, std::string agent) {
  StreamEvent e = lifecycle(seq, "stream_finish", std::move(agent));
  e.done = true;
  return e;
}

StreamEvent StreamEvent::stream_error(std::uint64_t seq, std::string agent, std::string error) {
  StreamEvent e = lifecycle(seq, "stream_error", std::move(agent));
  e.done = true;
  e.error = std::move(error);
  return e;
}

StreamEvent StreamEvent::intent(std::uint64_t seq, std::string agent, std::string intent_name,
                                Json payload) {
  StreamEvent e = lifecycle(seq, "intent", std::move(agent));
  e.phase = StreamPhase::Final;
  e.name = std::move(intent_name);
  e.payload = std::move(payload);
  return e;
}

std::string StreamEvent::intent_line(std::uint64_t seq, std::string agent,
                                     std::string intent_name, const Json& payload) {
  StreamEvent e = lifecycle(seq, "intent", std::move(agent));
  e.phase = StreamPhase::Final;
  e.name = std::move(intent_name);
  return e.line(&payload);
}

std::string StreamEvent::to_json() const { return line(payload ? &*payload : nullptr); }

std::string StreamEvent::line(const Json* written_payload) const {
  std::string out = "{";
  append_key(out, "seq");
  json::append_integer_text(out, seq);
  append_key(out, "ts_ms");
  json::append_integer_text(out, ts_ms);
  append_key(out, "event");
  json::write_string(out, event);
  append_key(out, "phase");
  json::write_string(out, stream_phase_text(phase));
  append_key(out, "agent");
  json::write_string(out, agent);
  if (name) {
    append_key(out, "name");
    json::write_string(out, *name);
  }
  if (written_payload != nullptr) {
    append_key(out, "payload");
    json::write_compact(out, *written_payload);
  }
  if (done) {
    append_key(out, "done");
    out += *done ? "true" : "false";
  }
  if (error) {
    append_key(out, "error");
    json::write_string(out, *error);
  }
  out += '}';
  return out;
}

void push_stream_event(std::vector<std::string>& lines, StreamEvent event) {
  lines.push_back(event.to_json());
}

}  // namespace tolvane::protocol
