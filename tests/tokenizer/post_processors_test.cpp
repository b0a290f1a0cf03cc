/*
 * Checks post-processors built by make_post_processor from JSON against the ids the reference
 * library produces for the same configurations. Each input text becomes word ids through
 * encode_words, and the processor rewrites that id vector in place through process, reporting
 * failure through the SearchWork it is given. MatchReferenceOnCases compares with hand-written
 * expected lists, and RejectBadConfigs requires load errors that contain a given message fragment.
 * MatchReferenceOnRandomChains generates 150 loadable configurations with random_processor and
 * compares them with results that testing::run_reference_stages computes in one batch.
 */
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tokenizer/factories.h"
#include "tokenizer/stage_reference.h"

namespace corvane::tokenizer {
namespace {

using nlohmann::json;

// The inputs are texts of the words "a" and "b", ids 1 and 4, as the reference sees them.
std::vector<TokenId> encode_words(const std::string& text) {
  // Spaces and any other character add nothing, so "a b a" becomes [1, 4, 1], "" becomes [] and
  // "b" becomes [4]; every expected list starts from these word ids.
  std::vector<TokenId> ids;
  for (const char c : text) {
    if (c == 'a') ids.push_back(1);
    if (c == 'b') ids.push_back(4);
  }
  return ids;
}

// The order matters: each expected list in kCases holds one result per entry here, in this order,
// and the random test sends the same three texts in the same order.
const char* const kInputs[] = {"a b a", "", "b"};

// One configuration and the reference's results for each of kInputs.
struct Case {
  const char* name;
  // The JSON of one post-processor, possibly a Sequence of several.
  const char* config;
  const char* expected;  // the reference's ids with special tokens, one list per input
};

// Worked example, first case on "a b a": [CLS] gives 2, A gives 1, 4, 1, E has no ids and adds
// nothing, and [SEP] gives both its ids 3, 9, so the result is [2, 1, 4, 1, 3, 9]. In a Sequence
// each piece a template emits is a segment for the next processor: after [CLS], A, [SEP], Bert
// puts 2 first and a 3 after each of [2], [1, 4, 1] and [3, 9]. In the two-piece case the pair
// form puts B, the words, before 2 and then A, the [2] piece, giving [1, 4, 1, 2, 2].
const Case
    kCases
        [] =
            {
                {"template: special tokens (one with two ids, one with none) around the sequence",
                 R"j({"type": "TemplateProcessing", "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": "E", "type_id": 0}}, {"SpecialToken": {"id": "[SEP]", "type_id": 0}}], "pair": [], "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [2], "tokens": ["[CLS]"]}, "[SEP]": {"id": "[SEP]", "ids": [3, 9], "tokens": ["[SEP]", "x"]}, "E": {"id": "E", "ids": [], "tokens": []}}})j",
                 R"j([[2, 1, 4, 1, 3, 9], [2, 3, 9], [2, 4, 3, 9]])j"},
                {"template: the sequence twice",
                 R"j({"type": "TemplateProcessing", "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}], "pair": [], "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [2], "tokens": ["[CLS]"]}, "[SEP]": {"id": "[SEP]", "ids": [3, 9], "tokens": ["[SEP]", "x"]}, "E": {"id": "E", "ids": [], "tokens": []}}})j",
                 R"j([[2, 1, 4, 1, 1, 4, 1], [2], [2, 4, 4]])j"},
                {"template: no sequence at all",
                 R"j({"type": "TemplateProcessing", "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}], "pair": [], "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [2], "tokens": ["[CLS]"]}, "[SEP]": {"id": "[SEP]", "ids": [3, 9], "tokens": ["[SEP]", "x"]}, "E": {"id": "E", "ids": [], "tokens": []}}})j",
                 R"j([[2], [2], [2]])j"},
                {"template: looked up by key, not by inner id",
                 R"j({"type": "TemplateProcessing", "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}], "pair": [], "special_tokens": {"[CLS]": {"id": "other", "ids": [5], "tokens": ["[CLS]"]}}})j",
                 R"j([[5, 1, 4, 1], [5], [5, 4]])j"},
                {"bert",
                 R"j({"type": "BertProcessing", "sep": ["[SEP]", 3], "cls": ["[CLS]", 2]})j",
                 R"j([[2, 1, 4, 1, 3], [2, 3], [2, 4, 3]])j"},
                {"roberta",
                 R"j({"type": "RobertaProcessing", "sep": ["</s>", 7], "cls": ["<s>", 8], "trim_offsets": true, "add_prefix_space": true})j",
                 R"j([[8, 1, 4, 1, 7], [8, 7], [8, 4, 7]])j"},
                {"byte level adds nothing",
                 R"j({"type": "ByteLevel", "add_prefix_space": true, "trim_offsets": false, "use_regex": true})j",
                 R"j([[1, 4, 1], [], [4]])j"},
                {"sequence: bert after a template wraps each piece",
                 R"j({"type": "Sequence", "processors": [{"type": "TemplateProcessing", "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": "[SEP]", "type_id": 0}}], "pair": [], "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [2], "tokens": ["[CLS]"]}, "[SEP]": {"id": "[SEP]", "ids": [3, 9], "tokens": ["[SEP]", "x"]}, "E": {"id": "E", "ids": [], "tokens": []}}}, {"type": "BertProcessing", "sep": ["[SEP]", 3], "cls": ["[CLS]", 2]}]})j",
                 R"j([[2, 2, 3, 1, 4, 1, 3, 3, 9, 3], [2, 2, 3, 3, 3, 9, 3], [2, 2, 3, 4, 3, 3, 9, 3]])j"},
                {"sequence: roberta after a template",
                 R"j({"type": "Sequence", "processors": [{"type": "TemplateProcessing", "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}], "pair": [], "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [2], "tokens": ["[CLS]"]}, "[SEP]": {"id": "[SEP]", "ids": [3, 9], "tokens": ["[SEP]", "x"]}, "E": {"id": "E", "ids": [], "tokens": []}}}, {"type": "RobertaProcessing", "sep": ["</s>", 7], "cls": ["<s>", 8], "trim_offsets": true, "add_prefix_space": true}]})j", R"j([[8, 2, 7, 7, 1, 4, 1, 7], [8, 2, 7, 7, 7], [8, 2, 7, 7, 4, 7]])j"},
                {"sequence: roberta without both of its options works as bert",
                 R"j({"type": "Sequence", "processors": [{"type": "TemplateProcessing", "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}], "pair": [], "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [2], "tokens": ["[CLS]"]}, "[SEP]": {"id": "[SEP]", "ids": [3, 9], "tokens": ["[SEP]", "x"]}, "E": {"id": "E", "ids": [], "tokens": []}}}, {"type": "RobertaProcessing", "sep": ["</s>", 7], "cls": ["<s>", 8]}]})j",
                 R"j([[8, 2, 7, 1, 4, 1, 7], [8, 2, 7, 7], [8, 2, 7, 4, 7]])j"},
                {"sequence: a template after bert",
                 R"j({"type": "Sequence", "processors": [{"type": "BertProcessing", "sep": ["[SEP]", 3], "cls": ["[CLS]", 2]}, {"type": "TemplateProcessing", "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}], "pair": [], "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [2], "tokens": ["[CLS]"]}, "[SEP]": {"id": "[SEP]", "ids": [3, 9], "tokens": ["[SEP]", "x"]}, "E": {"id": "E", "ids": [], "tokens": []}}}]})j",
                 R"j([[2, 2, 1, 4, 1, 3], [2, 2, 3], [2, 2, 4, 3]])j"},
                {"sequence: a template after a two-piece template uses its pair template",
                 R"j({"type": "Sequence", "processors": [{"type": "TemplateProcessing", "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}], "pair": [], "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [2], "tokens": ["[CLS]"]}, "[SEP]": {"id": "[SEP]", "ids": [3, 9], "tokens": ["[SEP]", "x"]}, "E": {"id": "E", "ids": [], "tokens": []}}}, {"type": "TemplateProcessing", "single": [{"SpecialToken": {"id": "[SEP]", "type_id": 0}}], "pair": [{"Sequence": {"id": "B", "type_id": 0}}, {"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}], "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [2], "tokens": ["[CLS]"]}, "[SEP]": {"id": "[SEP]", "ids": [3, 9], "tokens": ["[SEP]", "x"]}, "E": {"id": "E", "ids": [], "tokens": []}}}]})j", R"j([[1, 4, 1, 2, 2], [2, 2], [4, 2, 2]])j"},
                {"sequence: byte level keeps the pieces",
                 R"j({"type": "Sequence", "processors": [{"type": "TemplateProcessing", "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}], "pair": [], "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [2], "tokens": ["[CLS]"]}, "[SEP]": {"id": "[SEP]", "ids": [3, 9], "tokens": ["[SEP]", "x"]}, "E": {"id": "E", "ids": [], "tokens": []}}}, {"type": "ByteLevel", "add_prefix_space": true, "trim_offsets": false, "use_regex": true}, {"type": "BertProcessing", "sep": ["[SEP]", 3], "cls": ["[CLS]", 2]}]})j",
                 R"j([[2, 2, 3, 1, 4, 1, 3], [2, 2, 3, 3], [2, 2, 3, 4, 3]])j"},
                {"sequence: an empty template leaves nothing",
                 R"j({"type": "Sequence", "processors": [{"type": "TemplateProcessing", "single": [], "pair": [], "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [2], "tokens": ["[CLS]"]}, "[SEP]": {"id": "[SEP]", "ids": [3, 9], "tokens": ["[SEP]", "x"]}, "E": {"id": "E", "ids": [], "tokens": []}}}, {"type": "BertProcessing", "sep": ["[SEP]", 3], "cls": ["[CLS]", 2]}]})j",
                 R"j([[], [], []])j"},
                {"empty sequence", R"j({"type": "Sequence", "processors": []})j",
                 R"j([[1, 4, 1], [], [4]])j"},
};

