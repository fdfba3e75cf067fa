#include "python/tasks.h"

#include <utility>

#include "engine/timing_log.h"
#include "ir/error.h"
#include "json/write.h"

namespace tolvane::python {
namespace {

std::string driver_error(std::string message) {
  return EngineError(EngineError::Driver{std::move(message)}).message();
}

}  // namespace

// The run holds its place in the engine's line until the session is written, so the document
// is the one this run left, before the next run starts.
asio::awaitable<TaskResult<std::string>> run_task(Bridge::Refs refs,
                                                  std::shared_ptr<engine::RunGate::Place> place,
                                                  std::optional<Json> input,
                                                  std::optional<std::vector<std::string>> stack,
                                                  std::shared_ptr<TaskCancel> stop) {
  co_await place->wait_turn();
  engine::TimingLog span = engine::TimingLog::start(engine::kBridgeRunSpan);
  engine::RunTies ties(std::move(stop));
  Result<void> ran =
      co_await refs.engine->run(*place, std::move(input), std::move(stack), std::move(ties));
  if (!ran) {
    const bool refused = ran.error().get_if<EngineError::InvalidInput>() != nullptr;
    co_return std::unexpected(TaskError(ran.error().message(), refused));
  }
  span.mark("engine run complete");
  Result<std::string> session = refs.engine->export_session();
  if (!session) co_return std::unexpected(session.error().message());
  co_return std::move(*session);
}

namespace {

// The driver's embedding request for one text, or for several.
asio::awaitable<std::expected<providers::Embedding, std::string>> request_embedding(
    const providers::ModelDriver& driver, std::string model, std::string text,
    std::optional<Json> options) {
  return driver.embed(std::move(model), std::move(text), std::move(options), std::nullopt,
                      std::nullopt);
}

asio::awaitable<std::expected<std::vector<providers::Embedding>, std::string>> request_embedding(
    const providers::ModelDriver& driver, std::string model, std::vector<std::string> texts,
    std::optional<Json> options) {
  return driver.embed_batch(std::move(model), std::move(texts), std::move(options), std::nullopt,
                            std::nullopt);
}

// The embedding of the input with the engine's embedding model and driver.
template <class Vectors, class Input>
asio::awaitable<TaskResult<Vectors>> embed_input(Bridge::Refs refs, Input input) {
  Result<engine::EmbeddingTarget> target = refs.engine->embedding_target();
  if (!target) co_return std::unexpected(target.error().message());
  std::expected<Vectors, std::string> vectors;
  {
    // The driver and the model name go as soon as the driver has answered.
    engine::ModelDriverPtr driver = std::move(target->driver);
    std::string model = std::move(target->model_name);
    std::optional<Json> options = std::move(target->options);
    vectors = co_await request_embedding(*driver, std::move(model), std::move(input),
                                         std::move(options));
  }
  if (!vectors) co_return std::unexpected(driver_error(std::move(vectors.error())));
  co_return std::move(*vectors);
}

}  // namespace

asio::awaitable<TaskResult<std::string>> process_intents_task(Bridge::Refs refs) {
  Result<engine::IntentBatchOutcome> outcome = co_await refs.engine->process_intents();
  if (!outcome) co_return std::unexpected(outcome.error().message());
  Json flags = Json::object();
  flags["terminal"] = outcome->terminal;
  flags["actions"] = outcome->actions;
  flags["hard_stop"] = outcome->hard_stop;
  co_return json::compact(flags);
}

asio::awaitable<TaskResult<providers::Embedding>> embed_task(Bridge::Refs refs, std::string text) {
  return embed_input<providers::Embedding>(std::move(refs), std::move(text));
}

asio::awaitable<TaskResult<std::vector<providers::Embedding>>> embed_batch_task(
    Bridge::Refs refs, std::vector<std::string> texts) {
  return embed_input<std::vector<providers::Embedding>>(std::move(refs), std::move(texts));
}

}  // namespace tolvane::python
