#include "protocol/orchestrator.h"

#include <algorithm>
#include <utility>

#include "protocol/block_scanner.h"
#include "protocol/orchestrator_events.h"
#include "text/utf8.h"
#include "text/whitespace.h"

namespace tolvane::protocol {
namespace {

constexpr std::string_view kRenderComponent = "render_component";
constexpr std::string_view kResponseText = "response_text";

bool is_bracketed(const Block& block) { return block.raw.starts_with('['); }

// The bytes that the first `count` characters of `text` take, as the scanner decodes them.
std::size_t byte_length(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < count && pos < text.size(); ++i) {
    pos += text::decode_utf8(text, pos).length;
  }
  return pos;
}

class PassGuard {
 public:
  explicit PassGuard(bool& flag) : flag_(flag) { flag_ = true; }
  ~PassGuard() { flag_ = false; }
  PassGuard(const PassGuard&) = delete;
  PassGuard& operator=(const PassGuard&) = delete;

 private:
  bool& flag_;
};

}  // namespace

void Orchestrator::enable_event(std::string_view kind) {
  build_unheard_tail();
  registry_.enable_event(kind);
  drop_settled();
}

void Orchestrator::register_tool(const std::string& name, const Json& params,
                                 const ir::TypeTable* types) {
  build_unheard_tail();
  registry_.register_tool(name, params, types);
  drop_settled();
}

void Orchestrator::register_workflow(const std::string& name, const Json& params,
                                     const ir::TypeTable* types) {
  build_unheard_tail();
  registry_.register_workflow(name, params, types);
  drop_settled();
}

void Orchestrator::register_schema(const std::string& helper, const std::optional<Json>& input,
                                   const ir::TypeTable* types) {
  build_unheard_tail();
  registry_.register_schema(helper, input, types);
  drop_settled();
}

void Orchestrator::register_output_schema(const Json& output, const ir::TypeTable* types) {
  build_unheard_tail();
  registry_.register_output_schema(output, types);
  drop_settled();
}

void Orchestrator::register_component(const ir::ComponentIR& component,
                                      const ir::TypeTable* types) {
  build_unheard_tail();
  registry_.register_component(component, types);
  drop_settled();
}

void Orchestrator::register_custom_intent(const std::string& name, const Json& fields,
                                          const ir::TypeTable* types) {
  build_unheard_tail();
  registry_.register_custom_intent(name, fields, types);
  drop_settled();
}

Json Orchestrator::merge_custom_intent_skeleton(const std::string& name, const Json& value) const {
  return registry_.merge_custom_intent_skeleton(name, value);
}

Json Orchestrator::merge_component_skeleton(const std::string& name, const Json& value) const {
  return registry_.merge_component_skeleton(name, value);
}

Json Orchestrator::remap_component_props(const std::string& name, Json value) const {
  return registry_.remap_component_props(name, std::move(value));
}

void Orchestrator::set_final_callback(EventCallback callback) {
  emitter_.set_final_callback(std::move(callback));
}

void Orchestrator::set_partial_callback(PartialDeltaCallback callback) {
  emitter_.set_partial_callback(std::move(callback));
}

void Orchestrator::set_partial_callback(PartialCallback callback) {
  emitter_.set_partial_callback(std::move(callback));
}

void Orchestrator::set_partial_listening(PartialListening listening) {
  emitter_.set_partial_listening(std::move(listening));
}

void Orchestrator::push_chunk(std::string_view chunk) {
  buffer_.append(chunk);
  if (!in_pass_) process(false);
}

void Orchestrator::forget_delivered() {
  if (in_pass_) return;
  drop_settled();  // settled blocks were offered once, maybe to nobody: scanned anew
  emitter_.reset();
}


void Orchestrator::push_owned_chunk(std::string&& chunk) {
  if (buffer_.empty()) {
    buffer_ = std::move(chunk);
  } else {
    buffer_.append(chunk);
  }
  if (!in_pass_) process(false);
}

void Orchestrator::finish() {
  if (!in_pass_) process(true);
}

void Orchestrator::reset() {
  if (in_pass_) return;
  buffer_.clear();  // keeps its capacity for the next turn
  unheard_body_.reset();
  emitter_.reset();
  drop_settled();
}

