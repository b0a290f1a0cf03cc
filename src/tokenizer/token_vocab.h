#pragma once

// A "vocab" object of tokenizer.json (token to id), with lookups both ways. Shared by the
// WordPiece and WordLevel models.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tokenizer/flat_map.h"
#include "tokenizer/pipeline.h"

namespace corvane::tokenizer {

class TokenVocab {
 public:
  static std::expected<TokenVocab, std::string> from_json(const nlohmann::json& vocab);

  std::optional<TokenId> find(std::string_view token) const {
    const TokenId* id = ids_.find(token);
    return id != nullptr ? std::optional<TokenId>(*id) : std::nullopt;
  }
  std::optional<std::string> token(TokenId id) const;
  // Largest id + 1 (0 when empty).
  std::size_t size_by_id() const {
    return by_id_.empty() ? 0 : by_id_.back().first + std::size_t{1};
  }
  // Every token with its id, in id order.
  const std::vector<std::pair<TokenId, std::string>>& by_id() const { return by_id_; }

 private:
  StringMap<TokenId> ids_;
  std::vector<std::pair<TokenId, std::string>> by_id_;  // sorted by id
};

}  // namespace corvane::tokenizer
