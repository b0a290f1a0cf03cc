#pragma once

// The BPE model: a word becomes its characters (or byte tokens, or the unknown token), then the
// pair of neighbours with the lowest merge rank is merged until no known pair is left.

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/factories.h"
#include "tokenizer/flat_map.h"
#include "tokenizer/pipeline.h"
#include "tokenizer/tokenizer_json.h"

namespace corvane::tokenizer {

struct BpeOptions {
  std::optional<std::string> unk_token;
  std::optional<std::string> continuing_subword_prefix;
  std::optional<std::string> end_of_word_suffix;
  bool fuse_unk = false;
  bool byte_fallback = false;
  bool ignore_merges = false;
};

class BpeModel final : public Model {
 public:
  // `vocab` lists tokens with their ids; `merges` are in rank order.
  static std::expected<std::unique_ptr<BpeModel>, std::string> create(
      const ModelLists::Vocab& vocab, const ModelLists::Merges& merges, BpeOptions options);

  bool tokenize(std::string_view piece, std::vector<TokenId>& ids,
                std::string& error) const override;
  std::optional<TokenId> token_to_id(std::string_view token) const override;
  std::optional<std::string> id_to_token(TokenId id) const override;
  std::size_t vocab_size() const override { return id_to_token_.size(); }
  std::string_view token_view(TokenId id) const {
    if (id >= id_to_token_.size()) return {};
    return std::string_view(token_text_).substr(id_to_token_[id].first, id_to_token_[id].second);
  }

 private:
  struct MergeTarget {
    std::uint32_t rank;
    TokenId id;
  };

  BpeModel() = default;
  bool tokenize_word(std::string_view word, std::vector<TokenId>& ids, std::string& error) const;
  bool merge_word(std::string_view word, std::vector<TokenId>& ids, std::string& error) const;
  void find_metaspace_cuts();
  static std::uint64_t pair_key(TokenId a, TokenId b) {
    return (static_cast<std::uint64_t>(a) << 32) | b;
  }

  BpeOptions options_;
  std::string token_text_;                                            // all tokens
  std::vector<std::pair<std::uint32_t, std::uint32_t>> id_to_token_;  // offset, length (0: none)
  StringMap<TokenId> token_to_id_;
  U64Map<MergeTarget> merges_;
  std::optional<TokenId> unk_id_;  // empty also when the unk_token is not in the vocabulary
  std::array<std::optional<TokenId>, 256> byte_ids_{};  // "<0xNN>" tokens

  // Without a pre-tokenizer (SentencePiece style) a word can be a whole text. It may be cut
  // before a metaspace character when no token spans such a cut: no token holds "X▁" for the
  // character X before the cut (except at its start). The pieces then merge independently,
  // exactly as the whole would, and are short enough to cache.
  bool metaspace_cuts_ = false;
  std::vector<char32_t> no_cut_after_;  // the characters X that some token holds before "▁"

  // Words already seen; results never change, so a bounded cache is enough.
  mutable std::mutex cache_mutex_;
  mutable WordCache cache_;
};

// The BPE model from its JSON object, with the vocabulary and merges taken from `lists` (where
// the document reader put them) instead of from the object.
StageResult<Model> make_bpe_model(const nlohmann::json& config, ModelLists lists);

}  // namespace corvane::tokenizer
