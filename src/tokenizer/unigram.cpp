/*
 * Builds the Unigram model from its JSON config and tokenizes a word by Viterbi. The constructor
 * indexes pieces by text, sets the unknown score below the lowest piece score, builds a trie and
 * an automaton over the same nonempty pieces, and finds the byte pieces. tokenize fills a
 * best-path table over byte offsets through through_entries, walks it back from the end joining
 * adjacent unknown spans, and hands each unknown span to push_unknown.
 */
#include "tokenizer/unigram.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "tokenizer/scratch.h"
#include "tokenizer/json_fields.h"

namespace corvane::tokenizer {
namespace {

// How much worse than the worst piece an unknown character scores.
constexpr double kUnknownPenalty = 10.0;

}  // namespace

UnigramModel::UnigramModel(std::vector<Entry> vocab, std::optional<TokenId> unk_id,
                           bool byte_fallback)
    : vocab_(std::move(vocab)), unk_id_(unk_id), byte_fallback_(byte_fallback) {
  ids_.reserve(vocab_.size());
  double min_score = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < vocab_.size(); ++i) {
    // A piece listed twice is found under its last id.
    ids_.insert_or_assign(vocab_[i].piece, static_cast<TokenId>(i));
    min_score = std::min(min_score, vocab_[i].score);
  }
  // A lowest piece score of -9.0 gives unknowns -19.0; the factory rejects an empty vocabulary,
  // which would leave min_score infinite.
  unk_score_ = min_score - kUnknownPenalty;
  std::vector<std::pair<std::string_view, std::uint32_t>> entries;
  // Taken from ids_, so each text appears once under its resolved id; the empty piece is left out
  // because it covers no byte.
  entries.reserve(ids_.size());
  ids_.for_each([&](std::string_view piece, TokenId id) {
    if (!piece.empty()) entries.emplace_back(piece, id);
  });
  trie_ = PrefixTrie(entries);
  pieces_ = KeyAutomaton(entries);
  // Byte 10 looks up "<0x0A>"; a byte with no such piece stays empty and rules out byte fallback
  // for any span holding it.
  for (int b = 0; b < 256; ++b) {
    const TokenId* id = ids_.find(fmt::format("<0x{:02X}>", b));
    if (id != nullptr) byte_ids_[b] = *id;
  }
}

std::optional<TokenId> UnigramModel::token_to_id(std::string_view token) const {
  const TokenId* id = ids_.find(token);
  return id != nullptr ? std::optional<TokenId>(*id) : std::nullopt;
}

std::optional<std::string> UnigramModel::id_to_token(TokenId id) const {
  if (id >= vocab_.size()) return std::nullopt;
  return vocab_[id].piece;
}

// Reached only for spans whose node id is unk_id, and the sentinel never matches when unk_id_ is
// empty, so the final dereference has a value.
void UnigramModel::push_unknown(std::string_view text, std::vector<TokenId>& ids) const {
  // Text that is a piece after all (the unknown piece itself, matched literally) keeps its id.
  if (const TokenId* id = ids_.find(text)) {
    ids.push_back(*id);
    return;
  }
  if (byte_fallback_) {
    // All or nothing per span: "é" (C3 A9) becomes the ids of <0xC3> and <0xA9> only if both
    // exist, otherwise one unknown id.
    const bool all_bytes = std::all_of(text.begin(), text.end(), [&](char c) {
      return byte_ids_[static_cast<unsigned char>(c)].has_value();
    });
    if (all_bytes) {
      for (const char c : text) ids.push_back(*byte_ids_[static_cast<unsigned char>(c)]);
      return;
    }
  }
  ids.push_back(*unk_id_);
}

