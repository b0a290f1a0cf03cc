/*
 * Builds the post-processor stage from a tokenizer.json config and runs it on token ids.
 * make_post_processor dispatches on "type" through make_segment_processor and make_one, and each
 * kind becomes a SegmentProcessor that rewrites a list of id segments in place. Before any stage
 * adds ids it charges their bytes to the operation's SearchWork, so a template that repeats large
 * pieces fails the operation instead of growing without limit. At load, segments_out runs the
 * segment count through every stage, and a Sequence threads that count through its stages in
 * order, so a single input is known to pass before any encode runs.
 */
#include "tokenizer/post_processors.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/checked.h"
#include "common/excerpt.h"
#include "common/keyed_hash.h"
#include "tokenizer/factories.h"
#include "tokenizer/json_fields.h"

namespace corvane::tokenizer {

// Wraps one sequence as a one-segment list, applies the stages, then concatenates the segments
// back. On failure `ids` has already been moved into the list and is not restored, which matches
// the contract of returning false with `ids` incomplete.
bool SegmentProcessor::process(std::vector<TokenId>& ids, SearchWork& work) const {
  IdSegments segments;
  segments.push_back(std::move(ids));
  if (!apply(segments, work)) return false;
  // `ids` is in a moved-from state here, so it is cleared before being refilled.
  ids.clear();
  for (const auto& s : segments) ids.insert(ids.end(), s.begin(), s.end());
  return true;
}

namespace {

// Charges `count` ids that `stage` is about to add.
bool charge_ids(std::size_t count, SearchWork& work, std::string_view stage) {
  // Each id costs sizeof(TokenId) bytes, so 1000 ids charge 4000 bytes. A product that overflows
  // saturates to UINT64_MAX, which makes the charge fail instead of wrapping to a small number.
  return work.charge_output(
      common::checked_mul<std::uint64_t>(count, sizeof(TokenId)).value_or(UINT64_MAX), stage);
}

constexpr std::string_view kTemplateStage = "post-processor TemplateProcessing";

using nlohmann::json;
namespace jf = json_fields;

std::expected<TokenId, std::string> parse_id(const json& value, std::string_view what) {
  if (!value.is_number_integer() || value.get<std::int64_t>() < 0 ||
      value.get<std::uint64_t>() > 0xFFFFFFFFu) {
    return std::unexpected(
        fmt::format("{} must be a token id (an integer from 0 to 2^32-1)", what));
  }
  return static_cast<TokenId>(value.get<std::uint64_t>());
}

// A template slot: either sequence A or B (is_sequence set) or a special token named by its key.
struct TemplatePiece {
  bool is_sequence = false;
  bool second = false;  // sequence B rather than A
  std::string special;  // key of the special token
  // The special token's entry in the template's list, once special_tokens defines it: pieces
  // share the ids of their token rather than each holding a copy.
  std::optional<std::uint32_t> special_index;
};

class TemplateProcessor final : public SegmentProcessor {
 public:
  TemplateProcessor(std::vector<TemplatePiece> single, std::vector<TemplatePiece> pair,
                    std::vector<std::vector<TokenId>> specials)
      : single_(std::move(single)), pair_(std::move(pair)), specials_(std::move(specials)) {}

  // One sequence through the single template. make_template refuses B in that template, so every
  // sequence slot here means `ids`. make_post_processor has run segments_out(1), so every special
  // slot has an index. Example: with [CLS] A [SEP] and ids {5,6}, the result is CLS's ids, then 5,
  // 6, then SEP's ids.
  bool process(std::vector<TokenId>& ids, SearchWork& work) const override {
    // One sequence through the single template, without segment lists.
    std::vector<TokenId> out;
    for (const auto& p : single_) {
      const std::vector<TokenId>& piece = p.is_sequence ? ids : specials_[*p.special_index];
      if (!charge_ids(piece.size(), work, kTemplateStage)) return false;
      out.insert(out.end(), piece.begin(), piece.end());
    }
    ids = std::move(out);
    return true;
  }

  bool apply(IdSegments& segments, SearchWork& work) const override {
    // Two segments select the pair template, and any other count selects the single one. Each
    // template piece becomes one output segment, so the count that comes out equals the number of
    // pieces, as segments_out reports.
    const auto& pieces = segments.size() == 2 ? pair_ : single_;
    IdSegments out;
    out.reserve(pieces.size());
    // A static empty list, so that the reference `piece` stays valid when a sequence slot names a
    // segment that the input lacks.
    static const std::vector<TokenId> kNone;
    for (const auto& p : pieces) {
      const std::size_t index = p.second ? 1 : 0;
      const std::vector<TokenId>& piece =
          !p.is_sequence ? specials_[*p.special_index]
                         : (index < segments.size() ? segments[index] : kNone);
      if (!charge_ids(piece.size(), work, kTemplateStage)) return false;
      out.push_back(piece);
    }
    segments = std::move(out);
    return true;
  }

