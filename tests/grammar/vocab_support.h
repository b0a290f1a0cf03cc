#pragma once

// Real vocabularies for the grammar suites, loaded once per process.

#include <filesystem>
#include <map>
#include <stdexcept>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "grammar/token_env.h"
#include "tokenizer/tokenizer.h"

namespace corvane::grammar::testing {

inline std::filesystem::path real_tokenizer_path(std::string_view name) {
  return std::filesystem::path(CORVANE_DEPS_DIR) / "tokenizers" / std::string(name) /
         "tokenizer.json";
}

// The tokenizer of a real model ("llama2": 32k byte-fallback BPE; "qwen3": 151k byte-level BPE).
inline const tokenizer::Tokenizer& real_tokenizer(std::string_view name) {
  static std::map<std::string, std::unique_ptr<tokenizer::Tokenizer>> cache;
  auto& slot = cache[std::string(name)];
  if (!slot) {
    auto t = tokenizer::Tokenizer::from_file(real_tokenizer_path(name));
    if (!t) throw std::runtime_error(t.error().to_string());
    slot = std::make_unique<tokenizer::Tokenizer>(std::move(*t));
  }
  return *slot;
}

}  // namespace corvane::grammar::testing
