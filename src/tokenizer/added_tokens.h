#pragma once

// Added tokens: texts that are cut out of the input before the model sees it and map straight
// to their ids. Tokens with normalized=false are found in the raw input; the others in the
// normalized text, in their normalized form.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/flat_map.h"
#include "tokenizer/key_automaton.h"
#include "tokenizer/prefix_trie.h"
#include "tokenizer/pipeline.h"

namespace corvane::tokenizer {

struct AddedToken {
  std::string content;
  TokenId id = 0;
  bool special = false;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = true;
};

// A stretch of text: plain text when `token` is empty, else the added token found there (its
// stretch includes the whitespace that lstrip/rstrip took).
struct TextSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  std::optional<TokenId> token;
};

// Finds the added tokens of one kind (raw or normalized) in a text: the leftmost match first,
// the longest of those starting there, then on from its end, as the reference library does.
// The work is linear in the text and the tokens, however long they are (PrefixTrie, KeyAutomaton).
class AddedTokenMatcher {
 public:
  struct Pattern {
    std::string text;
    std::size_t token;  // index into the token list
  };

  AddedTokenMatcher() = default;
  AddedTokenMatcher(const std::vector<Pattern>& patterns, const std::vector<AddedToken>& tokens);

  bool empty() const { return automaton_.empty(); }

  // Cuts `text` into plain stretches and added tokens, in order, covering all of it except
  // nothing (empty stretches are left out), and gives the bytes the tokens take (with the spaces
  // they strip). With `steps`, adds the steps of its walks and the automaton's moves to it (its
  // work, for tests).
  std::size_t split(std::string_view text, std::vector<TextSpan>& out,
                    std::uint64_t* steps = nullptr) const;

 private:
  struct Terminal {
    TokenId id;
    bool single_word, lstrip, rstrip;
  };

  // Where the next pattern may start: the next of the bytes patterns start with.
  std::size_t next_start(std::string_view text, std::size_t pos) const;

  static constexpr int kNoByte = 256, kManyBytes = 257;
  KeyAutomaton automaton_;              // pattern -> index into terminals_
  PrefixTrie trie_;                     // the same, when the patterns are short
  std::array<bool, 256> first_byte_{};  // the bytes patterns start with
  int only_first_byte_ = kNoByte;       // the one byte they all start with, when they do
  std::vector<Terminal> terminals_;
};

class AddedVocabulary {
 public:
  AddedVocabulary() = default;

  // Gives each token its id as the reference library does: the model's id when the model
  // knows the text, the id of an earlier added token with the same text, else the next free
  // id after the model's vocabulary (the ids written in the file are not used). Normalized
  // tokens are matched in the form `normalize` gives them.
  template <typename ModelLookup, typename Normalize>
  static AddedVocabulary create(std::vector<AddedToken> tokens, ModelLookup model_token_to_id,
                                std::size_t model_vocab_size, Normalize normalize);

  std::optional<TokenId> token_to_id(std::string_view content) const;
  const AddedToken* find(TokenId id) const;
  bool is_special(TokenId id) const {
    const AddedToken* t = find(id);
    return t != nullptr && t->special;
  }
  // Largest id + 1 of the added tokens (0 without any).
  std::size_t id_end() const { return id_end_; }
  const std::vector<AddedToken>& tokens() const { return tokens_; }

  const AddedTokenMatcher& raw_matcher() const { return raw_; }
  const AddedTokenMatcher& normalized_matcher() const { return normalized_; }

 private:
  void build(std::vector<AddedTokenMatcher::Pattern> raw,
             std::vector<AddedTokenMatcher::Pattern> normalized);

  std::vector<AddedToken> tokens_;
  StringMap<std::uint32_t> by_content_;  // content -> index into tokens_
  U64Map<std::uint32_t> by_id_;          // id -> index into tokens_
  std::size_t id_end_ = 0;
  AddedTokenMatcher raw_;
  AddedTokenMatcher normalized_;
};

template <typename ModelLookup, typename Normalize>
AddedVocabulary AddedVocabulary::create(std::vector<AddedToken> tokens,
                                        ModelLookup model_token_to_id, std::size_t model_vocab_size,
                                        Normalize normalize) {
  AddedVocabulary v;
  std::size_t next_id = model_vocab_size;
  std::vector<AddedTokenMatcher::Pattern> raw, normalized;
  for (auto& t : tokens) {
    if (t.content.empty()) continue;
    // The same text again keeps its first entry.
    if (v.by_content_.find(t.content) != nullptr) continue;
    if (std::optional<TokenId> id = model_token_to_id(t.content)) {
      t.id = *id;
    } else {
      t.id = static_cast<TokenId>(next_id++);
    }
    v.by_content_.insert_or_assign(t.content, static_cast<std::uint32_t>(v.tokens_.size()));
    v.tokens_.push_back(std::move(t));
  }
  for (std::size_t i = 0; i < v.tokens_.size(); ++i) {
    const AddedToken& t = v.tokens_[i];
    v.by_id_.insert_or_assign(t.id, static_cast<std::uint32_t>(i));
    v.id_end_ = std::max<std::size_t>(v.id_end_, std::size_t{t.id} + 1);
    if (t.normalized) {
      std::string form = normalize(t.content);
      if (!form.empty()) normalized.push_back({std::move(form), i});
    } else {
      raw.push_back({t.content, i});
    }
  }
  v.build(std::move(raw), std::move(normalized));
  return v;
}

}  // namespace corvane::tokenizer
