/*
 * Builds a byte-pair-encoding model from a vocabulary and ranked merge list, checking ids and
 * merges before any encode runs. tokenize may cut a word at metaspace marks, tokenize_word serves
 * each piece from a mutex-guarded cache, and merge_word splits it into characters (with prefix,
 * suffix, byte fallback or unknown token) and then applies merges lowest rank first through a heap
 * over a linked list of symbols. The symbol and heap buffers are thread-local and reused. The two
 * make_bpe_model overloads read a JSON config into lists and options and hand them to
 * BpeModel::create.
 */
#include "tokenizer/bpe.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "tokenizer/json_fields.h"
#include "tokenizer/scratch.h"

namespace corvane::tokenizer {
namespace {

using nlohmann::json;
namespace jf = json_fields;

// Words longer than this are merged every time: they are rare and would crowd the cache.
constexpr std::size_t kMaxCachedWord = 256;

std::size_t utf8_length(unsigned char lead) {
  // A stray continuation byte (0x80 to 0xBF) is read as a two-byte lead; merge_word clamps the
  // length to the bytes left in the word.
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// Scratch space of one word's merge, reused across calls on the same thread.
struct Symbol {
  // Symbols form a doubly linked list by vector index, with -1 ending it; a merge kills the right
  // symbol and relinks around it.
  TokenId id;
  std::int32_t prev;
  std::int32_t next;
  bool alive;
};

// A proposed merge of the pair starting at symbol pos, remembered with the token it should produce
// so a stale entry can be recognised when popped.
struct Candidate {
  std::uint32_t rank;
  std::int32_t pos;
  TokenId new_id;
  // Min-heap on (rank, pos): the lowest rank first, the leftmost of equal ranks first.
  bool operator<(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
};

// Per-thread buffers so merging a word allocates only when it outgrows earlier words; text is
// never filled and serves as the empty prefix in merge_word.
struct Scratch {
  std::vector<Symbol> symbols;
  std::vector<Candidate> heap;
  std::vector<TokenId> ids;
  std::string text;
};

Scratch& scratch() {
  // thread_local gives each thread its own buffers, so concurrent encodes on different threads
  // never share them.
  thread_local Scratch s;
  return s;
}

}  // namespace

std::expected<std::unique_ptr<BpeModel>, std::string> BpeModel::create(
    const ModelLists::Vocab& vocab, const ModelLists::Merges& merges, BpeOptions options) {
  std::unique_ptr<BpeModel> model(new BpeModel());
  // An empty prefix or suffix changes nothing; leaving them out keeps the hot loop simple.
  if (options.continuing_subword_prefix && options.continuing_subword_prefix->empty())
    options.continuing_subword_prefix.reset();
  if (options.end_of_word_suffix && options.end_of_word_suffix->empty())
    options.end_of_word_suffix.reset();
  model->options_ = std::move(options);

  std::uint64_t end = 0;
  for (const auto& e : vocab.entries) {
    // Ids of 0xFFFFFFFF and above are refused before they are cast to TokenId below.
    if (e.id >= 0xFFFFFFFFull)
      return std::unexpected(fmt::format("id {} of \"{}\" is too large", e.id, vocab.token(e)));
    if (e.length == 0) return std::unexpected(std::string("the vocabulary holds an empty token"));
    end = std::max(end, e.id + 1);
  }
  // Ids index a table: a file claiming ids far beyond its entries is refused, not allocated.
  if (end > 16 * (vocab.entries.size() + 1024))
    return std::unexpected(
        fmt::format("ids go up to {} for {} tokens", end - 1, vocab.entries.size()));
  // id_to_token_ is dense and indexed by id; ids no entry uses keep {0, 0}, whose zero length
  // id_to_token reads as absent (empty tokens were refused above).
  model->token_to_id_.reserve(vocab.entries.size());
  model->id_to_token_.assign(end, {0, 0});
  // id_to_token_ stores offset and length into this copy of the vocabulary text rather than a
  // string per token.
  model->token_text_ = vocab.text;
  for (const auto& e : vocab.entries) {
    // If two entries share a text, the later one's id wins the lookup, while both ids still map
    // back to the text.
    model->token_to_id_.insert_or_assign(vocab.token(e), static_cast<TokenId>(e.id));
    model->id_to_token_[e.id] = {e.offset, e.length};
  }

  // unk_id_ stays empty when the token is missing; merge_word then reports an error only for a
  // character that needs it.
  if (model->options_.unk_token) {
    // When it is not in the vocabulary, only the encodes that need it fail.
    if (const TokenId* id = model->token_to_id_.find(*model->options_.unk_token))
      model->unk_id_ = *id;
  }
  // Byte tokens are looked up in the form <0xAB> with two uppercase hex digits; a byte without
  // such a token has no fallback id.
  for (int b = 0; b < 256; ++b) {
    if (const TokenId* id = model->token_to_id_.find(fmt::format("<0x{:02X}>", b)))
      model->byte_ids_[b] = *id;
  }

  const std::string prefix = model->options_.continuing_subword_prefix.value_or("");
  const auto& vocab_map = model->token_to_id_;
  model->merges_.reserve(merges.entries.size());
  std::string merged;
  for (std::size_t rank = 0; rank < merges.entries.size(); ++rank) {
    const auto& m = merges.entries[rank];
    std::string_view a = merges.first(m), b = merges.second(m);
    if (merges.is_line(m)) {
      // "a b" with exactly one space, as the reference reads it.
      const std::string_view line = a;
      // Exactly one space is required: "ab" or "a  b" is refused rather than guessed at.
      const std::size_t cut = line.find(' ');
      if (cut == std::string_view::npos || line.find(' ', cut + 1) != std::string_view::npos)
        return std::unexpected(
            fmt::format("merge \"{}\" is not two tokens separated by one space", line));
      a = line.substr(0, cut);
      b = line.substr(cut + 1);
    }
    const TokenId* a_id = vocab_map.find(a);
    if (a_id == nullptr)
      return std::unexpected(fmt::format("merge token \"{}\" is not in the vocabulary", a));
    const TokenId* b_id = vocab_map.find(b);
    if (b_id == nullptr)
      return std::unexpected(fmt::format("merge token \"{}\" is not in the vocabulary", b));
    // The merged text drops b's continuing prefix: with prefix "##", merging "un" and "##able"
    // looks up "unable".
    merged.assign(a);
    if (!prefix.empty() && b.starts_with(prefix)) {
      merged.append(b.substr(prefix.size()));
    } else {
      merged.append(b);
    }
    const TokenId* new_id = vocab_map.find(merged);
    if (new_id == nullptr)
      return std::unexpected(fmt::format("merged token \"{}\" is not in the vocabulary", merged));
    // Merges are keyed by the ids of the pair; a pair listed twice keeps the later rank.
    model->merges_.insert_or_assign(pair_key(*a_id, *b_id),
                                    MergeTarget{static_cast<std::uint32_t>(rank), *new_id});
  }
  // Runs after the options are stored, since prefix or suffix turns the cuts off.
  model->find_metaspace_cuts();
  return model;
}

namespace {
constexpr std::string_view kMetaspace = "\xE2\x96\x81";

// The code point that ends at byte `end` of valid UTF-8 text.
char32_t char_before(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  std::size_t pos = start;
  return common::next_code_point(text, pos).value_or(0);
}
}  // namespace

// Collects every character that comes right before a metaspace mark inside a token (past its first
// byte); tokenize never cuts a word before a mark that follows one of them, since a token could
// span that spot. The cuts are used only without prefix or suffix and when the mark is itself a
// token, and a marked token that is not valid UTF-8 leaves them off, as set at the start.
void BpeModel::find_metaspace_cuts() {
  metaspace_cuts_ = false;
  if (options_.continuing_subword_prefix || options_.end_of_word_suffix) return;
  if (token_to_id_.find(kMetaspace) == nullptr) return;
  std::vector<char32_t> blocked;
  for (std::size_t id = 0; id < id_to_token_.size(); ++id) {
    const std::string_view t = token_view(static_cast<TokenId>(id));
    for (std::size_t p = t.find(kMetaspace, 1); p != std::string_view::npos;
         p = t.find(kMetaspace, p + 1)) {
      if (!common::is_valid_utf8(t)) return;
      blocked.push_back(char_before(t, p));
    }
  }
  // Sorted and deduplicated so tokenize can binary_search it.
  std::sort(blocked.begin(), blocked.end());
  blocked.erase(std::unique(blocked.begin(), blocked.end()), blocked.end());
  no_cut_after_ = std::move(blocked);
  metaspace_cuts_ = true;
}

std::optional<TokenId> BpeModel::token_to_id(std::string_view token) const {
  const TokenId* id = token_to_id_.find(token);
  if (id == nullptr) return std::nullopt;
  return *id;
}

std::optional<std::string> BpeModel::id_to_token(TokenId id) const {
  if (id >= id_to_token_.size() || id_to_token_[id].second == 0) return std::nullopt;
  return std::string(token_view(id));
}

bool BpeModel::tokenize(std::string_view word, std::vector<TokenId>& ids,
                        std::string& error) const {
  if (word.empty()) return true;
  // With ignore_merges a word that is itself a token is not cut, so tokenize_word can emit it
  // whole.
  if (metaspace_cuts_ && !(options_.ignore_merges && token_to_id_.find(word) != nullptr)) {
    const std::size_t mark = ids.size();
    std::size_t start = 0;
    // Each piece starts at a mark: "▁a▁b" becomes "▁a" and "▁b" unless the character before the
    // second mark is blocked.
    for (std::size_t p = word.find(kMetaspace, 1); p != std::string_view::npos;
         p = word.find(kMetaspace, p + kMetaspace.size())) {
      if (std::binary_search(no_cut_after_.begin(), no_cut_after_.end(), char_before(word, p)))
        continue;
      if (!tokenize_word(word.substr(start, p - start), ids, error)) {
        // On failure the ids of earlier pieces are dropped, so the caller gets none of this word.
        ids.resize(mark);
        return false;
      }
      start = p;
    }
    if (!tokenize_word(word.substr(start), ids, error)) {
      ids.resize(mark);
      return false;
    }
    return true;
  }
  return tokenize_word(word, ids, error);
}

bool BpeModel::tokenize_word(std::string_view word, std::vector<TokenId>& ids,
                             std::string& error) const {
  // The cache comes first: it is small and hot, and also holds whole-word tokens.
  const bool cacheable = word.size() <= kMaxCachedWord;
  if (cacheable) {
    std::lock_guard lock(cache_mutex_);
    // The mutex is released before merging, so other threads' lookups do not wait on a long merge.
    if (cache_.lookup(word, ids)) return true;
  }
  // The ids this word adds start here; only that slice is cached.
  const std::size_t first = ids.size();
  const TokenId* whole = options_.ignore_merges ? token_to_id_.find(word) : nullptr;
  if (whole != nullptr) {
    ids.push_back(*whole);
  } else if (!merge_word(word, ids, error)) {
    return false;
  }
  if (cacheable) {
    std::lock_guard lock(cache_mutex_);
    cache_.insert(word, std::span<const TokenId>(ids).subspan(first));
  }
  return true;
}

bool BpeModel::merge_word(std::string_view word, std::vector<TokenId>& out,
                          std::string& error) const {
  Scratch& s = scratch();
  // A long word leaves them large: given back when this word is done.
  ScratchLease symbols_lease(s.symbols);
  ScratchLease heap_lease(s.heap);
  auto& symbols = s.symbols;
  symbols.clear();

  const std::string& prefix =
      options_.continuing_subword_prefix ? *options_.continuing_subword_prefix : s.text;  // empty
  const bool has_prefix = options_.continuing_subword_prefix.has_value();
  const bool has_suffix = options_.end_of_word_suffix.has_value();
  std::string piece;
  auto add = [&](TokenId id) {
    const auto n = static_cast<std::int32_t>(symbols.size());
    symbols.push_back(Symbol{id, n - 1, -1, true});
    if (n > 0) symbols[n - 1].next = n;
  };

  // The unknown token waiting to be added; consecutive unknown characters share one when
  // fuse_unk is set.
  bool unk_pending = false;
  // Each character becomes a key, with the prefix on every character but the first and the suffix
  // on the last: prefix "##" turns "abc" into "a", "##b", "##c".
  for (std::size_t i = 0; i < word.size();) {
    const std::size_t len =
        std::min(utf8_length(static_cast<unsigned char>(word[i])), word.size() - i);
    const std::size_t end = i + len;
    std::string_view c = word.substr(i, len);
    std::string_view key = c;
    if ((has_prefix && i > 0) || (has_suffix && end == word.size())) {
      piece.clear();
      if (has_prefix && i > 0) piece += prefix;
      piece += c;
      if (has_suffix && end == word.size()) piece += *options_.end_of_word_suffix;
      key = piece;
    }
    i = end;
    // A known piece first flushes a pending unknown token so the order of output ids follows the
    // text.
    if (const TokenId* id = token_to_id_.find(key)) {
      if (unk_pending) {
        add(*unk_id_);
        unk_pending = false;
      }
      add(*id);
      continue;
    }
    if (options_.byte_fallback) {
      bool all = true;
      // Every byte of the key, prefix and suffix included, needs a byte token; otherwise the
      // character falls through to the unknown-token path.
      for (char b : key) all = all && byte_ids_[static_cast<unsigned char>(b)].has_value();
      if (all) {
        // A pending unknown token stays pending behind the byte tokens, as in the reference.
        for (char b : key) add(*byte_ids_[static_cast<unsigned char>(b)]);
        continue;
      }
    }
    if (unk_id_) {
      // Example: two unknown characters give two unknown tokens without fuse_unk (the second
      // flushes the first, the end flushes the second) and one with it.
      if (unk_pending && !options_.fuse_unk) add(*unk_id_);
      unk_pending = true;
    } else if (options_.unk_token) {
      std::size_t pos = 0;
      error = fmt::format(
          "BPE: the character {} (U+{:04X}) needs the unk_token \"{}\", which is not in the "
          "vocabulary",
          quote_piece(c), static_cast<std::uint32_t>(common::next_code_point(c, pos).value_or(0)),
          *options_.unk_token);
      return false;
    }
  }
  if (unk_pending) add(*unk_id_);

  if (symbols.size() > 1) {
    auto& heap = s.heap;
    heap.clear();
    // Seeds the heap with every adjacent pair that has a merge; later pairs are added only as
    // merges create them.
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      if (const MergeTarget* m = merges_.find(pair_key(symbols[i].id, symbols[i + 1].id)))
        heap.push_back(Candidate{m->rank, static_cast<std::int32_t>(i), m->id});
    }
    std::make_heap(heap.begin(), heap.end());
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end());
      const Candidate top = heap.back();
      heap.pop_back();
      Symbol& left = symbols[top.pos];
      // Entries go stale instead of being removed: a dead left symbol or one now at the end of the
      // list is skipped.
      if (!left.alive || left.next < 0) continue;
      Symbol& right = symbols[left.next];
      // Still valid when the pair now at this position merges into the same token.
      const MergeTarget* m = merges_.find(pair_key(left.id, right.id));
      // A pair that changed since it was queued is skipped unless it still merges to the same
      // token; the new pair was queued separately.
      if (m == nullptr || m->id != top.new_id) continue;
      left.id = top.new_id;
      right.alive = false;
      left.next = right.next;
      if (right.next >= 0) symbols[right.next].prev = top.pos;
      // The merged symbol forms new pairs with both neighbours, queued under their own ranks.
      if (left.prev >= 0) {
        const Symbol& p = symbols[left.prev];
        if (const MergeTarget* pm = merges_.find(pair_key(p.id, left.id))) {
          heap.push_back(Candidate{pm->rank, left.prev, pm->id});
          std::push_heap(heap.begin(), heap.end());
        }
      }
      if (left.next >= 0) {
        const Symbol& n = symbols[left.next];
        if (const MergeTarget* nm = merges_.find(pair_key(left.id, n.id))) {
          heap.push_back(Candidate{nm->rank, top.pos, nm->id});
          std::push_heap(heap.begin(), heap.end());
        }
      }
    }
  }
  // Symbol 0 is never killed, since a merge only kills the right symbol, so the surviving list
  // always starts there.
  for (std::int32_t i = symbols.empty() ? -1 : 0; i >= 0; i = symbols[i].next)
    out.push_back(symbols[i].id);
  return true;
}