  // Only one or two sequences are accepted. The result is the number of pieces in the chosen
  // template, because apply emits one segment per piece: [CLS] A [SEP] maps 1 segment to 3. This
  // is also where a special key missing from special_tokens is reported.
  std::expected<std::size_t, std::string> segments_out(std::size_t count) const override {
    if (count != 1 && count != 2) {
      return std::unexpected(
          fmt::format("TemplateProcessing cannot take {} sequences (one or two)", count));
    }
    const auto& pieces = count == 2 ? pair_ : single_;
    for (const auto& p : pieces) {
      if (!p.is_sequence && !p.special_index) {
        return std::unexpected(
            fmt::format("TemplateProcessing: the {} template uses the special token \"{}\", which "
                        "special_tokens does not define",
                        count == 2 ? "pair" : "single", common::excerpt(p.special)));
      }
    }
    return pieces.size();
  }

 private:
  std::vector<TemplatePiece> single_;
  std::vector<TemplatePiece> pair_;
  std::vector<std::vector<TokenId>> specials_;
};

// Bert and Roberta: [cls] first [sep]; each further segment gets [sep] after it, and in the
// Roberta form also before it.
class WrapProcessor final : public SegmentProcessor {
 public:
  WrapProcessor(TokenId cls, TokenId sep, bool roberta) : cls_(cls), sep_(sep), roberta_(roberta) {}

  bool process(std::vector<TokenId>& ids, SearchWork& work) const override {
    // Charges the whole wrapped sequence, the existing ids plus CLS and SEP.
    if (!charge_ids(ids.size() + 2, work, "post-processor BertProcessing")) return false;
    ids.insert(ids.begin(), cls_);
    ids.push_back(sep_);
    return true;
  }

  bool apply(IdSegments& segments, SearchWork& work) const override {
    std::size_t count = 0;
    // Charges every segment's length plus two.
    for (const auto& s : segments) count += s.size() + 2;
    if (!charge_ids(count, work, "post-processor BertProcessing")) return false;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (i == 0) {
        // Only the first segment gets CLS in front. With Roberta, segments {1} and {2} become
        // {CLS,1,SEP} and {SEP,2,SEP}. Without Roberta the second one becomes {2,SEP}.
        segments[i].insert(segments[i].begin(), cls_);
      } else if (roberta_) {
        segments[i].insert(segments[i].begin(), sep_);
      }
      segments[i].push_back(sep_);
    }
    return true;
  }

  std::expected<std::size_t, std::string> segments_out(std::size_t count) const override {
    return count;
  }

 private:
  TokenId cls_;
  TokenId sep_;
  bool roberta_;
};

// ByteLevel only adjusts offsets, which ids do not carry.
class ByteLevelProcessor final : public SegmentProcessor {
 public:
  // Nothing is added, so nothing is charged, and the segment count is unchanged.
  bool process(std::vector<TokenId>&, SearchWork&) const override { return true; }
  bool apply(IdSegments&, SearchWork&) const override { return true; }
  std::expected<std::size_t, std::string> segments_out(std::size_t count) const override {
    return count;
  }
};

// Runs its stages in order over the same segment list and stops at the first stage that fails. It
// does not override process, so a single sequence goes through SegmentProcessor::process.
class SequenceProcessor final : public SegmentProcessor {
 public:
  explicit SequenceProcessor(std::vector<std::unique_ptr<SegmentProcessor>> processors)
      : processors_(std::move(processors)) {}

  bool apply(IdSegments& segments, SearchWork& work) const override {
    for (const auto& p : processors_) {
      if (!p->apply(segments, work)) return false;
    }
    return true;
  }

  std::vector<std::unique_ptr<SegmentProcessor>>& stages() { return processors_; }

  // The count passes through each stage in turn: a template mapping 1 to 3 segments followed by
  // Bert yields 3. An error is prefixed with the failing stage's index.
  std::expected<std::size_t, std::string> segments_out(std::size_t count) const override {
    for (std::size_t i = 0; i < processors_.size(); ++i) {
      auto next = processors_[i]->segments_out(count);
      if (!next) return std::unexpected(fmt::format("processors[{}]: {}", i, next.error()));
      count = *next;
    }
    return count;
  }

