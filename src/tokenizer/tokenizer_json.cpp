/*
 * Parses a tokenizer.json text with the nlohmann SAX interface into a TokenizerDocument: a JSON
 * tree for most of the file, plus flat vocab and merges lists for a model that may be BPE.
 * DocumentBuilder tracks the open containers and the current member of each, and switches into a
 * capture state when it reaches model.vocab or model.merges. In that state, values go to the lists
 * instead of the tree. The document's destructor empties the tree from its leaves up.
 * restore_model_lists puts the captured lists back into the tree as ordinary JSON and drops them.
 */
#include "tokenizer/tokenizer_json.h"

#include <fmt/format.h>

namespace corvane::tokenizer {
namespace {

using nlohmann::json;

// Builds the JSON tree like the library's own parser, except for the model's "vocab" object
// and "merges" array, which go to flat lists.
class DocumentBuilder final : public nlohmann::json_sax<json> {
 public:
  // Real files nest a few levels; the stage builders recurse once per level.
  static constexpr std::size_t kMaxDepth = 64;

  // The builder writes into `doc` through a reference, so it must not outlive it; the first value
  // parsed becomes doc.root.
  explicit DocumentBuilder(TokenizerDocument& doc) : doc_(doc) {}

  bool null() override { return value(nullptr); }
  bool boolean(bool v) override { return value(v); }
  bool number_integer(number_integer_t v) override { return value(v); }
  // In a captured vocab, only non-negative integers are accepted: "hello": 42 arrives as key()
  // storing "hello" and then this call adding ("hello", 42). A negative id comes through
  // number_integer, reaches value() and fails.
  bool number_unsigned(number_unsigned_t v) override {
    if (capture_ == Capture::Vocab) {
      if (!fits(doc_.model_lists.vocab->text, pending_key_)) return fail("\"vocab\" is too large");
      doc_.model_lists.vocab->add(pending_key_, v);
      return true;
    }
    return value(v);
  }
  bool number_float(number_float_t v, const string_t&) override { return value(v); }
  bool string(string_t& v) override {
    // A plain string in the merges array is kept as one "a b" line, while strings inside a nested
    // pair fill pair_first_ and pair_second_.
    if (capture_ == Capture::Merges) {
      if (!fits(doc_.model_lists.merges->text, v)) return fail("\"merges\" is too large");
      doc_.model_lists.merges->add_line(v);
      return true;
    }
    if (capture_ == Capture::MergePair) {
      // A third string fails here; fewer than two are caught when the pair's array closes.
      if (pair_count_ == 0) {
        pair_first_ = std::move(v);
      } else if (pair_count_ == 1) {
        pair_second_ = std::move(v);
      } else {
        return fail("a merge pair must hold two tokens");
      }
      ++pair_count_;
      return true;
    }
    return value(std::move(v));
  }
  bool binary(binary_t& v) override { return value(std::move(v)); }

  // Capture starts only when exactly the root and model objects are open, the root's current
  // member is "model", and the last key read in it is "vocab". The depth check comes after, so a
  // captured vocab never counts toward kMaxDepth.
  bool start_object(std::size_t) override {
    if (capture_ != Capture::None) return fail_capture();
    if (stack_.size() == 2 && in_model() && model_may_be_bpe() && pending_member_ == "vocab") {
      capture_ = Capture::Vocab;
      doc_.model_lists.vocab.emplace();
      doc_.model_lists.vocab->entries.reserve(1 << 16);
      return true;
    }
    if (stack_.size() >= kMaxDepth) return fail_depth();
    json* v = value_slot(json::object());
    stack_.push_back(v);
    members_.push_back(std::string());
    return true;
  }

  bool key(string_t& k) override {
    if (capture_ == Capture::Vocab) {
      pending_key_ = std::move(k);
      return true;
    }
    if (capture_ != Capture::None) return fail_capture();
    members_.back() = k;
    pending_member_ = k;
    // operator[] creates a null slot that value_slot fills next. For a repeated key it returns the
    // existing slot, so the later value replaces the earlier one.
    object_element_ = &(*stack_.back())[std::move(k)];
    return true;
  }

  bool end_object() override {
    if (capture_ == Capture::Vocab) {
      capture_ = Capture::None;
      return true;
    }
    if (capture_ != Capture::None) return fail_capture();
    stack_.pop_back();
    members_.pop_back();
    return true;
  }

  bool start_array(std::size_t) override {
    // Inside captured merges, each nested array opens one pair; any deeper array fails below
    // through fail_capture.
    if (capture_ == Capture::Merges) {
      capture_ = Capture::MergePair;
      pair_count_ = 0;
      return true;
    }
    if (capture_ != Capture::None) return fail_capture();
    if (stack_.size() == 2 && in_model() && model_may_be_bpe() && pending_member_ == "merges") {
      capture_ = Capture::Merges;
      doc_.model_lists.merges.emplace();
      doc_.model_lists.merges->entries.reserve(1 << 16);
      return true;
    }
    if (stack_.size() >= kMaxDepth) return fail_depth();
    json* v = value_slot(json::array());
    stack_.push_back(v);
    members_.push_back(std::string());
    return true;
  }