// Reads "vocab" as a token-to-id object and optional "merges" as "a b" strings or two-string
// arrays into lists, then builds through the overload that takes lists.
StageResult<Model> make_bpe_model(const json& config) {
  ModelLists lists;
  const json* vocab = jf::find(config, "vocab");
  if (vocab == nullptr || !vocab->is_object())
    return std::unexpected(std::string("BPE: \"vocab\" must be an object"));
  lists.vocab.emplace();
  for (const auto& [token, id] : vocab->items()) {
    if (!id.is_number_unsigned())
      return std::unexpected(
          fmt::format("BPE: id of \"{}\" must be a non-negative integer", token));
    lists.vocab->add(token, id.get<std::uint64_t>());
  }
  if (const json* merges = jf::find(config, "merges")) {
    if (!merges->is_array())
      return std::unexpected(std::string("BPE: \"merges\" must be an array"));
    lists.merges.emplace();
    for (const auto& m : *merges) {
      if (m.is_string()) {
        lists.merges->add_line(m.get_ref<const std::string&>());
      } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
        lists.merges->add_pair(m[0].get_ref<const std::string&>(),
                               m[1].get_ref<const std::string&>());
      } else {
        return std::unexpected(
            std::string("BPE: \"merges\" entries must be \"a b\" strings or pairs"));
      }
    }
  }
  return make_bpe_model(config, std::move(lists));
}