std::string Orchestrator::take_answer() {
  if (in_pass_) return buffer_;
  std::string answer = std::move(buffer_);
  buffer_.clear();
  reset();
  return answer;
}

void Orchestrator::drop_settled() {
  // A registration made from a callback must not pull the blocks from under the pass.
  drop_pending_ = in_pass_;
  if (in_pass_) return;
  resume_at_ = 0;
  resume_loose_.clear();
  resume_loose_from_.reset();
  settled_.clear();
  offered_ = 0;
  settled_renders_.clear();
  settled_occurrences_.clear();
  settled_components_ = ComponentRegistry();
  components_version_ = 0;
  tail_components_.clear();
  tail_components_built_with_ = 0;
  ++instances_version_;
  last_settled_schema_.reset();
  told_ = 0;
  last_told_schema_.reset();
  schema_offered_.reset();
  told_tail_components_ = false;
  build_unheard_tail();
  tail_.reset();
  body_memo_.clear();
}

std::string Orchestrator::resume_loose_text() const {
  if (!resume_loose_from_) return resume_loose_;
  return buffer_.substr(*resume_loose_from_, resume_at_ - *resume_loose_from_);
}

void Orchestrator::process(bool final) {
  emitter_.set_answer(&buffer_);
  {
    const PassGuard guard(in_pass_);
    if (final) {
      final_pass();
    } else {
      partial_pass();
    }
  }
  if (drop_pending_) drop_settled();
}

// The blocks after the settled ones. Once a tagged block is settled the answer's loose text is
// dropped, as a scan of the whole answer would drop it. The scan starts at the last resume point,
// where the scan of the answer before it is known whatever follows. With `settle_blocks`, the
// blocks that the scanner reports settled move to `settled_` and the resume point moves on; with
// `shape`, it learns how the rest may grow. Used when the answer after the resume point holds a
// "[": loose text to its end is read without scanning (`start_loose_tail`, `final_tail`).
std::vector<Block> Orchestrator::scan_tail(bool settle_blocks, Tail* shape) {
  std::size_t scan_from = resume_at_;
  const std::string_view rest = std::string_view(buffer_).substr(resume_at_);
  BlockScanner scanner(rest, resume_loose_text());
  std::vector<Block> blocks = scanner.scan();
  const BlockScanner::Settled settled = scanner.settled();
  if (!settled_.empty()) std::erase_if(blocks, [](const Block& b) { return !is_bracketed(b); });
  if (shape != nullptr) {
    if (const std::optional<BlockScanner::OpenEnd> open = scanner.open_end()) {
      shape->growth = Tail::Growth::OpenBody;
      shape->text_begin = resume_at_ + byte_length(rest, open->body);
    }
    shape->read_to = shape->text_begin;
  }
  if (!settle_blocks) return blocks;
  const BlockScanner::Resume& resume = scanner.resume();
  resume_loose_from_.reset();
  if (resume.position >= settled.position) {
    resume_at_ += byte_length(rest, resume.position);
    resume_loose_ = resume.loose;
  } else {
    // Not expected: a settled block always leaves a resume point after it.
    resume_at_ += byte_length(rest, settled.position);
    resume_loose_.clear();
  }
  if (settled.blocks == 0) return blocks;
  for (std::size_t i = 0; i < settled.blocks; ++i) settle(std::move(blocks[i]), scan_from);
  blocks.erase(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(settled.blocks));
  return blocks;
}

// The blocks after the settled ones for a partial pass: grown from the last pass's when the text
// since holds no "[", read as loose text when the text after the resume point holds none,
// scanned again otherwise.
const std::vector<Block>& Orchestrator::current_tail() {
  const std::string_view all(buffer_);
  if (tail_ && tail_->growth != Tail::Growth::None &&
      all.substr(tail_->scanned).find('[') == std::string_view::npos) {
    grow_tail();
  } else if (all.substr(resume_at_).find('[') == std::string_view::npos) {
    build_unheard_tail();
    start_loose_tail();
    grow_tail();
  } else {
    build_unheard_tail();
    Tail shape;
    shape.blocks = scan_tail(true, &shape);
    const bool response_body = shape.growth == Tail::Growth::OpenBody && !shape.blocks.empty() &&
                               shape.blocks.back().kind.tag == BlockKind::ResponseText;
    if (response_body) shape.view_from = shape.text_begin;
    tail_ = std::move(shape);
  }
  tail_->scanned = buffer_.size();
  return tail_->blocks;
}