TEST(PostProcessors, MatchReferenceOnCases) {
  for (const auto& c : kCases) {
    auto processor = make_post_processor(json::parse(c.config));
    // ASSERT ends the whole test at the first configuration that fails to load, naming the case
    // and the factory's error.
    ASSERT_TRUE(processor) << c.name << ": " << processor.error();
    const json expected = json::parse(c.expected);
    // expected[i] is the reference's result for kInputs[i].
    for (std::size_t i = 0; i < std::size(kInputs); ++i) {
      auto ids = encode_words(kInputs[i]);
      // A fresh SearchWork for each input, sized to that input's id count (3, 0 and 1 here).
      SearchWork work(ids.size());
      // process reports failure through its result and leaves the message in work; on success ids
      // holds the processed list.
      ASSERT_TRUE((*processor)->process(ids, work)) << work.error();
      EXPECT_EQ(ids, expected[i].get<std::vector<TokenId>>()) << c.name << ": " << kInputs[i];
    }
  }
}

// Templates the reference accepts but aborts on at the first encode are load errors here,
// like the ones it refuses.
TEST(PostProcessors, RejectBadConfigs) {
  // Each pair is a configuration and a fragment that its load error must contain. In the Sequence
  // cases, the number of segments a template receives follows from the processor before it. A
  // single template of x, A, x emits three pieces, more than the next template takes. An empty
  // single template emits none: a following template refuses that, while a following Bert accepts
  // it, as the empty-template case in kCases shows.
  const std::pair<const char*, const char*> cases[] = {
      {R"j({"type": "TemplateProcessing", "single": [{"SpecialToken": {"id": "[X]", "type_id": 0}},
           {"Sequence": {"id": "A", "type_id": 0}}], "pair": [], "special_tokens": {}})j",
       "special token \"[X]\""},
      {R"j({"type": "TemplateProcessing", "single": [{"Sequence": {"id": "B", "type_id": 0}}],
           "pair": [], "special_tokens": {}})j",
       "sequence B"},
      {R"j({"type": "TemplateProcessing", "single": [{"Sequence": {"id": "C", "type_id": 0}}],
           "pair": [], "special_tokens": {}})j",
       "unknown sequence \"C\""},
      {R"j({"type": "TemplateProcessing", "single": [{"Sequence": {"id": "A", "type_id": -1}}],
           "pair": [], "special_tokens": {}})j",
       "type_id"},
      {R"j({"type": "TemplateProcessing", "single": [{"Sequence": {"id": "A"}}], "pair": [],
           "special_tokens": {}})j",
       "missing \"type_id\""},
      {R"j({"type": "TemplateProcessing", "single": "[CLS] $A", "pair": [], "special_tokens": {}})j",
       "\"single\" must be a list"},
      {R"j({"type": "TemplateProcessing", "single": [], "special_tokens": {}})j",
       "missing \"pair\""},
      {R"j({"type": "TemplateProcessing", "single": [], "pair": [],
           "special_tokens": [{"id": "x", "ids": [1], "tokens": ["x"]}]})j",
       "\"special_tokens\" must be an object"},
      {R"j({"type": "TemplateProcessing", "single": [], "pair": [],
           "special_tokens": {"x": {"id": "x", "ids": [4294967296], "tokens": ["x"]}}})j",
       "token id"},
      {R"j({"type": "BertProcessing", "sep": ["[SEP]", 3]})j", "missing \"cls\""},
      {R"j({"type": "BertProcessing", "sep": ["[SEP]"], "cls": ["[CLS]", 2]})j", "[token, id]"},
      {R"j({"type": "ByteLevel", "add_prefix_space": true})j", "trim_offsets"},
      // A template after a three-piece template, and after an empty one.
      {R"j({"type": "Sequence", "processors": [{"type": "TemplateProcessing", "single": [
           {"SpecialToken": {"id": "x", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
           {"SpecialToken": {"id": "x", "type_id": 0}}], "pair": [], "special_tokens": {"x":
           {"id": "x", "ids": [5], "tokens": ["x"]}}}, {"type": "TemplateProcessing", "single": [],
           "pair": [], "special_tokens": {}}]})j",
       "processors[1]: TemplateProcessing cannot take 3 sequences"},
      {R"j({"type": "Sequence", "processors": [{"type": "TemplateProcessing", "single": [],
           "pair": [], "special_tokens": {}}, {"type": "TemplateProcessing", "single": [],
           "pair": [], "special_tokens": {}}]})j",
       "cannot take 0 sequences"},
      {R"j({"type": "Sequence", "processors": [{"type": "TemplateProcessing", "single": [
           {"SpecialToken": {"id": "x", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}],
           "pair": [], "special_tokens": {"x": {"id": "x", "ids": [5], "tokens": ["x"]}}},
           {"type": "TemplateProcessing", "single": [], "pair": [{"SpecialToken": {"id": "y",
           "type_id": 0}}], "special_tokens": {}}]})j",
       "pair template uses the special token \"y\""},
      {R"j({"type": "Sequence", "processors": [{"type": "Nope"}]})j",
       "processors[0]: unknown post-processor type \"Nope\""},
  };
  // Every configuration must be refused. The message is searched with find, so only the fragment
  // has to appear, and prefixes such as "processors[1]: " locate the failing stage.
  for (const auto& [config, message] : cases) {
    auto processor = make_post_processor(json::parse(config));
    ASSERT_FALSE(processor) << config;
    EXPECT_NE(processor.error().find(message), std::string::npos)
        << config << ": " << processor.error();
  }
}

