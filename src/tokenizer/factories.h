#pragma once

// Builders of the pipeline stages from their tokenizer.json sections. Each one takes the JSON
// object of one component (never null: the loader handles absent components) and returns the
// stage, or a message saying what is wrong with it ("unknown normalizer type \"Foo\"",
// "Replace: missing \"content\""). The loader puts the file name and the component in front.

#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "tokenizer/pipeline.h"

namespace corvane::tokenizer {

template <typename Stage>
using StageResult = std::expected<std::unique_ptr<Stage>, std::string>;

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