// Text without a "[" after the resume point is loose text to its end, as a scan would find it:
// the tail grows from the resume point, and the resume point moves on to the start of an
// unfinished last character, carrying the loose text read, as the scan would move it.
void Orchestrator::start_loose_tail() {
  Tail tail;
  tail.growth = Tail::Growth::Loose;
  tail.text_begin = resume_at_;
  tail.read_to = resume_at_;
  if (resume_loose_from_) {
    tail.view_from = resume_loose_from_;
  } else if (resume_loose_.empty()) {
    tail.view_from = resume_at_;
  } else {
    tail.read = resume_loose_;
    tail.loose_bracketed = text::trim_start(tail.read).starts_with('[');
  }
  tail_ = std::move(tail);

  const std::string_view rest = std::string_view(buffer_).substr(resume_at_);
  const std::string_view read = rest.substr(0, complete_prefix_length(rest));
  if (resume_loose_.empty() && text::is_valid_utf8(read)) {
    if (!resume_loose_from_) resume_loose_from_ = resume_at_;
  } else {
    std::string loose = resume_loose_text();
    loose += text::to_valid_utf8(read);
    resume_loose_ = std::move(loose);
    resume_loose_from_.reset();
  }
  resume_at_ += read.size();
}

// The scanner reads a text as code points, invalid UTF-8 as U+FFFD, and trims Unicode white
// space; the grown blocks are read the same way. Reading stops and resumes only before a byte
// that begins a character, where a split changes nothing.
void Orchestrator::grow_tail() {
  Tail& tail = *tail_;
  tail.view.reset();
  if (tail.growth == Tail::Growth::Loose && !settled_.empty() && !tail.loose_bracketed) {
    // Loose text is dropped once a block is settled, unless it begins with "[".
    tail.blocks.clear();
    return;
  }
  std::size_t last_start = buffer_.size();
  while (last_start > tail.read_to && text::is_continuation_byte(buffer_[last_start - 1])) {
    --last_start;
  }
  if (last_start > tail.read_to) --last_start;
  const std::string_view all(buffer_);
  const std::string_view grown = all.substr(tail.read_to, last_start - tail.read_to);
  if (tail.view_from &&
      (grown.find('[') != std::string_view::npos || !text::is_valid_utf8(grown))) {
    tail.read.assign(all.substr(*tail.view_from, tail.read_to - *tail.view_from));
    tail.view_from.reset();
  }
  if (!tail.view_from) tail.read += text::to_valid_utf8(grown);
  tail.read_to = last_start;
  const std::string_view last = all.substr(last_start);
  const bool viewed = tail.view_from && text::is_valid_utf8(last);

  // The last character is read for this pass only; the blocks' texts are assigned in place, so
  // that a block growing by a few bytes at each chunk costs copies and no allocation.
  const std::size_t read_size = tail.read.size();
  if (tail.view_from && !viewed) {
    tail.read.assign(all.substr(*tail.view_from, last_start - *tail.view_from));
  }
  if (!viewed) tail.read += text::to_valid_utf8(last);
  const std::string_view content =
      text::trim(viewed ? all.substr(*tail.view_from) : std::string_view(tail.read));
  if (viewed && !content.empty()) {
    const auto begin = static_cast<std::size_t>(content.data() - all.data());
    tail.view = AnswerSpan{begin, begin + content.size()};
  }

  // Grown blocks keep no raw text: only final events carry it, and the final pass scans anew.
  Block* grown_block = nullptr;
  if (tail.growth == Tail::Growth::Loose) {
    // The loose text is the tail's one block.
    if (content.empty()) {
      tail.blocks.clear();
    } else {
      if (tail.blocks.size() != 1) tail.blocks.assign(1, Block());
      grown_block = &tail.blocks.front();
    }
  } else {
    grown_block = &tail.blocks.back();
  }
  if (grown_block != nullptr) {
    if (tail.view) {
      std::string().swap(grown_block->content);
    } else {
      grown_block->content.assign(content);
    }
    grown_block->raw.clear();
  }
  if (tail.view_from) {
    std::string().swap(tail.read);  // what a pass read for itself can be the whole answer
  } else {
    tail.read.resize(read_size);
  }
}