// Builds a random post-processor configuration. depth counts the enclosing Sequences, and a
// Sequence is a choice only while depth is below 2, so nesting stops at two Sequence levels.
json random_processor(std::mt19937& random, int depth) {
  // Uniform in [0, n - 1]; every caller passes an n of at least 1.
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  const char* names[] = {"[CLS]", "[SEP]", "x"};
  // The name is one of the three that every generated template defines, so each special-token
  // piece resolves.
  auto special = [&] { return json{{"SpecialToken", {{"id", names[pick(3)]}, {"type_id", 0}}}}; };
  auto sequence = [&](bool pair) {
    // In a single template the id is always A; in a pair template it is A or B with equal chance.
    // pick(2) is drawn only when pair is true, so single pieces use no draw for it. The type_id is
    // 0 or 1.
    return json{{"Sequence", {{"id", pair && pick(2) ? "B" : "A"}, {"type_id", pick(2)}}}};
  };
  // Kinds 0 to 3 are a template, Bert, Roberta and ByteLevel; kind 4 is a Sequence and is drawn
  // only below depth 2.
  const int kind = pick(depth < 2 ? 5 : 4);
  if (kind == 0) {
    json single = json::array(), pair = json::array(), specials = json::object();
    // Every piece names a defined special token, and the single template holds A once, so
    // that a following processor always has one or two segments to take.
    for (int n = pick(3); n > 0; --n) single.push_back(special());
    // A is inserted at any of single.size() + 1 positions: with two specials, pick(3) puts it
    // first, between them or last.
    single.insert(single.begin() + pick(static_cast<int>(single.size()) + 1), sequence(false));
    // The pair template has zero to three pieces, each a special token or a sequence piece naming
    // A or B, so it may be empty.
    for (int n = pick(4); n > 0; --n) pair.push_back(pick(2) ? special() : sequence(true));
    for (const char* name : names) {
      json ids = json::array();
      // Each special token gets zero to two ids from 5 to 94. These stay apart from the word ids 1
      // and 4 and from 2, 3, 7 and 8, the ids that Bert and Roberta add here.
      for (int n = pick(3); n > 0; --n) ids.push_back(5 + pick(90));
      specials[name] = {{"id", name}, {"ids", ids}, {"tokens", json::array({name})}};
    }
    return {{"type", "TemplateProcessing"},
            {"single", single},
            {"pair", pair},
            {"special_tokens", specials}};
  }
  if (kind == 1) return {{"type", "BertProcessing"}, {"sep", {"[SEP]", 3}}, {"cls", {"[CLS]", 2}}};
  if (kind == 2) {
    json r = {{"type", "RobertaProcessing"}, {"sep", {"</s>", 7}}, {"cls", {"<s>", 8}}};
    // Two draws in three set both options; otherwise Roberta has neither, the form a kCases case
    // shows working like Bert.
    if (pick(3) > 0) {
      r["trim_offsets"] = true;
      r["add_prefix_space"] = false;
    }
    return r;
  }
  if (kind == 3) return {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", true}};
  json processors = json::array();
  // Zero to three children, so empty Sequences are generated too, and each child is one level
  // deeper.
  for (int n = pick(4); n > 0; --n) processors.push_back(random_processor(random, depth + 1));
  return {{"type", "Sequence"}, {"processors", processors}};
}

TEST(PostProcessors, MatchReferenceOnRandomChains) {
  // A fixed seed makes the 150 configurations the same on every run.
  std::mt19937 random(5);
  json requests = json::array();
  // Refused configurations are skipped and not counted, so the loop runs until 150 loadable ones
  // are collected.
  while (requests.size() < 150) {
    json config = random_processor(random, 0);
    // The reference aborts when a template receives more than two segments; such chains are
    // load errors here (RejectBadConfigs), and nothing else may be refused.
    if (auto made = make_post_processor(config); !made) {
      EXPECT_NE(made.error().find("cannot take"), std::string::npos) << made.error();
      continue;
    }
    requests.push_back({{"stage", "post_processor"},
                        {"config", config},
                        {"inputs", json::array({"a b a", "", "b"})}});
  }
  std::string error;
  // All requests go to the reference in one call. A non-empty error means the run itself failed,
  // and expected holds one result per request, in request order.
  const json expected = testing::run_reference_stages(requests, error);
  ASSERT_TRUE(error.empty()) << error;
  for (std::size_t r = 0; r < requests.size(); ++r) {
    // Each result must be an array of three id lists; anything else is printed next to its
    // configuration.
    ASSERT_TRUE(expected[r].is_array()) << requests[r]["config"] << ": " << expected[r];
    // The configuration is loaded again; the filtering loop already showed that it loads.
    auto processor = make_post_processor(requests[r]["config"]);
    ASSERT_TRUE(processor);
    for (std::size_t i = 0; i < 3; ++i) {
      // Each input is read back from its request, so the compared ids come from the same texts the
      // reference received.
      auto ids = encode_words(requests[r]["inputs"][i].get<std::string>());
      SearchWork work(ids.size());
      ASSERT_TRUE((*processor)->process(ids, work)) << work.error();
      EXPECT_EQ(ids, expected[r][i].get<std::vector<TokenId>>()) << requests[r]["config"].dump();
    }
  }
}

}  // namespace
}  // namespace corvane::tokenizer