bool UnigramModel::tokenize(std::string_view piece, std::vector<TokenId>& ids,
                            std::string& error) const {
  if (piece.empty()) return true;
  // No piece has this id: without an unknown piece no node is ever unknown.
  const TokenId unk_id = unk_id_.value_or(std::numeric_limits<TokenId>::max());
  // The best path ending at each byte offset: its score, where its last token starts, and
  // that token.
  struct Node {
    double score = 0;
    std::size_t start = 0;
    TokenId id = 0;
    bool reached = false;
  };
  thread_local std::vector<Node> best_buffer;
  ScratchLease best_lease(best_buffer);
  std::vector<Node>& best = best_lease.get();
  best.assign(piece.size() + 1, Node{});
  best[0].reached = true;
  // The pieces that start at each byte: walked in the trie until the walks have cost more than
  // the budget, then told by the automaton's states from there on.
  auto visit = [&](std::size_t start, const auto& pieces) {
    const auto lead = static_cast<unsigned char>(piece[start]);
    // Length of the character at start from its UTF-8 lead byte: below 0x80 one byte, below 0xE0
    // two, below 0xF0 three, else four.
    const std::size_t char_length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const double here = best[start].score;
    bool covers_char = false;
    // Keeps the higher total per end offset: with a=-1, b=-2, ab=-2.5, offset 2 gets ab at -2.5,
    // and the later a+b at -3 does not replace it.
    pieces.for_each([&](std::size_t length, std::uint32_t id) {
      Node& target = best[start + length];
      const double candidate = here + vocab_[id].score;
      if (!target.reached || candidate > target.score) {
        target = Node{candidate, start, id, true};
      }
      if (length == char_length) covers_char = true;
    });
    // Without a piece exactly one character long, an unknown edge keeps the next character
    // boundary reachable.
    if (!covers_char) {
      // With no unknown piece the word fails: the message names the character and its code point,
      // and the lambda returns 0 in place of a length.
      if (!unk_id_) {
        const std::string_view c = piece.substr(start, char_length);
        std::size_t pos = 0;
        const auto cp = static_cast<std::uint32_t>(common::next_code_point(c, pos).value_or(0));
        error = fmt::format(
            "Unigram: the character {} (U+{:04X}) is not a piece of the vocabulary, and there "
            "is no unknown piece (unk_id is null)",
            quote_piece(c), cp);
        return std::size_t{0};
      }
      // The clamp keeps the edge inside the table when the lead byte claims more bytes than
      // remain.
      Node& target = best[std::min(start + char_length, piece.size())];
      const double candidate = here + unk_score_;
      if (!target.reached || candidate > target.score) {
        target = Node{candidate, start, unk_id, true};
      }
    }
    return char_length;
  };
  if (!through_entries(piece, 0, 0, trie_, pieces_, visit)) return false;
  // Walk back from the end; consecutive unknown tokens join into one.
  thread_local std::vector<std::pair<std::size_t, std::size_t>> path_buffer;  // token spans, reversed
  thread_local std::vector<bool> unknown_buffer;
  ScratchLease path_lease(path_buffer);
  ScratchLease unknown_lease(unknown_buffer);
  auto& path = path_lease.get();
  auto& unknown = unknown_lease.get();
  path.clear();
  unknown.clear();
  // Start links give tokens last to first; unknown spans 5..7 then 3..5 merge into 3..7.
  for (std::size_t end = piece.size(); end > 0;) {
    const Node& node = best[end];
    // A piece whose id is unk_id, matched literally, joins the run too; push_unknown gives it back
    // its id when the span is exactly that piece.
    const bool is_unk = node.id == unk_id;
    if (is_unk && !unknown.empty() && unknown.back()) {
      path.back().first = node.start;
    } else {
      path.emplace_back(node.start, end);
      unknown.push_back(is_unk);
    }
    end = node.start;
  }
  for (std::size_t k = path.size(); k-- > 0;) {
    const auto [start, end] = path[k];
    if (unknown[k]) {
      push_unknown(piece.substr(start, end - start), ids);
    } else {
      ids.push_back(best[end].id);
    }
  }
  return true;
}

StageResult<Model> make_unigram_model(const nlohmann::json& config) {
  namespace jf = json_fields;
  auto fail = [](const std::string& message) { return std::unexpected("Unigram: " + message); };
  const nlohmann::json* list = jf::find(config, "vocab");
  if (list == nullptr) return fail("missing \"vocab\"");
  // At most 0xFFFFFFFF pieces, so every index fits the 32-bit ids that the trie and automaton
  // entries carry.
  if (!list->is_array()) return fail("\"vocab\" must be a list of [piece, score] pairs");
  if (list->empty()) return fail("the vocabulary is empty");
  if (list->size() > 0xFFFFFFFFu) return fail("the vocabulary has too many pieces");
  std::vector<UnigramModel::Entry> vocab;
  vocab.reserve(list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    const auto& item = (*list)[i];
    if (!item.is_array() || item.size() != 2 || !item[0].is_string() || !item[1].is_number()) {
      return fail(fmt::format("vocab[{}] must be a [piece, score] pair", i));
    }
    vocab.push_back({item[0].get<std::string>(), item[1].get<double>()});
  }
  auto byte_fallback = jf::get_bool(config, "byte_fallback", false);
  if (!byte_fallback) return fail(byte_fallback.error());
  // A null unk_id fails only the encodes that meet a character outside the vocabulary.
  std::optional<TokenId> unk_id;
  if (const nlohmann::json* unk = jf::find(config, "unk_id")) {
    // Only a non-negative integer below the vocabulary size names a piece.
    if (!unk->is_number_integer() || unk->get<std::int64_t>() < 0 ||
        unk->get<std::uint64_t>() >= vocab.size()) {
      return fail(fmt::format("unk_id {} is not an index of the vocabulary", unk->dump()));
    }
    unk_id = static_cast<TokenId>(unk->get<std::uint64_t>());
  }
  return std::make_unique<UnigramModel>(std::move(vocab), unk_id, *byte_fallback);
}

}  // namespace corvane::tokenizer