std::optional<std::pair<AnswerSpan, AnswerSpan>> Orchestrator::find_in_answer(
    const Block& block, std::size_t from) const {
  if (block.raw.empty()) return std::nullopt;
  const std::string_view answer(buffer_);
  const std::size_t raw = answer.find(block.raw, from);
  if (raw == std::string_view::npos) return std::nullopt;  // read otherwise than written
  const std::string_view raw_text = answer.substr(raw, block.raw.size());
  const std::size_t content = raw_text.find(block.content);
  if (content == std::string_view::npos) return std::nullopt;
  return std::pair{AnswerSpan{raw, raw + block.raw.size()},
                   AnswerSpan{raw + content, raw + content + block.content.size()}};
}

void Orchestrator::settle(Block block, std::size_t& from) {
  const std::uint64_t segment = settled_.size();
  SettledBlock entry;
  if (block.kind.tag == BlockKind::Component) {
    if (std::optional<Json> value = component_block_value(registry_, block, false, &body_memo_)) {
      settled_components_.insert_or_assign(*block.params, std::move(*value));
      ++components_version_;
    }
  }
  if (block.kind.tag == BlockKind::RenderComponent) {
    // A render request depends on the instances of the whole answer: built at each pass where
    // they changed, this one first (its key, the kind alone, stays the same).
    entry.occurrence = settled_occurrences_.next(std::string(kRenderComponent));
  } else if (block.kind.tag == BlockKind::ResponseText && !emitter_.heard()) {
    // Nobody listens: remembered, not built (a long text would be held twice more).
    std::string stripped;
    if (const std::optional<std::string_view> text = partial_response_text_of(block, stripped)) {
      entry.occurrence = settled_occurrences_.next(std::string(kResponseText));
      emitter_.keep_unheard_response_text(segment, *text, entry.occurrence);
    }
  } else if (std::optional<PassEvent> event = block_event(registry_, block, segment, false,
                                                          settled_components_, &body_memo_)) {
    entry.partial = prepare_partial(std::move(event->kind), std::move(event->payload));
    entry.deferred = event->deferred;
    if (entry.deferred) {
      last_settled_schema_ = settled_.size();
    } else {
      entry.occurrence = settled_occurrences_.next(entry.partial->key);
    }
  }
  if (block.kind.tag == BlockKind::RenderComponent) settled_renders_.push_back(settled_.size());
  if (block.kind.tag == BlockKind::ResponseText) {
    // Its event holds the text already: a long text is not held a third and fourth time.
    if (const auto found = find_in_answer(block, from)) {
      entry.raw_at = found->first;
      entry.content_at = found->second;
      from = found->first.end;
      std::string().swap(block.raw);
      std::string().swap(block.content);
    }
  }
  entry.block = std::move(block);
  settled_.push_back(std::move(entry));
}

// Render requests among the settled blocks are rebuilt when the instances they may name changed.
void Orchestrator::refresh_render_events(const ComponentRegistry& components,
                                         const Json* instances) {
  for (const std::size_t i : settled_renders_) {
    SettledBlock& entry = settled_[i];
    if (entry.built_with == instances_version_) continue;
    std::optional<PassEvent> event =
        block_event(registry_, entry.block, i, false, components, nullptr, instances);
    entry.partial = prepare_partial(std::move(event->kind), std::move(event->payload));
    entry.rebuilt = true;
    entry.built_with = instances_version_;
  }
}

