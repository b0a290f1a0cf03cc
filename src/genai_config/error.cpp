/*
 * Builds the detail messages of the Invalid errors and turns an error of any kind into its display
 * text, prefixing the detail by kind.
 */
#include "genai_config/error.h"

#include <fmt/format.h>

#include "common/excerpt.h"

namespace corvane::genai_config {

GenAiConfigError GenAiConfigError::invalid_template(const std::string& path,
                                                    const std::string& tmpl) {
  // The template goes through common::excerpt while the path is printed as given.
  return {Kind::Invalid,
          fmt::format("{} is '{}', but a per-layer tensor-name template must contain %d (the "
                      "layer index); without it every layer would get the same name",
                      path, common::excerpt(tmpl))};
}

GenAiConfigError GenAiConfigError::too_long_names(std::uint64_t layers, std::uint64_t limit) {
  return {Kind::Invalid,
          fmt::format("the per-layer tensor names of {} layers would take more than {} bytes; the "
                      "name templates are too long",
                      layers, limit)};
}

GenAiConfigError GenAiConfigError::too_many_layers(std::uint64_t count, std::uint64_t limit) {
  return {Kind::Invalid,
          fmt::format("model.decoder.num_hidden_layers is {}, more than the {} layers a decoder "
                      "can have here",
                      count, limit)};
}

std::string GenAiConfigError::to_string() const {
  switch (kind_) {
    // Read, Parse and Invalid only prefix the detail; MissingSemantics also appends why
    // compatibility loading needs every behavior declared and how to regenerate the package.
    case Kind::Read: return "failed to read genai_config.json: " + detail_;
    case Kind::Parse: return "failed to parse genai_config.json: " + detail_;
    case Kind::MissingSemantics:
      return "cannot synthesize compatibility pipeline metadata: missing required semantics: " +
             detail_ +
             ". Why: compatibility loading is allowed only when genai_config.json, config.json, "
             "processor config, and ONNX graph interfaces explicitly describe every pipeline, "
             "preprocessing, position, KV-cache, and fixed-state behavior; the loader never "
             "guesses from model.type or a model name. How to fix: regenerate the package with "
             "native inference_metadata.json (preferred), or export a complete compatibility "
             "package that declares the missing facts";
    case Kind::Invalid: return "invalid genai_config.json: " + detail_;
  }
  // Reached only for a Kind value outside the enumerators listed above; then the bare detail is
  // returned.
  return detail_;
}

}  // namespace corvane::genai_config