// Without merges the model gets an empty list and every word stays split into its character or
// byte tokens.
StageResult<Model> make_bpe_model(const json& config, ModelLists lists) {
  auto fail = [](const std::string& m) { return std::unexpected("BPE: " + m); };
  if (!lists.vocab) return fail("\"vocab\" must be an object");
  BpeOptions options;
  auto unk = jf::get_optional_string(config, "unk_token");
  auto prefix = jf::get_optional_string(config, "continuing_subword_prefix");
  auto suffix = jf::get_optional_string(config, "end_of_word_suffix");
  auto fuse = jf::get_bool(config, "fuse_unk", false);
  auto byte_fallback = jf::get_bool(config, "byte_fallback", false);
  auto ignore_merges = jf::get_bool(config, "ignore_merges", false);
  // Each option keeps its own error; the first failing one is returned with the "BPE: " prefix.
  for (const auto* e : {&unk, &prefix, &suffix})
    if (!*e) return fail(e->error());
  for (const auto* e : {&fuse, &byte_fallback, &ignore_merges})
    if (!*e) return fail(e->error());
  options.unk_token = *unk;
  options.continuing_subword_prefix = *prefix;
  options.end_of_word_suffix = *suffix;
  options.fuse_unk = *fuse;
  options.byte_fallback = *byte_fallback;
  options.ignore_merges = *ignore_merges;
  auto model = BpeModel::create(*lists.vocab, lists.merges ? *lists.merges : ModelLists::Merges{},
                                std::move(options));
  // Errors from create, such as a merge token missing from the vocabulary, get the same "BPE: "
  // prefix.
  if (!model) return fail(model.error());
  return std::unique_ptr<Model>(std::move(*model));
}

}  // namespace corvane::tokenizer