// The settled blocks' events in block order: the ones settled since the last pass, and the render
// requests rebuilt since. The others were offered before for the same occurrence, and a pass
// that offered them again would deliver nothing.
void Orchestrator::offer_settled() {
  // Offered once until rebuilt, an event's value goes to the callback; the emitter keeps its text.
  const auto offer = [&](SettledBlock& entry) {
    entry.rebuilt = false;
    if (entry.partial && !entry.deferred) {
      emitter_.emit_settled_partial(std::move(*entry.partial), entry.occurrence);
    }
  };
  for (const std::size_t i : settled_renders_) {
    if (i >= offered_) break;
    if (settled_[i].rebuilt) offer(settled_[i]);
  }
  for (; offered_ < settled_.size(); ++offered_) offer(settled_[offered_]);
}

std::size_t Orchestrator::tail_occurrence(const std::string& key) {
  return settled_occurrences_.count(key) + tail_occurrences_.next(key);
}

void Orchestrator::partial_pass() {
  const std::vector<Block>& tail = current_tail();
  tail_occurrences_.restart();
  if (settled_.empty() && tail.empty()) {
    if (std::optional<PassEvent> event = whole_buffer_event(registry_, buffer_, false)) {
      emitter_.emit_partial(prepare_partial(std::move(event->kind), std::move(event->payload)), 0);
    }
    return;
  }

  // The instances of the whole answer: the settled ones, then those of the open blocks. Unless
  // they changed since the last pass, the settled render requests stay as they were built.
  std::vector<std::pair<std::string, Json>> tail_components;
  bool tail_has_renders = false;
  for (const Block& block : tail) {
    tail_has_renders = tail_has_renders || block.kind.tag == BlockKind::RenderComponent;
    if (block.kind.tag != BlockKind::Component) continue;
    if (std::optional<Json> value = component_block_value(registry_, block, false, &body_memo_)) {
      tail_components.emplace_back(*block.params, std::move(*value));
    }
  }
  // Only settled render requests need to know whether the instances changed since the last
  // pass; without any, the open blocks' instances are not kept, and count as changed.
  if (settled_renders_.empty()) {
    if (!tail_components.empty() || !tail_components_.empty()) ++instances_version_;
    tail_components_.clear();
  } else if (tail_components_built_with_ != components_version_ ||
             tail_components != tail_components_) {
    ++instances_version_;
    tail_components_ = tail_components;
    tail_components_built_with_ = components_version_;
  }
  const bool stale_renders =
      std::any_of(settled_renders_.begin(), settled_renders_.end(),
                  [&](std::size_t i) { return settled_[i].built_with != instances_version_; });
  ComponentRegistry with_tail;
  if (!tail_components.empty() && (stale_renders || tail_has_renders)) {
    with_tail = settled_components_;
    for (const auto& [c_id, value] : tail_components) with_tail.insert_or_assign(c_id, value);
  }
  const ComponentRegistry& components = tail_components.empty() ? settled_components_ : with_tail;
  // Every render request carries all the instances: written out once for the pass.
  std::optional<Json> instances;
  if (stale_renders || tail_has_renders) instances = components_json(components);
  if (stale_renders) refresh_render_events(components, &*instances);

  offer_settled();
  const auto emit = [&](PassEvent&& event) {
    PreparedPartial partial = prepare_partial(std::move(event.kind), std::move(event.payload));
    const std::size_t occurrence = tail_occurrence(partial.key);
    emitter_.emit_partial(std::move(partial), occurrence);
  };
  std::optional<PassEvent> deferred;
  std::size_t next_component = 0;  // the open blocks' instances, read once for the pass
  for (std::size_t i = 0; i < tail.size(); ++i) {
    const Block& block = tail[i];
    const std::uint64_t segment = settled_.size() + i;
    if (i + 1 == tail.size() && tail_->view) {
      // The growing response text, read from the answer.
      const std::string key(kResponseText);
      emitter_.emit_response_text(segment, *tail_->view, tail_occurrence(key));
      continue;
    }
    if (block.kind.tag == BlockKind::Component && block.name && block.params) {
      emit(component_partial_event(block, segment,
                                   std::move(tail_components[next_component++].second)));
      continue;
    }
    if (i + 1 == tail.size() && leave_unheard(block, segment)) continue;
    std::optional<PassEvent> event = block_event(registry_, block, segment, false, components,
                                                 &body_memo_, instances ? &*instances : nullptr);
    if (!event) continue;
    if (event->deferred) {
      deferred = std::move(event);
    } else {
      emit(std::move(*event));
    }
  }
  if (deferred) {
    emit(std::move(*deferred));
  } else if (last_settled_schema_) {
    const PreparedPartial& schema = *settled_[*last_settled_schema_].partial;
    emitter_.emit_partial(schema, tail_occurrence(schema.key));
  }
}

