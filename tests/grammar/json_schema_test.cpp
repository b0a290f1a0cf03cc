#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "grammar/json_schema.h"
#include "grammar/lark_matcher.h"
#include "grammar/matcher.h"

namespace corvane::grammar {
namespace {

using Json = nlohmann::ordered_json;

// Every single byte is a token; the end of sequence is id 256.
std::shared_ptr<const TokenEnv> byte_env() {
  static const auto env = [] {
    std::vector<std::string> texts;
    for (int b = 0; b < 256; ++b) texts.emplace_back(1, static_cast<char>(b));
    texts.emplace_back();
    return std::make_shared<const TokenEnv>(TokenEnv::from_texts(texts, 256));
  }();
  return env;
}

// Whether the schema's matcher takes every byte of `text` and then the end of sequence.
bool accepts(const LarkGrammar& grammar, std::string_view text) {
  auto m = LarkMatcher::create(grammar, byte_env());
  if (!m) {
    ADD_FAILURE() << m.error().message();
    return false;
  }
  for (char c : text)
    if (!(*m)->consume_token(static_cast<std::uint8_t>(c))) return false;
  return (*m)->consume_token(256).has_value();
}

// ---------------------------------------------------------------- the JSON-Schema-Test-Suite

// Test data keeps the text of numbers that no machine type holds exactly: such numbers come
// back as strings marked with a leading \x01.
class RawNumbers : public nlohmann::json_sax<Json> {
 public:
  Json root;
  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t, const string_t& s) override { return put("\x01" + s); }
  bool string(string_t& v) override { return put(v); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    key_ = k;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  Json* place(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    top[key_] = std::move(v);
    return &top[key_];
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  bool open(Json v) {
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  std::vector<Json*> stack_;
  std::string key_;
};

// The compact texts of a value, one per order of each object's members (the grammar fixes an
// order; an instance is accepted when one of its orders is), at most `limit` of them.
std::vector<std::string> compact_texts(const Json& v, std::size_t limit = 2000) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (!s.empty() && s[0] == '\x01') return {s.substr(1)};
    return {v.dump()};
  }
  if (!v.is_structured()) return {v.dump()};
  std::vector<std::pair<std::string, std::vector<std::string>>> parts;
  for (const auto& [k, sub] : v.items()) parts.emplace_back(v.is_object() ? Json(k).dump() + ":" : "", compact_texts(sub, limit));
  std::vector<std::size_t> order(parts.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::vector<std::string> out;
  do {
    std::vector<std::string> texts{v.is_object() ? "{" : "["};
    for (std::size_t i = 0; i < order.size(); ++i) {
      std::vector<std::string> next;
      for (const auto& t : texts)
        for (const auto& piece : parts[order[i]].second) {
          if (next.size() >= limit) break;
          next.push_back(t + (i ? "," : "") + parts[order[i]].first + piece);
        }
      texts = std::move(next);
    }
    for (auto& t : texts)
      if (out.size() < limit) out.push_back(t + (v.is_object() ? "}" : "]"));
  } while (v.is_object() && out.size() < limit && std::next_permutation(order.begin(), order.end()));
  return out;
}

Json read_json(const std::filesystem::path& path, bool raw_numbers) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  if (!raw_numbers) return Json::parse(text.str());
  RawNumbers sax;
  EXPECT_TRUE(Json::sax_parse(text.str(), &sax)) << path;
  return std::move(sax.root);
}

TEST(JsonSchemaTestSuite, Draft4CasesOfSupportedKeywordsAreDecidedExactly) {
  const auto dir = std::filesystem::path(CORVANE_DEPS_DIR) / "json-schema-test-suite" / "tests" / "draft4";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir << " missing: run scripts/bootstrap";
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.path().extension() == ".json") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  // Cases the approximations decide wrongly, by group and test description: oneOf taken as
  // anyOf, and the suite's own view that a protocol-relative reference is a "uri".
  const std::set<std::pair<std::string, std::string>> known = {
      {"oneOf", "both oneOf valid"},
      {"oneOf with base schema", "both oneOf valid"},
      {"validation of URIs", "a valid protocol-relative URI"},
  };
  std::size_t passed = 0, wrong = 0, known_wrong = 0, unsupported_cases = 0;
  std::map<std::string, std::size_t> refused;  // reason -> groups
  for (const auto& file : files) {
    const Json schemas = read_json(file, false);
    const Json data = read_json(file, true);
    const std::string name = std::filesystem::relative(file, dir).string();
    for (std::size_t g = 0; g < schemas.size(); ++g) {
      const std::string group = schemas[g]["description"];
      auto grammar = compile_json_schema(schemas[g]["schema"]);
      if (!grammar) {
        EXPECT_EQ(grammar.error().kind(), GrammarErrorKind::Unsupported)
            << name << " / " << group << ": " << grammar.error().message();
        ++refused[grammar.error().message()];
        unsupported_cases += schemas[g]["tests"].size();
        continue;
      }
      for (std::size_t t = 0; t < schemas[g]["tests"].size(); ++t) {
        const auto& test = schemas[g]["tests"][t];
        const bool valid = test["valid"];
        const auto texts = compact_texts(data[g]["tests"][t]["data"]);
        const bool accepted = std::any_of(texts.begin(), texts.end(), [&](const auto& s) { return accepts(*grammar, s); });
        if (accepted == valid) {
          ++passed;
        } else if (known.contains({group, test["description"]})) {
          ++known_wrong;
        } else {
          ++wrong;
          ADD_FAILURE() << name << " / " << group << " / " << test["description"] << ": "
                        << texts.front() << (valid ? " rejected" : " accepted");
        }
      }
    }
  }
  std::cout << "draft4: " << passed << " cases decided exactly, " << known_wrong << " known approximations, "
            << unsupported_cases << " cases in refused schemas:\n";
  for (const auto& [reason, groups] : refused) std::cout << "  " << groups << " x " << reason << "\n";
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(known_wrong, known.size());
  EXPECT_GT(passed, 200u);
}

}  // namespace
}  // namespace corvane::grammar