 private:
  std::vector<std::unique_ptr<SegmentProcessor>> processors_;
};

// Each item must be an object with exactly one member, Sequence or SpecialToken, whose body holds
// a string "id" and a valid "type_id". The type_id is checked and then dropped, since only ids are
// produced. An empty list is accepted. special_index is left unset here and is resolved by
// make_template.
std::expected<std::vector<TemplatePiece>, std::string> parse_template(const json& config,
                                                                      const char* key) {
  const json* list = jf::find(config, key);
  if (list == nullptr) return std::unexpected(fmt::format("missing \"{}\"", key));
  if (!list->is_array()) {
    return std::unexpected(fmt::format("\"{}\" must be a list of template pieces", key));
  }
  std::vector<TemplatePiece> pieces;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const json& item = (*list)[i];
    const auto where = fmt::format("{}[{}]", key, i);
    if (!item.is_object() || item.size() != 1) {
      return std::unexpected(
          fmt::format("{} must be an object with one member, SpecialToken or Sequence", where));
    }
    const auto member = item.begin();
    const json& body = member.value();
    if (!body.is_object()) return std::unexpected(fmt::format("{} must hold an object", where));
    auto id = jf::get_string(body, "id");
    if (!id) return std::unexpected(fmt::format("{}: {}", where, id.error()));
    const json* type_id = jf::find(body, "type_id");
    if (type_id == nullptr) return std::unexpected(fmt::format("{}: missing \"type_id\"", where));
    if (auto t = parse_id(*type_id, "\"type_id\""); !t) {
      return std::unexpected(fmt::format("{}: {}", where, t.error()));
    }
    TemplatePiece piece;
    // A Sequence's id must be "A" or "B", and B marks the second input.
    if (member.key() == "Sequence") {
      if (*id != "A" && *id != "B") {
        return std::unexpected(fmt::format("{}: unknown sequence \"{}\" (A or B)", where, *id));
      }
      piece.is_sequence = true;
      piece.second = *id == "B";
    } else if (member.key() == "SpecialToken") {
      piece.special = std::move(*id);
    } else {
      return std::unexpected(fmt::format("{}: unknown template piece \"{}\"", where, member.key()));
    }
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

// Both templates and special_tokens are required. Each special token needs a string "id", an "ids"
// list of valid ids and a "tokens" list of strings, and only the ids are kept. A key that pieces
// use but special_tokens lacks is not refused here; segments_out reports it when that template is
// checked.
StageResult<SegmentProcessor> make_template(const json& config) {
  auto single = parse_template(config, "single");
  if (!single) return std::unexpected(single.error());
  auto pair = parse_template(config, "pair");
  if (!pair) return std::unexpected(pair.error());
  const json* specials = jf::find(config, "special_tokens");
  if (specials == nullptr) return std::unexpected(std::string("missing \"special_tokens\""));
  if (!specials->is_object()) {
    return std::unexpected(std::string("\"special_tokens\" must be an object"));
  }
  // Pieces name special tokens by their key in this map; an index of the keys resolves them
  // in one pass over the pieces.
  std::vector<std::vector<TokenId>> ids_of_special;
  common::KeyedStringMap<std::uint32_t> index;
  index.reserve(specials->size());
  for (auto it = specials->begin(); it != specials->end(); ++it) {
    const json& entry = it.value();
    const auto where = fmt::format("special_tokens[\"{}\"]", common::excerpt(it.key()));
    auto id = jf::get_string(entry, "id");
    if (!id) return std::unexpected(fmt::format("{}: {}", where, id.error()));
    const json* ids = jf::find(entry, "ids");
    const json* tokens = jf::find(entry, "tokens");
    if (ids == nullptr || !ids->is_array()) {
      return std::unexpected(fmt::format("{}: \"ids\" must be a list of token ids", where));
    }
    if (tokens == nullptr || !tokens->is_array()) {
      return std::unexpected(fmt::format("{}: \"tokens\" must be a list of strings", where));
    }
    std::vector<TokenId> parsed;
    parsed.reserve(ids->size());
    for (const auto& v : *ids) {
      auto t = parse_id(v, "\"ids\" items");
      if (!t) return std::unexpected(fmt::format("{}: {}", where, t.error()));
      parsed.push_back(*t);
    }
    for (const auto& t : *tokens) {
      if (!t.is_string()) {
        return std::unexpected(fmt::format("{}: \"tokens\" must be a list of strings", where));
      }
    }
    // The key maps to the position its ids will take in ids_of_special.
    index.insert_or_assign(it.key(), static_cast<std::uint32_t>(ids_of_special.size()));
    ids_of_special.push_back(std::move(parsed));
  }
  // Pieces naming an unknown key keep an empty special_index.
  for (auto* pieces : {&*single, &*pair}) {
    for (auto& p : *pieces) {
      if (p.is_sequence) continue;
      if (const auto found = index.find(p.special); found != index.end()) {
        p.special_index = found->second;
      }
    }
  }
  // A single input has only sequence A, so B in the single template is refused at load.
  for (const auto& p : *single) {
    if (p.is_sequence && p.second) {
      return std::unexpected(
          std::string("the single template uses sequence B, which a single input lacks"));
    }
  }
  return std::make_unique<TemplateProcessor>(std::move(*single), std::move(*pair),
                                             std::move(ids_of_special));
}

// The value must be a two-element list whose first item is a string. Only the id is kept.
std::expected<TokenId, std::string> parse_wrap_token(const json& config, const char* key) {
  const json* v = jf::find(config, key);
  if (v == nullptr) return std::unexpected(fmt::format("missing \"{}\"", key));
  if (!v->is_array() || v->size() != 2 || !(*v)[0].is_string()) {
    return std::unexpected(fmt::format("\"{}\" must be a [token, id] pair", key));
  }
  auto id = parse_id((*v)[1], fmt::format("the id of \"{}\"", key));
  if (!id) return std::unexpected(id.error());
  return *id;
}

// Declared ahead because make_one calls it again for each item of a Sequence.
StageResult<SegmentProcessor> make_segment_processor(const json& config);

StageResult<SegmentProcessor> make_one(const json& config, const std::string& type) {
  if (type == "TemplateProcessing") return make_template(config);
  if (type == "BertProcessing" || type == "RobertaProcessing") {
    auto sep = parse_wrap_token(config, "sep");
    if (!sep) return std::unexpected(sep.error());
    auto cls = parse_wrap_token(config, "cls");
    if (!cls) return std::unexpected(cls.error());
    // The reference tells the two apart by their members rather than by the type: with both
    // trim_offsets and add_prefix_space it is Roberta (which matters only for later segments).
    bool roberta = true;
    // Roberta is chosen only when both keys are present. Any key that is present must be a bool,
    // whatever the outcome.
    for (const char* key : {"trim_offsets", "add_prefix_space"}) {
      if (jf::find(config, key) == nullptr) {
        roberta = false;
      } else if (auto v = jf::get_bool(config, key); !v) {
        return std::unexpected(v.error());
      }
    }
    return std::make_unique<WrapProcessor>(*cls, *sep, roberta);
  }
  if (type == "ByteLevel") {
    // These options only affect offsets, so they are type-checked and otherwise ignored. use_regex
    // defaults to true when it is absent.
    for (const char* key : {"add_prefix_space", "trim_offsets"}) {
      if (auto v = jf::get_bool(config, key); !v) return std::unexpected(v.error());
    }
    if (auto v = jf::get_bool(config, "use_regex", true); !v) return std::unexpected(v.error());
    return std::make_unique<ByteLevelProcessor>();
  }
  if (type == "Sequence") {
    // Each item is built recursively, and the number of items is capped at kMaxStages. The list
    // then goes through splice_sequences, which can also fail.
    auto processors =
        jf::make_each(config, "processors", make_segment_processor, kMaxStages, too_many_stages);
    if (!processors) return std::unexpected(processors.error());
    auto spliced = splice_sequences<SequenceProcessor>(std::move(*processors));
    if (!spliced) return std::unexpected(spliced.error());
    return std::make_unique<SequenceProcessor>(std::move(*spliced));
  }
  return std::unexpected(fmt::format("unknown post-processor type \"{}\"", type));
}

StageResult<SegmentProcessor> make_segment_processor(const json& config) {
  auto type = jf::get_type(config);
  if (!type) return std::unexpected(type.error());
  // Errors from building the type are passed through in_type_context along with the type name.
  return jf::in_type_context(make_one(config, *type), *type, "unknown post-processor type");
}

}  // namespace

StageResult<PostProcessor> make_post_processor(const json& config) {
  auto made = make_segment_processor(config);
  if (!made) return std::unexpected(made.error());
  // A single input must make it through every processor.
  if (auto out = (*made)->segments_out(1); !out) return std::unexpected(out.error());
  return std::unique_ptr<PostProcessor>(std::move(*made));
}

}  // namespace corvane::tokenizer
