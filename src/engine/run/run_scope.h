#pragma once
// What one run owns in its engine while it goes, and its way into the state it shares. The scope
// is made as the run begins and dropped as it ends, however it ends: the intents its passes
// queued for its next batch, its input and its count of forced restarts go with it, so the next
// run never finds them. The
// host's own batch (`process_intents` after `write_chunk`/`end_stream`) has a scope of its own
// over the engine's queue, with no input and no stop state.
//
// Every host call of the run (a tool, a workflow's evaluation, a hook) takes the run's lane
// (execution/call_lane.h), which a helper's run shares with the run it is part of: the host hears
// one task one call at a time.
//
// The run's stop state is set by its canceller from any thread, before the cancellation reaches
// the run's strand. Everything of the run that would start afterwards looks at it first: its
// passes (`feed`), its blocking jobs, its host calls, and every change it makes to the session,
// looked at under the session's lock, so that a session exported once `cancel()` returned is
// the session the run leaves.
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include "engine/execution/call_lane.h"
#include "engine/state.h"
#include "json/value.h"

namespace tolvane::engine {

// What ties a run to the run it is part of, if any (a helper's run to its parent's): stopping
// that run stops this one, and this one's host calls take that run's lane. A run of its own has
// a lane of its own, and the stop state its canceller sets, if it has one.
struct RunTies {
  RunTies(StopPtr stopped_with = nullptr,  // NOLINT: a stop state alone ties a run to nothing else
          std::shared_ptr<CallLane> shared_lane = nullptr)
      : stop(std::move(stopped_with)), lane(std::move(shared_lane)) {}
  StopPtr stop;
  std::shared_ptr<CallLane> lane;
};

class RunScope {
 public:
  // A run's scope: a queue of its own, its input, its stop state and its lane.
  RunScope(EngineState& state, RunTies ties, std::optional<Json> input)
      : state_(state),
        own_queue_("run_intents"),
        feeder_{own_queue_, std::move(ties.stop)},
        lane_(ties.lane ? std::move(ties.lane) : std::make_shared<CallLane>()),
        input_(std::move(input)) {}
  // The host's own batch: the engine's queue of the host's passes.
  explicit RunScope(EngineState& state)
      : state_(state),
        own_queue_("run_intents"),
        feeder_{*state.pending_intents, nullptr},
        lane_(std::make_shared<CallLane>()) {}
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

  EngineState& state() const { return state_; }
  const StopPtr& stop() const { return feeder_.stop; }
  // The lane every host call of the run takes.
  CallLane& lane() const { return *lane_; }
  // What a helper's run shares with this one.
  RunTies ties() const { return RunTies(feeder_.stop, lane_); }
  // How the run feeds the orchestrator; its passes queue into the run's own queue.
  const Feeder& feeder() const { return feeder_; }
  Cell<PendingIntents>& intents() { return feeder_.queue; }

  bool stopped() const { return feeder_.stopped(); }
  // Throws operation_aborted once the run was stopped: where a step of the run comes back from
  // something (a pass, a host call) and would go on.
  void throw_if_stopped() const {
    if (stopped()) throw asio::system_error(asio::error::operation_aborted);
  }

  // Queues an intent for the run's next batch.
  void queue_intent(PendingIntent intent) {
    feeder_.queue.with([&](PendingIntents& queue) { queue.push_back(std::move(intent)); });
  }

  // The run's input, taken out by a helper it resumes; none afterwards, and none for the host.
  std::optional<Json> take_input() { return std::exchange(input_, std::nullopt); }

  // Forced restarts since the run's last model call that returned a stream: the new count. A
  // run's restarts never count against the next run's limit.
  std::uint32_t count_forced_restart() { return ++forced_restarts_; }
  void reset_forced_restarts() { forced_restarts_ = 0; }

  // Runs `step(session)` under the session's lock and yields what it yields, unless the run was
  // stopped: then nothing changes and operation_aborted is thrown, after the lock.
  template <class F>
  auto change_session(F&& step) {
    using R = std::invoke_result_t<F&, session::SessionState&>;
    if constexpr (std::is_void_v<R>) {
      const bool done = state_.session->with([&](session::SessionState& held) {
        if (stopped()) return false;
        step(held);
        return true;
      });
      if (!done) throw_stopped();
    } else {
      std::optional<R> done = state_.session->with([&](session::SessionState& held) {
        return stopped() ? std::optional<R>() : std::optional<R>(step(held));
      });
      if (!done) throw_stopped();
      return std::move(*done);
    }
  }

 private:
  [[noreturn]] static void throw_stopped() {
    throw asio::system_error(asio::error::operation_aborted);
  }

  EngineState& state_;
  Cell<PendingIntents> own_queue_;
  const Feeder feeder_;
  const std::shared_ptr<CallLane> lane_;
  std::optional<Json> input_;
  std::uint32_t forced_restarts_ = 0;  // touched only on the run's strand
};

}  // namespace tolvane::engine
