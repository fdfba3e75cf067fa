#pragma once
// Model configurations: which model a configuration runs on (a provider with its model name and
// settings, or a reference to a model by name), its embedding model, its system prompt as an
// expression kept raw, and its tool protocol.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "ir/reader.h"
#include "json/value.h"

namespace tolvane::ir {

// Selected by the key "type". `config` holds the provider settings as an expression in JSON
// form, evaluated when the configuration is.
struct ModelProviderIR {
  struct Gemini {
    std::string modelName;
    std::optional<Json> config;
  };
  struct OpenAI {
    std::string modelName;
    std::optional<Json> config;
  };
  struct Groq {
    std::string modelName;
    std::optional<Json> config;
  };
  struct Custom {
    std::string id;   // the custom driver registered under this id serves the model
    std::string url;  // base URL of the OpenAI-compatible endpoint
    std::string modelName;
    std::optional<Json> config;
  };
  struct ModelRef {
    std::string name;
  };
  using Variant = std::variant<Gemini, OpenAI, Groq, Custom, ModelRef>;  // in tag order
  static constexpr std::array<std::string_view, 5> kTags = {"gemini", "openai", "groq", "custom",
                                                            "modelRef"};

  Variant variant;

  std::string_view tag() const { return kTags[variant.index()]; }
};

struct ModelConfigIR {
  ModelProviderIR model;
  std::optional<ModelProviderIR> embedding;
  Json prompt;  // an expression node, parsed when the system prompt is built
  std::optional<std::string> toolProtocol;

  // Native tool calling is chosen only by the exact text "native"; anything else is "block".
  bool is_native() const { return toolProtocol == "native"; }
};

// Written flat: "configName" beside the configuration's own keys in one object.
struct NamedModelConfigIR {
  std::string configName;
  ModelConfigIR settings;
};

struct ModelConfigBlockIR {
  std::optional<ModelConfigIR> defaultConfig;
  std::optional<std::vector<NamedModelConfigIR>> namedConfig;
};

template <>
struct RecordTraits<ModelProviderIR::Gemini> {
  static constexpr std::string_view expecting = "struct variant ModelProviderIR::Gemini";
  static constexpr auto fields = std::tuple{required("modelName", &ModelProviderIR::Gemini::modelName),
                                            optional("config", &ModelProviderIR::Gemini::config)};
};

template <>
struct RecordTraits<ModelProviderIR::OpenAI> {
  static constexpr std::string_view expecting = "struct variant ModelProviderIR::OpenAI";
  static constexpr auto fields = std::tuple{required("modelName", &ModelProviderIR::OpenAI::modelName),
                                            optional("config", &ModelProviderIR::OpenAI::config)};
};

template <>
struct RecordTraits<ModelProviderIR::Groq> {
  static constexpr std::string_view expecting = "struct variant ModelProviderIR::Groq";
  static constexpr auto fields = std::tuple{required("modelName", &ModelProviderIR::Groq::modelName),
                                            optional("config", &ModelProviderIR::Groq::config)};
};

template <>
struct RecordTraits<ModelProviderIR::Custom> {
  static constexpr std::string_view expecting = "struct variant ModelProviderIR::Custom";
  static constexpr auto fields = std::tuple{
      required("id", &ModelProviderIR::Custom::id), required("url", &ModelProviderIR::Custom::url),
      required("modelName", &ModelProviderIR::Custom::modelName),
      optional("config", &ModelProviderIR::Custom::config)};
};

template <>
struct RecordTraits<ModelProviderIR::ModelRef> {
  static constexpr std::string_view expecting = "struct variant ModelProviderIR::ModelRef";
  static constexpr auto fields = std::tuple{required("name", &ModelProviderIR::ModelRef::name)};
};

template <>
struct TaggedTraits<ModelProviderIR> {
  static constexpr std::string_view expecting = "internally tagged enum ModelProviderIR";
  static constexpr std::string_view tag_key = "type";
  static constexpr auto tags = ModelProviderIR::kTags;
  static Read<ModelProviderIR> read_variant(std::size_t index, json::Buffered&& rest);
};

template <>
struct RecordTraits<ModelConfigIR> {
  static constexpr std::string_view expecting = "struct ModelConfigIR";
  static constexpr auto fields = std::tuple{
      required("model", &ModelConfigIR::model),
      optional("embedding", &ModelConfigIR::embedding),
      required("prompt", &ModelConfigIR::prompt),
      defaulted("toolProtocol", &ModelConfigIR::toolProtocol)};
};

template <>
struct RecordTraits<ModelConfigBlockIR> {
  static constexpr std::string_view expecting = "struct ModelConfigBlockIR";
  static constexpr auto fields =
      std::tuple{optional("defaultConfig", &ModelConfigBlockIR::defaultConfig),
                 defaulted("namedConfig", &ModelConfigBlockIR::namedConfig)};
};

// A named configuration has no array form: "configName" is read as it is met, every other entry
// is held, and the configuration is read from the held entries once the object has ended.
template <>
struct ValueReader<NamedModelConfigIR> {
  static constexpr std::string_view expecting = "struct NamedModelConfigIR";
  static Read<NamedModelConfigIR> from_text(json::Cursor& cursor);
  static Read<NamedModelConfigIR> from_buffer(json::Buffered&& value);
};

}  // namespace tolvane::ir