// A call's body that grows by whole characters, nobody listening: the event would be written
// out and kept at every chunk, the body's size, for nothing unless someone listens again.
bool Orchestrator::leave_unheard(const Block& block, std::uint64_t segment) {
  std::optional<std::string> key;
  if (tail_->growth == Tail::Growth::OpenBody && !emitter_.heard() &&
      text::is_valid_utf8(std::string_view(buffer_).substr(tail_->read_to))) {
    key = partial_call_key(block);
  }
  if (!key) {
    build_unheard(block);
    return false;
  }
  const std::size_t occurrence = tail_occurrence(*key);
  unheard_body_ = UnheardBody{std::move(*key), occurrence, segment, block.content.size()};
  return true;
}

void Orchestrator::build_unheard(const Block& block) {
  if (!unheard_body_) return;
  const UnheardBody unheard = std::move(*unheard_body_);
  unheard_body_.reset();
  // The body as it was: it only grew by whole characters, after its trimmed end.
  Block earlier;
  earlier.kind = block.kind;
  earlier.name = block.name;
  earlier.params = block.params;
  earlier.content.assign(block.content, 0, unheard.content_size);
  std::optional<PassEvent> event =
      block_event(registry_, earlier, unheard.segment, false, settled_components_, &body_memo_);
  if (!event) return;
  emitter_.keep_unheard(prepare_partial(std::move(event->kind), std::move(event->payload)),
                        unheard.occurrence);
}

void Orchestrator::build_unheard_tail() {
  if (unheard_body_ && tail_ && !tail_->blocks.empty()) build_unheard(tail_->blocks.back());
  unheard_body_.reset();
}

// Loose text to the end of the answer when no "[" follows the resume point, as a scan would
// find it; scanned otherwise.
std::vector<Block> Orchestrator::final_tail() {
  const std::string_view rest = std::string_view(buffer_).substr(resume_at_);
  if (rest.find('[') != std::string_view::npos) return scan_tail(false, nullptr);
  std::string loose = resume_loose_text();
  if (text::is_valid_utf8(rest)) {
    loose.append(rest);
  } else {
    loose += text::to_valid_utf8(rest);
  }
  // Trimmed in place: the loose text can be the whole answer.
  const std::string_view kept = text::trim(loose);
  const auto begin = static_cast<std::size_t>(kept.data() - loose.data());
  loose.erase(begin + kept.size());
  loose.erase(0, begin);
  std::vector<Block> blocks;
  if (loose.empty() || (!settled_.empty() && !loose.starts_with('['))) return blocks;
  Block block;
  block.raw = loose;
  block.content = std::move(loose);
  blocks.push_back(std::move(block));
  return blocks;
}