  bool end_array() override {
    if (capture_ == Capture::MergePair) {
      // ["a", "b"] has pair_count_ 2 and is added. Its size check uses the two tokens' combined
      // length, the text the pair adds to the list.
      if (pair_count_ != 2) return fail("a merge pair must hold two tokens");
      if (!fits(doc_.model_lists.merges->text, pair_first_ + pair_second_))
        return fail("\"merges\" is too large");
      doc_.model_lists.merges->add_pair(pair_first_, pair_second_);
      capture_ = Capture::Merges;
      return true;
    }
    if (capture_ == Capture::Merges) {
      capture_ = Capture::None;
      return true;
    }
    // Reached only for tree arrays, since both capture states return above.
    stack_.pop_back();
    members_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // Only the first message is kept.
    if (error_.empty()) error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  enum class Capture { None, Vocab, Merges, MergePair };

  // The lists address their text with 32-bit offsets.
  static bool fits(const std::string& text, std::string_view more) {
    // The combined length must stay below the largest 32-bit value, so every offset into the
    // list's text fits.
    return text.size() + more.size() < 0xFFFFFFFFull;
  }

  // members_[0] is the root's current member; a size of 2 means the open object is directly under
  // it.
  bool in_model() const { return members_.size() == 2 && members_[0] == "model"; }
  // Other models read their vocabulary from the JSON tree; a type written before the lists
  // (as the reference writes files) tells.
  bool model_may_be_bpe() const {
    // stack_.back() is the model object, holding only the members read so far. So a missing type,
    // a non-string type, or a type written after the lists all count as possibly BPE.
    const json& model = *stack_.back();
    const auto it = model.find("type");
    return it == model.end() || !it->is_string() || it->get_ref<const std::string&>() == "BPE";
  }

  bool fail(std::string message) {
    error_ = "model: " + std::move(message);
    return false;
  }
  bool fail_depth() {
    error_ = fmt::format("nested deeper than {} levels", kMaxDepth);
    return false;
  }
  bool fail_capture() {
    return fail(capture_ == Capture::Vocab ? "\"vocab\" values must be non-negative integer ids"
                                           : "\"merges\" entries must be \"a b\" strings or pairs");
  }

  // Where the next value goes: the root, the end of the open array, or the open member.
  json* value_slot(json v) {
    if (stack_.empty()) {
      doc_.root = std::move(v);
      return &doc_.root;
    }
    json& parent = *stack_.back();
    // Returning &parent.back() is stable because no sibling is appended to that array while the
    // new child is still open.
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    *object_element_ = std::move(v);
    return object_element_;
  }

  template <typename V>
  bool value(V&& v) {
    if (capture_ != Capture::None) return fail_capture();
    value_slot(json(std::forward<V>(v)));
    return true;
  }

  TokenizerDocument& doc_;
  std::vector<json*> stack_;
  std::vector<std::string> members_;  // the member being read in each open object
  std::string pending_member_;
  json* object_element_ = nullptr;
  Capture capture_ = Capture::None;
  std::string pending_key_;
  std::string pair_first_, pair_second_;
  int pair_count_ = 0;
  std::string error_;
};

}  // namespace

std::expected<TokenizerDocument, std::string> parse_tokenizer_json(std::string_view text) {
  TokenizerDocument doc;
  DocumentBuilder builder(doc);
  const bool ok =
      json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true);
  if (!ok) return std::unexpected(builder.error().empty() ? "invalid JSON" : builder.error());
  return doc;
}

namespace {
// Nesting is bounded by the parser's depth limit, and so is this recursion.
void empty_from_leaves(nlohmann::json& v) noexcept {
  // Each container's children are emptied before the container itself is cleared. Every element is
  // therefore already empty when it is destroyed.
  if (v.is_array()) {
    auto& items = v.get_ref<nlohmann::json::array_t&>();
    for (auto& item : items) empty_from_leaves(item);
    items.clear();
  } else if (v.is_object()) {
    auto& members = v.get_ref<nlohmann::json::object_t&>();
    for (auto& [key, item] : members) empty_from_leaves(item);
    members.clear();
  }
}
}  // namespace

TokenizerDocument::~TokenizerDocument() { empty_from_leaves(root); }

void TokenizerDocument::restore_model_lists() {
  // When the root or the model is not an object, nothing is restored and the lists stay in place.
  json* model = root.is_object() && root.contains("model") ? &root["model"] : nullptr;
  if (model == nullptr || !model->is_object()) return;
  if (model_lists.vocab) {
    json vocab = json::object();
    // If a token appears twice, the later entry's id overwrites the earlier one.
    for (const auto& e : model_lists.vocab->entries)
      vocab[std::string(model_lists.vocab->token(e))] = e.id;
    (*model)["vocab"] = std::move(vocab);
    model_lists.vocab.reset();
  }
  if (model_lists.merges) {
    json merges = json::array();
    const auto& m = *model_lists.merges;
    for (const auto& e : m.entries) {
      // Line entries go back as single strings and pairs as two-string arrays, in the lists' entry
      // order.
      if (m.is_line(e)) {
        merges.push_back(std::string(m.first(e)));
      } else {
        merges.push_back(json::array({std::string(m.first(e)), std::string(m.second(e))}));
      }
    }
    (*model)["merges"] = std::move(merges);
    model_lists.merges.reset();
  }
}

}  // namespace corvane::tokenizer
