#pragma once

// Builders of the pipeline stages from their tokenizer.json sections. Each one takes the JSON
// object of one component (never null: the loader handles absent components) and returns the
// stage, or a message saying what is wrong with it ("unknown normalizer type \"Foo\"",
// "Replace: missing \"content\""). The loader puts the file name and the component in front.

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "tokenizer/pipeline.h"

namespace corvane::tokenizer {

template <typename Stage>
using StageResult = std::expected<std::unique_ptr<Stage>, std::string>;

// The most stages one component (the normalizer, the pre-tokenizer, the post-processor, the
// decoder) may chain, the stages of nested sequences counted: real files chain a handful. Every
// stage runs over the whole text of an encode or decode, so this bounds their work together
// (with the output allowance, see SearchWork in regex.h).
inline constexpr std::size_t kMaxStages = 128;

inline std::string too_many_stages(std::size_t count) {
  return fmt::format("{} stages, more than the {} a component may chain (nested sequences "
                     "count by their stages)",
                     count, kMaxStages);
}

// The stages of a Sequence with nested sequences spliced in (they were built the same way, so
// one level is enough): a sequence then runs its stages one after the other, without recursion
// however the file nests them. `Sequence` exposes `stages()`.
template <typename Sequence, typename Stage>
std::expected<std::vector<std::unique_ptr<Stage>>, std::string> splice_sequences(
    std::vector<std::unique_ptr<Stage>> stages) {
  std::vector<std::unique_ptr<Stage>> out;
  out.reserve(stages.size());
  for (auto& stage : stages) {
    if (auto* nested = dynamic_cast<Sequence*>(stage.get())) {
      for (auto& inner : nested->stages()) out.push_back(std::move(inner));
    } else {
      out.push_back(std::move(stage));
    }
    if (out.size() > kMaxStages) return std::unexpected(too_many_stages(out.size()));
  }
  return out;
}

// normalizers.cpp: every normalizer type, Sequence included.
StageResult<Normalizer> make_normalizer(const nlohmann::json& config);

// pre_tokenizers.cpp: every pre-tokenizer type, Sequence included.
StageResult<PreTokenizer> make_pre_tokenizer(const nlohmann::json& config);

// post_processors.cpp: every post-processor type, Sequence included.
StageResult<PostProcessor> make_post_processor(const nlohmann::json& config);

// decoders.cpp: every decoder type, Sequence included.
StageResult<Decoder> make_decoder(const nlohmann::json& config);

// One per model kind (bpe.cpp, wordpiece.cpp, unigram.cpp, wordlevel.cpp), and the dispatch on
// the model's "type" (tokenizer.cpp).
StageResult<Model> make_bpe_model(const nlohmann::json& config);
StageResult<Model> make_wordpiece_model(const nlohmann::json& config);
StageResult<Model> make_unigram_model(const nlohmann::json& config);
StageResult<Model> make_wordlevel_model(const nlohmann::json& config);
StageResult<Model> make_model(const nlohmann::json& config);

}  // namespace corvane::tokenizer
