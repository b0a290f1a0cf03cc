/*
 * Builds a two-way token/id lookup from a JSON object: a hash map from token to id, and a vector
 * of (id, token) pairs sorted by id, which token() binary-searches.
 */
#include "tokenizer/token_vocab.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace corvane::tokenizer {

std::expected<TokenVocab, std::string> TokenVocab::from_json(const nlohmann::json& vocab) {
  if (!vocab.is_object()) {
    return std::unexpected(std::string("\"vocab\" must be an object of tokens and ids"));
  }
  TokenVocab out;
  out.ids_.reserve(vocab.size());
  out.by_id_.reserve(vocab.size());
  for (auto it = vocab.begin(); it != vocab.end(); ++it) {
    const auto& id = it.value();
    // Ids must be non-negative integers that fit in 32 bits; the first bad entry fails the load,
    // and the message names its token.
    if (!id.is_number_integer() || id.get<std::int64_t>() < 0 ||
        id.get<std::uint64_t>() > 0xFFFFFFFFu) {
      return std::unexpected(
          fmt::format("the id of \"{}\" must be an integer from 0 to 2^32-1", it.key()));
    }
    out.ids_.insert_or_assign(it.key(), static_cast<TokenId>(id.get<std::uint64_t>()));
    out.by_id_.emplace_back(static_cast<TokenId>(id.get<std::uint64_t>()), it.key());
  }
  // Several tokens may share an id. The stable sort keeps them in JSON order, and the lower_bound
  // in token() then returns the first of them.
  std::stable_sort(out.by_id_.begin(), out.by_id_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::optional<std::string> TokenVocab::token(TokenId id) const {
  const auto it =
      std::lower_bound(by_id_.begin(), by_id_.end(), id,
                       [](const auto& entry, TokenId value) { return entry.first < value; });
  // nullopt when no token has this id.
  if (it == by_id_.end() || it->first != id) return std::nullopt;
  return it->second;
}

}  // namespace corvane::tokenizer