// The final events of the whole answer, in block order, then the structured output. A block a
// final pass told before is told again only where its event may differ: a render request when
// the answer's instances may have changed since, the structured output when the last one is no
// longer the one offered last. Any other would repeat an event delivered in this answer, which
// the emitter drops; so a pass costs the text since the last one, and the blocks it tells.
void Orchestrator::final_pass() {
  // Nothing would be delivered, nor remembered: the next final pass tells the answer.
  if (!emitter_.telling()) return;
  std::vector<Block> tail = final_tail();
  if (settled_.empty() && tail.empty()) {
    if (std::optional<PassEvent> event = whole_buffer_event(registry_, buffer_, true)) {
      emitter_.emit(std::move(event->kind), std::move(event->payload), true);
    }
    return;
  }
  const std::size_t told = told_;
  const auto is = [](const Block& block, BlockKind::Tag kind) { return block.kind.tag == kind; };
  bool new_renders = false;
  bool new_components = false;
  for (std::size_t i = told; i < settled_.size(); ++i) {
    new_renders = new_renders || is(settled_[i].block, BlockKind::RenderComponent);
    new_components = new_components || is(settled_[i].block, BlockKind::Component);
  }
  bool tail_components = false;
  for (const Block& block : tail) {
    new_renders = new_renders || is(block, BlockKind::RenderComponent);
    tail_components = tail_components || is(block, BlockKind::Component);
  }
  const bool told_renders = !settled_renders_.empty() && settled_renders_.front() < told;
  const bool retell_renders =
      told_renders && (new_components || tail_components || told_tail_components_);

  // The instances of the whole answer, for the render requests told at this pass.
  ComponentRegistry components;
  std::optional<Json> instances;
  if (new_renders || retell_renders) {
    const auto add = [&](const Block& block) {
      if (!is(block, BlockKind::Component)) return;
      if (std::optional<Json> value = component_block_value(registry_, block, true, &body_memo_)) {
        components.insert_or_assign(*block.params, std::move(*value));
      }
    };
    for (const SettledBlock& entry : settled_) add(entry.block);
    for (const Block& block : tail) add(block);
    instances = components_json(components);
  }
  const Json* shared = instances ? &*instances : nullptr;

  std::optional<PassEvent> deferred;
  std::optional<std::size_t> deferred_at;  // the settled block it comes from
  const auto tell = [&](std::optional<PassEvent> event, std::optional<std::size_t> at) {
    if (!event) return;
    if (event->deferred) {
      deferred = std::move(event);
      deferred_at = at;
    } else {
      emitter_.emit(std::move(event->kind), std::move(event->payload), true);
    }
  };
  if (retell_renders) {
    for (const std::size_t i : settled_renders_) {
      if (i >= told) break;
      tell(block_event(registry_, settled_[i].block, i, true, components, &body_memo_, shared), i);
    }
  }
  for (std::size_t i = told; i < settled_.size(); ++i) {
    tell(tell_settled(i, components, shared), i);
    if (deferred_at == i) last_told_schema_ = i;
  }
  for (std::size_t i = 0; i < tail.size(); ++i) {
    // The blocks after the settled ones are given over: a later pass scans them anew.
    tell(final_block_event(registry_, std::move(tail[i]), settled_.size() + i, components,
                           &body_memo_, shared),
         std::nullopt);
  }
  if (!deferred && last_told_schema_ && last_told_schema_ != schema_offered_) {
    const std::size_t i = *last_told_schema_;
    tell(block_event(registry_, settled_[i].block, i, true, components, &body_memo_), i);
  }
  if (deferred) {
    emitter_.emit(std::move(deferred->kind), std::move(deferred->payload), true);
    schema_offered_ = deferred_at;
  }
  told_ = settled_.size();
  told_tail_components_ = tail_components;
}

// The final event of settled block `i` at the first final pass that tells it. A response text, a
// call or a custom intent is told for good, its texts given over to the event (a response text's
// read back from the answer, where it keeps them). Components, render requests and structured
// output keep theirs: a later final pass may read them again.
std::optional<PassEvent> Orchestrator::tell_settled(std::size_t i,
                                                    const ComponentRegistry& components,
                                                    const Json* instances) {
  SettledBlock& entry = settled_[i];
  switch (entry.block.kind.tag) {
    case BlockKind::Component:
    case BlockKind::RenderComponent:
    case BlockKind::Schema:
      return block_event(registry_, entry.block, i, true, components, &body_memo_, instances);
    default:
      break;
  }
  Block given;
  given.kind = entry.block.kind;
  given.name = entry.block.name;
  given.params = entry.block.params;
  if (entry.raw_at) {
    given.raw.assign(buffer_, entry.raw_at->begin, entry.raw_at->end - entry.raw_at->begin);
    given.content.assign(buffer_, entry.content_at->begin,
                         entry.content_at->end - entry.content_at->begin);
  } else {
    given.raw = std::exchange(entry.block.raw, std::string());
    given.content = std::exchange(entry.block.content, std::string());
  }
  return final_block_event(registry_, std::move(given), i, components, &body_memo_, instances);
}

}  // namespace tolvane::protocol
