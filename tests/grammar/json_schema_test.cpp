#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "grammar/json_schema.h"
#include "grammar/lark_matcher.h"
#include "grammar/matcher.h"
#include "common/memory_limit.h"
#include "vocab_support.h"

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


// ---------------------------------------------------------------- behaviours

struct Case {
  const char* text;
  bool accepted;
};

void expect_cases(std::string_view schema, std::initializer_list<Case> cases) {
  auto g = compile_json_schema(schema);
  ASSERT_TRUE(g) << schema << ": " << g.error().message();
  for (const auto& c : cases) EXPECT_EQ(accepts(*g, c.text), c.accepted) << schema << "\n  on " << c.text;
}

TEST(JsonSchema, CompactTextPropertiesInSchemaOrderCanonicalStrings) {
  const char* object = R"({"properties":{"b":{"type":"integer"},"a":{"type":"string"}},"required":["a","b"]})";
  expect_cases(object, {{R"({"b":1,"a":"x"})", true},
                        {R"({"a":"x","b":1})", false},   // not in schema order
                        {R"({"b": 1,"a":"x"})", false},  // not compact
                        {R"({"b":1})", false},
                        {R"({"b":1,"a":"x","c":[null]})", true},
                        {R"({"c":null,"b":1,"a":"x"})", false},  // additional ones come last
                        {R"({"b":1,"a":"x","b":2})", false},     // a declared name is not additional
                        {R"({"b":1,"a":"x","bb":2})", true}});
  expect_cases(R"({"properties":{"a":{"type":"integer"}},"additionalProperties":{"type":"string"}})",
               {{R"({})", true}, {R"({"a":1,"x":"y","z":""})", true}, {R"({"x":1})", false}, {R"({"a":"1"})", false},
                {R"({"":"e"})", true}});
  // Additional names avoid the declared ones; past 150 characters they avoid whole prefixes.
  const std::string longer(200, 'k');
  const std::string long_names = R"({"properties":{")" + longer + R"(":{"type":"null"}}})";
  const std::string declared = R"({")" + longer + R"(":null})";
  const std::string same_prefix = R"({")" + longer.substr(0, 150) + R"(x":1})";
  const std::string other = R"({")" + longer.substr(0, 149) + R"(x":1})";
  expect_cases(long_names, {{declared.c_str(), true}, {same_prefix.c_str(), false}, {other.c_str(), true},
                            {R"({"k":1})", true}});
  expect_cases(R"({"properties":{"a":{}},"additionalProperties":false})",
               {{R"({"a":{"deep":[1,{"x":null}]}})", true}, {R"({"b":1})", false}, {R"({"a":1,"a":2})", false}});
  // One encoding per string: short escapes where they exist, \u00xx in lower case otherwise.
  expect_cases(R"({"type":"string"})",
               {{R"("a\"b\\c\n")", true}, {"\"\xC3\xA9\xF0\x9F\x98\x80\"", true}, {R"("\u001f")", true},
                {R"("\u001F")", false}, {R"("\u0041")", false}, {R"("\/")", false}, {R"("\u000a")", false},
                {"\"a\nb\"", false}, {"\"\xC3\"", false}, {R"("a)", false}});
  // Lengths count characters, escaped or not.
  expect_cases(R"({"minLength":2,"maxLength":2})",
               {{R"("\n\"")", true}, {"\"\xC3\xA9\xC3\xA9\"", true}, {"\"\xC3\xA9\"", false}, {R"("abc")", false},
                {R"(7)", true}});
}

// Listed values are JSON values: equal numbers are one value whatever their texts, and each
// listed number is generated as written, even where no machine type holds it.
TEST(JsonSchema, ListedValuesComparedAsValuesAndWrittenAsListed) {
  expect_cases(R"({"allOf":[{"enum":[1,2]},{"enum":[1.0]}]})", {{"1", true}, {"2", false}, {"1.0", false}});
  expect_cases(R"({"allOf":[{"enum":[0,"a"]},{"enum":[-0.0,"a"]}]})", {{"0", true}, {R"("a")", true}});
  expect_cases(R"({"allOf":[{"enum":[[1,{"a":10,"b":null}]]},{"const":[1.0,{"b":null,"a":1e1}]}]})",
               {{R"([1,{"a":10,"b":null}])", true}});
  const auto disjoint = compile_json_schema(std::string_view(R"({"allOf":[{"enum":[1,2]},{"enum":[1.5,"1"]}]})"));
  ASSERT_FALSE(disjoint);
  EXPECT_NE(disjoint.error().message().find("admits no value"), std::string::npos) << disjoint.error().message();
  expect_cases(R"({"enum":[18446744073709551617,-9223372036854775809,1.23e29,1e400,-0]})",
               {{"18446744073709551617", true}, {"1.8446744073709552e+19", false}, {"-9223372036854775809", true},
                {"1.23e29", true}, {"1.23e+29", false}, {"1e400", true}, {"-0", true}, {"0", false}});
  expect_cases(R"({"const":0.12345678901234567890123456789012345})",
               {{"0.12345678901234567890123456789012345", true}, {"0.12345678901234568", false}});
  // Bounds and types still apply to listed numbers; numbers as keyword values keep their text.
  expect_cases(R"({"enum":[18446744073709551617,5,1e400],"maximum":18446744073709551616})",
               {{"18446744073709551617", false}, {"5", true}, {"1e400", false}});
  expect_cases(R"({"type":"integer","enum":[18446744073709551617,2.5]})",
               {{"18446744073709551617", true}, {"2.5", false}});
  expect_cases(R"({"type":"string","maxLength":2e0})", {{R"("ab")", true}, {R"("abc")", false}});
  // Where a name is due, a number is not valid JSON, however long.
  for (const char* text : {R"({1e400:1})", R"({"enum":[1],1e400:2})", R"({"a":{"b":1,18446744073709551617:2}})"}) {
    const auto invalid = compile_json_schema(std::string_view(text));
    ASSERT_FALSE(invalid) << text;
    EXPECT_EQ(invalid.error().message(), "the JSON schema is not valid JSON");
  }
  // A string holding the tag that marks kept numbers is a string still.
  expect_cases(R"({"enum":["\u0001x",1e400,"\u0002"]})",
               {{R"("\u0001x")", true}, {"1e400", true}, {R"("\u0002")", true}});
}

// Listed numbers under bounds and multipleOf: kept when their value meets them, whatever their
// text (an exponent, a digit count no machine type holds), and written as listed.
TEST(JsonSchema, ListedNumbersMeetBoundsByTheirExactValue) {
  struct Listed {
    const char* schema;
    std::initializer_list<Case> cases;
  };
  const Listed table[] = {
      {R"({"enum":[1e2,5e3],"maximum":1000})", {{"1e2", true}, {"5e3", false}, {"100", false}, {"100.0", false}}},
      {R"({"const":2.5e1,"minimum":0})", {{"2.5e1", true}, {"25", false}}},
      {R"({"type":"number","enum":[1e-5,1e-4,1e-3],"exclusiveMinimum":0})",
       {{"1e-5", true}, {"1e-4", true}, {"1e-3", true}, {"0.0001", false}}},
      {R"({"enum":[1e1,3],"multipleOf":5})", {{"1e1", true}, {"3", false}}},
      // Bounds met exactly, on either side of an exclusive one.
      {R"({"enum":[1E+3,10.00e2,1000.0001,-2.5e-1,-25e-2,-0.2500001],"minimum":-0.25,"exclusiveMaximum":1000.0001})",
       {{"1E+3", true}, {"10.00e2", true}, {"1000.0001", false}, {"-2.5e-1", true}, {"-25e-2", true},
        {"-0.2500001", false}}},
      // Exponents far beyond every bound's digits, and a zero under a strict lower bound.
      {R"({"enum":[1e400,1e-400,-1e400,-1e-400,0e999,2.5],"exclusiveMinimum":0,"maximum":1e3})",
       {{"1e400", false}, {"1e-400", true}, {"-1e400", false}, {"-1e-400", false}, {"0e999", false}, {"2.5", true}}},
      {R"({"enum":[1e400,1e-400,2.5e3,125e-3,1.0005],"multipleOf":0.001})",
       {{"1e400", true}, {"1e-400", false}, {"2.5e3", true}, {"125e-3", true}, {"1.0005", false}}},
      {R"({"enum":[1e12345678901234567890,7e-2,12e-1,0,-4.0e1],"multipleOf":8})",
       {{"1e12345678901234567890", true}, {"7e-2", false}, {"12e-1", false}, {"0", true}, {"-4.0e1", true}}},
      {R"({"enum":[1.25e2,25,2e-1],"multipleOf":125})", {{"1.25e2", true}, {"25", false}, {"2e-1", false}}},
      // An integer is a number whose value has no fraction, however it is written.
      {R"({"type":"integer","enum":[1e2,1.0,-3E1,25e-1,1e-1,1e400,0.0e5],"maximum":100})",
       {{"1e2", true}, {"1.0", true}, {"-3E1", true}, {"25e-1", false}, {"1e-1", false}, {"1e400", false},
        {"0.0e5", true}}},
  };
  for (const auto& row : table) expect_cases(row.schema, row.cases);
  const auto none = compile_json_schema(std::string_view(R"({"enum":[5e3,1e400],"maximum":1000})"));
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("admits no value"), std::string::npos) << none.error().message();
}

// The tag that marks kept numbers is a character no string of the document starts with,
// however the string writes it (a short escape, \u00xx, the character itself).
TEST(JsonSchema, StringsAreNeverReadAsKeptNumbers) {
  const std::pair<char, int> shorts[] = {{'b', 8}, {'t', 9}, {'n', 10}, {'f', 12}, {'r', 13}};
  for (const auto& [escape, code] : shorts) {
    std::string values;
    for (int c = 1; c < code; ++c) values += fmt::format("\"\\u{:04x}\",", c);
    const std::string listed = fmt::format("\"\\{}100000000000000000000\"", escape);
    const std::string schema = fmt::format(R"({{"enum":[{}{},1e400,100000000000000000000]}})", values, listed);
    expect_cases(schema, {{listed.c_str(), true}, {"1e400", true}, {"100000000000000000000", true},
                          {"\"\\u0001\"", true}});
  }
  // Every control character and the space start a string: the tag is another character.
  std::string values;
  for (int c = 1; c < 0x20; ++c) values += fmt::format("\"\\u{:04X}x\",", c);
  const std::string schema = fmt::format(R"({{"enum":[{}" 1e400","\u0021",1e400]}})", values);
  expect_cases(schema, {{"1e400", true}, {R"(" 1e400")", true}, {R"("!")", true}, {R"("\u001fx")", true},
                        {R"("x")", false}});
}

// Exact decimal comparison over texts with at most three decimals, scaled to thousandths.
long long thousandths(std::string_view text) {
  const bool negative = text[0] == '-';
  if (negative) text.remove_prefix(1);
  const std::size_t dot = text.find('.');
  std::string whole(text.substr(0, dot)), frac = dot == std::string_view::npos ? "" : std::string(text.substr(dot + 1));
  frac.resize(3, '0');
  const long long v = std::stoll(whole) * 1000 + std::stoll(frac);
  return negative ? -v : v;
}

TEST(JsonSchema, NumberBoundsAgreeWithExactComparison) {
  const char* bounds[] = {"-10.5", "-1", "-0.25", "0", "0.125", "1", "2.5", "99", "100"};
  const char* texts[] = {"-101", "-10.5", "-10.50", "-10", "-1.5", "-1", "-0.3", "-0.25", "-0.125", "0", "0.0",
                         "0.1", "0.125", "0.13", "1", "1.0", "2.49", "2.5", "3", "99", "99.999", "100", "100.5",
                         "1000", "-0", "1e2", "01", "1.", ".5"};
  std::mt19937 rng(5);
  for (int round = 0; round < 80; ++round) {
    const bool integer = rng() % 2;
    Json schema = {{"type", integer ? "integer" : "number"}};
    std::optional<std::pair<long long, bool>> lo, hi;
    if (rng() % 4) {
      const char* b = bounds[rng() % std::size(bounds)];
      const bool exclusive = rng() % 2;
      schema[exclusive ? "exclusiveMinimum" : "minimum"] = Json::parse(b);
      lo = {thousandths(b), exclusive};
    }
    if (rng() % 4) {
      const char* b = bounds[rng() % std::size(bounds)];
      const bool exclusive = rng() % 2;
      schema["maximum"] = Json::parse(b);
      if (exclusive) schema["exclusiveMaximum"] = true;  // draft 4's form
      hi = {thousandths(b), exclusive};
    }
    auto g = compile_json_schema(schema);
    if (!g) {
      // Only bounds no number meets leave no value.
      ASSERT_NE(g.error().message().find("admits no value"), std::string::npos) << schema.dump();
      continue;
    }
    for (const std::string t : texts) {
      bool want = t.find_first_of("e") == std::string::npos && !t.starts_with("01") && !t.ends_with(".") &&
                  !t.starts_with(".");
      if (want && (lo || hi)) want = t != "-0";  // bounded numbers have no negative zero
      if (want && integer) want = t.find('.') == std::string::npos;
      if (want) {
        const long long v = thousandths(t);
        if (lo) want = lo->second ? v > lo->first : v >= lo->first;
        if (want && hi) want = hi->second ? v < hi->first : v <= hi->first;
      }
      if (!lo && !hi && t == "1e2") want = !integer;
      EXPECT_EQ(accepts(*g, t), want) << schema.dump() << " on " << t;
    }
  }
  expect_cases(R"({"type":"number","multipleOf":0.01,"minimum":-1})",
               {{"0.25", true}, {"0.250", true}, {"0.255", false}, {"-1", true}, {"-1.01", false}, {"7", true}});
  expect_cases(R"({"type":"integer","multipleOf":4,"exclusiveMaximum":20})",
               {{"0", true}, {"8", true}, {"116", false}, {"-116", true}, {"6", false}, {"20", false}, {"16", true}});
  expect_cases(R"({"maximum":18446744073709551615})",
               {{"18446744073709551615", true}, {"18446744073709551616", false}, {"-99999999999999999999999", true}});
}

TEST(JsonSchema, PatternsAndFormats) {
  // ECMA-262 patterns match anywhere unless anchored, and '.' stops at every line terminator.
  expect_cases(R"({"pattern":"^a.c$"})", {{R"("abc")", true}, {R"("a\rc")", false}, {R"("abcd")", false}});
  expect_cases(R"({"pattern":"b+"})", {{R"("abbc")", true}, {R"("ac")", false}});
  expect_cases(R"({"pattern":"^[\\s\\S]{2}$"})", {{"\"\\n\xC2\xA0\"", true}, {R"("abc")", false}});
  expect_cases(R"({"pattern":"^\\S\\s[\\sx]$"})",
               {{"\"a\xC2\xA0x\"", true}, {"\"\xC2\xA0 x\"", false}, {R"("a\t ")", true}, {R"("a y")", false}});
  expect_cases(R"({"pattern":"^a|c$"})", {{R"("ab")", true}, {R"("bc")", true}, {R"("ba")", false}});
  expect_cases(R"({"pattern":"^\"\\\\$"})", {{R"("\"\\")", true}, {R"("\"")", false}});
  expect_cases(R"({"pattern":"^[a-z]+$","minLength":3,"maxLength":4})",
               {{R"("abc")", true}, {R"("ab")", false}, {R"("abcde")", false}, {R"("ab1")", false}});
  expect_cases(R"({"type":"string","format":"date"})",
               {{R"("2024-02-29")", true}, {R"("2000-02-29")", true}, {R"("2023-02-29")", false},
                {R"("1900-02-29")", false}, {R"("2023-04-31")", false}, {R"("2023-12-31")", true},
                {R"("2023-13-01")", false}});
  expect_cases(R"({"type":"string","format":"date-time"})",
               {{R"("2023-01-01T10:00:00Z")", true}, {R"("2023-01-01T23:59:59.5+05:30")", true},
                {R"("2023-01-01T24:00:00Z")", false}, {R"("2023-01-01 10:00:00Z")", false},
                {R"("2023-01-01T10:00:00")", false}});
  expect_cases(R"({"format":"ipv4"})", {{R"("10.0.255.1")", true}, {R"("256.1.1.1")", false}, {R"("01.1.1.1")", false}});
  expect_cases(R"({"format":"ipv6"})", {{R"("::1")", true}, {R"("fe80::1:2")", true}, {R"("1::2::3")", false}});
  expect_cases(R"({"format":"uuid"})",
               {{R"("123e4567-e89b-12d3-a456-426614174000")", true}, {R"("123e4567-e89b-12d3-a456")", false}});
  expect_cases(R"({"format":"email"})", {{R"("a.b@example.com")", true}, {R"("a..b@x")", false}, {R"("ab")", false}});
  // Each of pattern and length can go on after "abcd, both at once cannot: the 'd' is refused.
  auto both = make_matcher(ConstraintKind::JsonSchema, R"({"format":"email","maxLength":5})", byte_env());
  ASSERT_TRUE(both);
  for (char c : std::string_view("\"abc")) ASSERT_TRUE((*both)->consume_token(static_cast<std::uint8_t>(c)));
  auto next = (*both)->next_tokens();
  ASSERT_TRUE(next && next->kind == NextTokens::Kind::Allowed);
  EXPECT_FALSE(next->allowed->test('d'));
  EXPECT_TRUE(next->allowed->test('@'));
  expect_cases(R"({"format":"hostname"})",
               {{R"("a-b.example")", true}, {R"("-a")", false},
                {("\"" + std::string(64, 'a') + "\"").c_str(), false}});
}

TEST(JsonSchema, CombinationsReferencesAndArrays) {
  const char* tree = R"({"$defs":{"node":{"type":"object","properties":{"value":{"type":"integer"},
      "children":{"type":"array","items":{"$ref":"#/$defs/node"}}},"required":["value"],
      "additionalProperties":false}},"$ref":"#/$defs/node"})";
  std::string deep = R"({"value":0})";
  for (int i = 1; i < 40; ++i) deep = R"({"value":)" + std::to_string(i) + R"(,"children":[{"value":-1},)" + deep + "]}";
  std::string broken = deep;
  broken.replace(broken.rfind("0"), 1, "\"0\"");
  expect_cases(tree, {{deep.c_str(), true}, {broken.c_str(), false}, {R"({"value":1,"children":[]})", true}});
  // Each allOf member judges names it does not declare by its own additionalProperties.
  expect_cases(R"({"allOf":[{"properties":{"a":{"type":"integer"}},"additionalProperties":false},
                            {"properties":{"b":{}},"required":["a"]}]})",
               {{R"({"a":1})", true}, {R"({"a":1,"b":2})", false}, {R"({})", false}});
  expect_cases(R"({"allOf":[{"type":"number","minimum":2},{"type":"integer","maximum":4}]})",
               {{"2", true}, {"4", true}, {"2.5", false}, {"5", false}});
  // anyOf over objects and arrays, oneOf as anyOf, enum values filtered by their siblings.
  expect_cases(R"({"anyOf":[{"type":"object","properties":{"x":{"const":1}},"required":["x"]},{"type":"array","maxItems":1}],
                   "oneOf":[{"type":"object"},{"type":"array"}]})",
               {{R"({"x":1})", true}, {R"({"x":2})", false}, {R"([[]])", true}, {R"([1,2])", false}, {"1", false}});
  expect_cases(R"({"type":"string","enum":["a",1,"bb",null],"maxLength":1})",
               {{R"("a")", true}, {"1", false}, {R"("bb")", false}, {"null", false}});
  expect_cases(R"({"enum":[{"k":[1,{"z":true}]},[],"s"]})",
               {{R"({"k":[1,{"z":true}]})", true}, {"[]", true}, {R"("s")", true}, {R"({"k":[1]})", false}});
  expect_cases(R"({"type":["integer","null"]})", {{"null", true}, {"3", true}, {"true", false}});
  expect_cases(R"({"type":"string","nullable":true,"maxLength":1})", {{"null", true}, {R"("x")", true}, {R"("xy")", false}});
  expect_cases(R"({"prefixItems":[{"type":"integer"},{"type":"string"}],"items":false,"minItems":1})",
               {{"[]", false}, {"[1]", true}, {R"([1,"a"])", true}, {R"([1,"a",2])", false}, {R"(["a"])", false}});
  expect_cases(R"({"items":{"type":"boolean"},"minItems":2,"maxItems":3})",
               {{"[true]", false}, {"[true,false]", true}, {"[true,true,true]", true}, {"[true,true,true,true]", false},
                {"[true,1]", false}});
  expect_cases(R"({"items":[{"const":"x"}],"additionalItems":{"type":"null"}})",
               {{R"(["x",null,null])", true}, {R"(["x",1])", false}, {"[]", true}});
}

TEST(JsonSchema, RefusedAndInvalidSchemasNameTheProblem) {
  std::string nested = "true";
  for (int i = 0; i < 500; ++i) nested = R"({"items":)" + nested + "}";
  const std::tuple<std::string, GrammarErrorKind, const char*> cases[] = {
      {R"({"properties":{"a":{"not":{}}}})", GrammarErrorKind::Unsupported, R"(keyword "not" (at '#/properties/a'))"},
      {R"({"patternProperties":{}})", GrammarErrorKind::Unsupported, R"("patternProperties")"},
      {R"({"uniqueItems":true})", GrammarErrorKind::Unsupported, "uniqueItems"},
      {R"({"$ref":"other.json#/a"})", GrammarErrorKind::Unsupported, "only references within the document"},
      {R"({"$ref":"#anchor"})", GrammarErrorKind::Unsupported, "anchors are not supported"},
      {R"({"format":"color"})", GrammarErrorKind::Unsupported, R"(format "color")"},
      {R"({"multipleOf":3})", GrammarErrorKind::Unsupported, R"("multipleOf": 3)"},
      {R"({"minLength":5000})", GrammarErrorKind::Unsupported, "above 1000"},
      {R"({"minLength":36893488147419103232})", GrammarErrorKind::Unsupported, "too large"},
      {R"({"minItems":1e300})", GrammarErrorKind::Unsupported, "too large"},
      {R"({"minItems":2.5})", GrammarErrorKind::InvalidPattern, "a whole number, 0 or more"},
      {R"({"required":true})", GrammarErrorKind::Unsupported, "draft 3"},
      {R"({"type":"strin"})", GrammarErrorKind::InvalidPattern, R"("type" at the root must be)"},
      {R"({"minItems":-1})", GrammarErrorKind::InvalidPattern, R"("minItems")"},
      {R"({"properties":{"a":3}})", GrammarErrorKind::InvalidPattern, R"('#/properties/a' is not an object)"},
      {R"({"$ref":"#/$defs/missing"})", GrammarErrorKind::InvalidPattern, "points at nothing"},
      {R"({"pattern":"(a"})", GrammarErrorKind::InvalidPattern, "invalid regular expression"},
      {R"({"pattern":"[^\\S]"})", GrammarErrorKind::Unsupported, "inside a negated character class"},
      {R"({"$ref":"#"})", GrammarErrorKind::InvalidPattern, "itself"},
      {R"({"allOf":[{"$ref":"#"}]})", GrammarErrorKind::InvalidPattern, "itself"},
      {R"({"type":"string","minLength":3,"maxLength":2})", GrammarErrorKind::InvalidPattern, "admits no value"},
      {R"({"type":"integer","minimum":1.2,"maximum":1.8})", GrammarErrorKind::InvalidPattern, "admits no value"},
      {R"({"type":"object","properties":{"a":false},"required":["a"]})", GrammarErrorKind::InvalidPattern, "admits no value"},
      {R"({"enum":[1,2],"const":3})", GrammarErrorKind::InvalidPattern, "admits no value"},
      // Two patterns that no text meets together: shown so for 9 characters, too many states
      // to search through for 16 (it used to compile, and generations never found their end).
      {R"({"allOf":[{"type":"string","pattern":"^[ab]*a[ab]{8}$"},{"pattern":"^[ab]*b[ab]{8}$"}]})",
       GrammarErrorKind::InvalidPattern, "admits no value"},
      {R"({"allOf":[{"type":"string","pattern":"^[ab]*a[ab]{15}$"},{"pattern":"^[ab]*b[ab]{15}$"}]})",
       GrammarErrorKind::TooComplex, "together are too complex to check"},
      {nested, GrammarErrorKind::TooComplex, "nested more than"},
      {"[1,", GrammarErrorKind::InvalidPattern, "not valid JSON"},
  };
  for (const auto& [schema, kind, want] : cases) {
    auto g = compile_json_schema(std::string_view(schema));
    ASSERT_FALSE(g) << schema;
    EXPECT_EQ(g.error().kind(), kind) << schema << ": " << g.error().message();
    EXPECT_NE(g.error().message().find(want), std::string::npos) << schema << "\n  gave: " << g.error().message();
  }
  // Limits past what is enforced shrink to it: every text still valid.
  expect_cases(R"({"maxItems":1000000000,"maxLength":1000000})", {{"[]", true}, {R"("")", true}});
}

// A string whose limits no text meets by length alone admits no value, however large the
// automata of its format or pattern: a length bound against a format's or pattern's fewest or
// most characters, either way. Limits a text still meets at their edge compile.
TEST(JsonSchema, StringLengthsNoTextMeetsAdmitNoValue) {
  const char* empty[] = {
      R"({"type":"string","format":"email","minLength":300})",
      R"({"type":"string","format":"email","minLength":255})",
      R"({"type":"string","format":"hostname","minLength":254})",
      R"({"type":"string","allOf":[{"format":"hostname"},{"pattern":"\\.com$"}],"minLength":400})",
      R"({"type":"string","format":"uuid","minLength":37})",
      R"({"type":"string","format":"uuid","maxLength":35})",
      R"({"type":"string","format":"date-time","maxLength":19})",
      R"({"type":"string","format":"ipv4","maxLength":6})",
      R"({"type":"string","format":"email","maxLength":2})",
      R"({"type":"string","pattern":"^[ab]*a[ab]{15}$","maxLength":15})",
      R"({"type":"string","pattern":"^([ab]*a[ab]{15}|c{20})$","maxLength":15})",
      R"({"type":"string","pattern":"^(x[ab]{15}){20}$","maxLength":299})",
      R"({"type":"object","properties":{"to":{"type":"string","format":"email","minLength":300}},"required":["to"]})",
  };
  for (const char* schema : empty) {
    auto g = compile_json_schema(std::string_view(schema));
    ASSERT_FALSE(g) << schema;
    EXPECT_EQ(g.error().kind(), GrammarErrorKind::InvalidPattern) << schema << ": " << g.error().message();
    EXPECT_NE(g.error().message().find("admits no value"), std::string::npos) << schema << ": " << g.error().message();
  }
  // Where another branch or an optional property remains, only the string is left out.
  expect_cases(R"({"anyOf":[{"type":"string","format":"hostname","minLength":300},{"type":"integer"}]})",
               {{"7", true}, {R"("a.b")", false}});
  expect_cases(R"({"properties":{"to":{"type":"string","format":"email","minLength":300}}})",
               {{"{}", true}, {R"({"to":"a@b.c"})", false}});
  const std::string label(63, 'a');
  const std::string host = label + "." + label + "." + label + "." + std::string(61, 'b');  // 253 characters
  expect_cases(R"({"type":"string","format":"hostname","minLength":253})",
               {{("\"" + host + "\"").c_str(), true}, {("\"" + host.substr(1) + "\"").c_str(), false}});
  expect_cases(R"({"type":"string","format":"uuid","minLength":36,"maxLength":36})",
               {{R"("123e4567-e89b-12d3-a456-426614174000")", true}});
  expect_cases(R"({"type":"string","pattern":"^[ab]*a[ab]{3}$","maxLength":4})",
               {{R"("abab")", true}, {R"("babab")", false}, {R"("bbbb")", false}});
  // Lengths count characters, however many bytes they take in the JSON text.
  expect_cases("{\"type\":\"string\",\"pattern\":\"^(\xC3\xA9|\\\\n){3}$\",\"maxLength\":3}",
               {{"\"\xC3\xA9\\n\xC3\xA9\"", true}, {"\"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\"", false}});
}

// Errors quote bounded pieces of what they were given, however large the schema.
TEST(JsonSchema, ErrorTextsStayShort) {
  std::string required, properties;
  for (int i = 0; i < 10000; ++i) {
    required += fmt::format("{}\"property_{}\"", i ? "," : "", i);
    properties += fmt::format("{}\"{}\":{{\"not\":{{}}}}", i ? "," : "", std::string(300, 'p') + std::to_string(i));
  }
  const std::string long_name(100000, 'x');
  const std::string cases[] = {
      R"({"type":"object","required":[)" + required + "]}",  // its additional keys' automaton is too large
      R"({"type":"object","properties":{)" + properties + "}}",
      R"({"$ref":"#/)" + long_name + R"("})",
      R"({"format":")" + long_name + R"("})",
      R"({"pattern":"(?=)" + long_name + R"("})",
  };
  for (const auto& schema : cases) {
    auto m = make_matcher(ConstraintKind::JsonSchema, schema, byte_env());
    ASSERT_FALSE(m) << schema.substr(0, 80);
    EXPECT_LT(m.error().message().size(), 1000u) << m.error().message().substr(0, 2000);
    EXPECT_NE(m.error().message().find("more bytes"), std::string::npos) << m.error().message();
  }
}

// The compact JSON texts `words` as a set a brute-force reference can ask about prefixes.
class Words {
 public:
  explicit Words(std::vector<std::string> words) : words_(std::move(words)) { std::sort(words_.begin(), words_.end()); }
  bool whole(const std::string& text) const { return std::binary_search(words_.begin(), words_.end(), text); }
  bool prefix(const std::string& text) const {
    const auto it = std::lower_bound(words_.begin(), words_.end(), text);
    return it != words_.end() && it->starts_with(text);
  }

 private:
  std::vector<std::string> words_;
};

// The mask of `m` after `text` checked against the reference: a token is allowed exactly when
// the text with it is a prefix of some word, the end exactly when the text is a word. Returns
// the tokens allowed, or nothing when the mask differs.
std::optional<std::vector<TokenId>> checked_mask(Matcher& m, const TokenEnv& env, const Words& words,
                                                 const std::string& text) {
  auto next = m.next_tokens();
  EXPECT_TRUE(next) << next.error().message();
  if (!next) return std::nullopt;
  if (next->kind == NextTokens::Kind::Stop) {
    EXPECT_TRUE(words.whole(text)) << text;
    return std::vector<TokenId>{};
  }
  std::vector<TokenId> allowed;
  std::size_t differ = 0;
  for (TokenId id = 0; id < env.vocab_size(); ++id) {
    const bool want = env.is_eos(id) ? words.whole(text)
                      : !env.bytes(id).empty() && words.prefix(text + std::string(env.bytes(id)));
    if (next->allowed->test(id) != want && differ++ < 3)
      ADD_FAILURE() << "after \"" << text << "\" token " << id << " (" << env.bytes(id) << ") mask "
                    << next->allowed->test(id);
    if (want) allowed.push_back(id);
  }
  if (differ > 0) return std::nullopt;
  return allowed;
}

// Walks the masks of `m` from the start, each step checked against the reference. Picks random
// allowed tokens until the end; returns the text.
std::string walk_checked(Matcher& m, const TokenEnv& env, const Words& words, std::mt19937& rng) {
  std::string text;
  for (int step = 0; step < 200; ++step) {
    const auto allowed = checked_mask(m, env, words, text);
    if (!allowed || allowed->empty()) return text;
    const TokenId pick = (*allowed)[rng() % allowed->size()];
    EXPECT_TRUE(m.consume_token(pick));
    if (env.is_eos(pick)) {
      EXPECT_TRUE(words.whole(text)) << text;
      return text;
    }
    text += env.bytes(pick);
  }
  ADD_FAILURE() << "no end after " << text;
  return text;
}

// Feeds `word` byte by byte (`env` has a token per byte it holds), every mask on the way checked
// against the reference, then the end.
void follow_checked(Matcher& m, const TokenEnv& env, const Words& words, const std::string& word) {
  std::string text;
  for (std::size_t at = 0; at <= word.size(); ++at) {
    const auto allowed = checked_mask(m, env, words, text);
    if (!allowed || (allowed->empty() && at == word.size())) return;  // a stop: checked as whole
    const auto pick = std::find_if(allowed->begin(), allowed->end(), [&](TokenId id) {
      return at == word.size() ? env.is_eos(id) : env.bytes(id) == word.substr(at, 1);
    });
    if (pick == allowed->end()) {
      ADD_FAILURE() << "\"" << word << "\" refused after \"" << text << "\"";
      return;
    }
    EXPECT_TRUE(m.consume_token(*pick));
    if (at < word.size()) text += word[at];
  }
}

// Lists of thousands of values (enum, anyOf of const, oneOf of enums) compile to one trie: in
// bounded memory and with exact masks. A list this long used to compile for a minute and then
// fail at the first mask for want of automaton states.
TEST(JsonSchema, LongValueListsCompileInBoundedMemoryWithExactMasks) {
  std::vector<Json> values;
  for (int i = 0; i < 20000; ++i) values.push_back(fmt::format("w{:05}", i));
  for (const char* s : {"a", "ab", "a\"b", "a\\", "\u00e9t\u00e9", "tab\t", ""}) values.push_back(s);
  for (const Json& v : {Json(12), Json(-1.5), Json(1), Json(true), Json(nullptr)}) values.push_back(v);
  std::vector<std::string> texts;
  for (const auto& v : values) texts.push_back(v.dump());
  const Words words(texts);

  Json as_enum = {{"enum", values}};
  Json as_consts = {{"anyOf", Json::array()}};
  for (const auto& v : values) as_consts["anyOf"].push_back({{"const", v}});
  Json as_halves = {{"oneOf", {{{"enum", std::vector<Json>(values.begin(), values.begin() + 9000)}},
                              {{"enum", std::vector<Json>(values.begin() + 9000, values.end())}}}}};
  for (const Json& schema : {as_enum, as_consts, as_halves}) {
    const std::string text = schema.dump();
    const auto run = [&] {
      auto compiled = compile_constraint(ConstraintKind::JsonSchema, text, std::make_shared<TokenIndex>(byte_env()));
      if (!compiled) {
        ADD_FAILURE() << compiled.error().message();
        return 1;
      }
      std::mt19937 rng(5);
      std::set<std::string> seen;
      for (int walk = 0; walk < 6 && !::testing::Test::HasFailure(); ++walk) {
        auto fresh = (*compiled)->matcher();
        seen.insert(walk_checked(**fresh, *byte_env(), words, rng));
      }
      // What the automata and masks hold stays in proportion to the schema.
      EXPECT_LT((*compiled)->memory_bytes(), 16 * text.size());
      return ::testing::Test::HasFailure() ? 1 : 0;
    };
    if (test_support::kMemoryLimitWorks)
      EXPECT_EQ(test_support::run_with_memory_headroom(std::size_t{256} << 20, run), 0) << text.substr(0, 60);
    else
      EXPECT_EQ(run(), 0);
  }

  // Under a real vocabulary, where tokens span several values' bytes.
  const auto& tok = testing::real_tokenizer("llama2");
  const auto env = std::make_shared<TokenEnv>(TokenEnv::from_tokenizer(tok, tok.vocab_size(), 2));
  auto m = make_matcher(ConstraintKind::JsonSchema, as_enum.dump(), env);
  ASSERT_TRUE(m) << m.error().message();
  std::mt19937 rng(9);
  walk_checked(**m, *env, words, rng);
}

// A string pattern with a maxLength has far more automaton states (the pattern's and the
// length's together) than the lexer's cache holds. Walks of long texts fill it; the cache is then
// reset, keeping the positions of matchers still running, and every mask stays exact (against
// feeding each token alone) before and after.
TEST(JsonSchema, PatternWithALengthOutgrowsTheCacheWithExactMasks) {
  const char* pattern = "^[A-Za-z0-9._%+-]{1,64}@[A-Za-z0-9.-]{1,253}\\\\.[A-Za-z]{2,63}$";
  const std::string schema = fmt::format(R"({{"type":"string","pattern":"{}","maxLength":200}})", pattern);
  const std::regex reference("\"[A-Za-z0-9._%+-]{1,64}@[A-Za-z0-9.-]{1,253}\\.[A-Za-z]{2,63}\"");
  auto compiled = compile_constraint(ConstraintKind::JsonSchema, schema, std::make_shared<TokenIndex>(byte_env()));
  ASSERT_TRUE(compiled) << compiled.error().message();
  auto* lark = dynamic_cast<CompiledLark*>(compiled->get());
  ASSERT_NE(lark, nullptr);
  std::mt19937 rng(11);
  // One step of `m`: its mask against the reference, then a random allowed token, the end only
  // when nothing else is allowed (long texts meet the most states).
  std::string held_text;
  const auto step = [&](Matcher& m, std::string& text) {
    auto next = m.next_tokens();
    EXPECT_TRUE(next) << next.error().message();
    if (!next || next->kind == NextTokens::Kind::Stop) return false;
    std::vector<TokenId> allowed;
    std::size_t differ = 0;
    for (TokenId id = 0; id <= 256; ++id) {
      const bool want = dynamic_cast<LarkMatcher&>(m).allows(id);
      if (next->allowed->test(id) != want && differ++ < 3)
        ADD_FAILURE() << "after " << text << " token " << id << " mask " << next->allowed->test(id);
      if (want && id != 256) allowed.push_back(id);
    }
    if (differ > 0) return false;
    const TokenId pick = allowed.empty() ? 256 : allowed[rng() % allowed.size()];
    EXPECT_TRUE(m.consume_token(pick));
    if (pick == 256) return false;
    text += static_cast<char>(pick);
    return true;
  };
  auto held = (*compiled)->matcher();
  ASSERT_TRUE(held);
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(step(**held, held_text));
  int walks = 0;
  for (; walks < 400 && lark->resets() < 3 && !::testing::Test::HasFailure(); ++walks) {
    auto m = (*compiled)->matcher();
    std::string text;
    while (step(**m, text)) {}
    EXPECT_TRUE(std::regex_match(text, reference)) << text;
    EXPECT_LE(text.size(), 202u);
  }
  EXPECT_GE(lark->resets(), 3u) << walks << " walks";
  while (step(**held, held_text)) {}
  EXPECT_TRUE(std::regex_match(held_text, reference)) << held_text;
}

// A string's pattern, format and length each admit text that the others refuse. Masks lead
// only where some text meets all of them, and finding that out stays small: proving a text
// dead can take every combination of their states (the first two cases took minutes).
TEST(JsonSchema, PatternFormatAndLengthTogetherLeadOnlyWhereAMatchRemains) {
  struct Case {
    const char* schema;
    const char* prefix;  // after it, `refused` is refused and `allowed` allowed
    const char* refused;
    const char* allowed;
    const char* whole;
    std::size_t min_size;
    int walks = 10;
    std::size_t resets = 0;  // at least, over the walks
    const char* word = "";   // taken byte by byte, then the end
  };
  const Case cases[] = {
      // The pattern reads the '@' as part of ".+"; the format allows one '@' only.
      {R"({"type":"string","pattern":"^.+@example\\.com$","format":"email"})", "\"john@", "x-0.", "e",
       "\"[A-Za-z0-9!#$%&'*+/=?^_`{|}~.-]+@example\\.com\"", 14},
      {R"({"type":"string","pattern":"^[#-qz]+@x$","format":"email"})", "\"a@", "-0.", "x", "\"[#-qz]+@x\"", 5},
      // A minimum length puts every match a hundred bytes away; the walks fill the caches, so
      // later ones run after resets, with the searches' records gone.
      {R"({"type":"string","format":"email","minLength":100})", "\"a", "\" ", "@b.",
       "\"[A-Za-z0-9!#$%&'*+/=?^_`{|}~.-]+@[A-Za-z0-9.-]+\"", 102, 6, 1},
      {R"({"type":"string","pattern":"^(ab)+$","minLength":7,"maxLength":8})", "\"ababab", "\"", "a",
       "\"abababab\"", 10},
      // A loop of loops, where the way to the end is as near through the loop as out of it.
      {R"({"type":"string","pattern":"^x(a*)*b$","minLength":3})", "\"x", "b\"", "a", "\"xa+b\"", 5},
      // A domain found at the end of an address, and a minimum length: the local part fills
      // the length, with dots in it (these were refused, or the schema too complex to check).
      {R"({"type":"string","format":"email","pattern":"@x\\.io$","minLength":10})", "\"a", "@\"", ".b",
       "\"[A-Za-z0-9!#$%&'*+/=?^_`{|}~.-]+@x\\.io\"", 12, 4, 0, "\"a.bcdefgh@x.io\""},
      {R"({"type":"string","format":"email","pattern":"@[a-z]+\\.(com|org)$","minLength":30})", "\"j", "\"", "o.@",
       "\"[A-Za-z0-9!#$%&'*+/=?^_`{|}~.-]+@[a-z]+\\.(com|org)\"", 32, 4, 0, "\"john.smith.1990@examplemail.com\""},
      {R"({"type":"string","format":"email","pattern":"@example\\.com$","minLength":50})", "\"first", "@\"", ".l",
       "\"[A-Za-z0-9!#$%&'*+/=?^_`{|}~.-]+@example\\.com\"", 52, 4, 0,
       "\"first.last.abcdefghijklmnopqrstuvwxyz.0123@example.com\""},
      {R"({"type":"string","format":"email","pattern":"@example\\.com$","minLength":240})", "\"a", "@\"", ".b",
       "\"[A-Za-z0-9!#$%&'*+/=?^_`{|}~.-]+@example\\.com\"", 242, 2},
      {R"({"type":"string","format":"hostname","minLength":200})", "\"a", "\"", "-.b", "\"[A-Za-z0-9.-]+\"", 202, 2},
  };
  // In a child under a CPU cap; 0 when every check holds, else what failed (also on stderr).
  const auto check = [](const Case& c) {
    auto compiled = compile_constraint(ConstraintKind::JsonSchema, c.schema, std::make_shared<TokenIndex>(byte_env()));
    if (!compiled) return 1;
    {
      auto m = (*compiled)->matcher();
      for (char ch : std::string_view(c.prefix))
        if (!(*m)->consume_token(static_cast<std::uint8_t>(ch))) return 2;
      auto next = (*m)->next_tokens();
      if (!next || next->kind != NextTokens::Kind::Allowed) return 2;
      for (char ch : std::string_view(c.refused))
        if (next->allowed->test(static_cast<std::uint8_t>(ch))) return 3;
      for (char ch : std::string_view(c.allowed))
        if (!next->allowed->test(static_cast<std::uint8_t>(ch))) return 4;
    }
    if (*c.word != '\0') {
      auto m = (*compiled)->matcher();
      for (char ch : std::string_view(c.word))
        if (!(*m)->consume_token(static_cast<std::uint8_t>(ch))) return 10;
      if (!(*m)->consume_token(256)) return 10;
    }
    // Random walks (the end only when nothing else is allowed) always reach a match.
    const std::regex whole(c.whole);
    std::mt19937 rng(3);
    for (int walk = 0; walk < c.walks; ++walk) {
      auto m = (*compiled)->matcher();
      std::string text;
      for (;;) {
        auto next = (*m)->next_tokens();
        if (!next) return 5;
        if (next->kind == NextTokens::Kind::Stop) break;
        std::vector<TokenId> allowed;
        for (TokenId id = 0; id < 256; ++id)
          if (next->allowed->test(id)) allowed.push_back(id);
        if (allowed.empty() && !next->allowed->test(256)) {
          std::cerr << "stuck after " << text << "\n";
          return 6;
        }
        const TokenId pick = allowed.empty() ? 256 : allowed[rng() % allowed.size()];
        if (!(*m)->consume_token(pick)) return 7;
        if (pick == 256) break;
        text += static_cast<char>(pick);
      }
      if (!std::regex_match(text, whole) || text.size() < c.min_size) {
        std::cerr << "not a match: " << text << "\n";
        return 8;
      }
    }
    return dynamic_cast<CompiledLark&>(**compiled).resets() >= c.resets ? 0 : 9;
  };
  for (const auto& c : cases)
    EXPECT_EQ(test_support::run_with_cpu_limit(20, [&] { return check(c); }), 0)
        << c.schema << "\n1: no compile, 2: prefix refused, 3: a dead byte allowed, 4: a live byte refused, "
           "5: mask failed, 6: stuck, 7: an allowed token refused, 8: not a match, 9: no cache reset, 10: the word "
           "refused, -24: CPU cap";
}

// Every text over `alphabet` with a length in [min, max] that all of `references` find a match
// in (ECMAScript search), as compact JSON strings. Prefixes in which `never` finds a match are
// not grown: no member holds one.
std::vector<std::string> brute_force_members(std::string_view alphabet, std::size_t min, std::size_t max,
                                             const std::vector<std::regex>& references, const std::regex& never) {
  std::vector<std::string> out;
  std::string text;
  const auto grow = [&](const auto& self) -> void {
    if (std::regex_search(text, never)) return;
    if (text.size() >= min &&
        std::all_of(references.begin(), references.end(), [&](const std::regex& r) { return std::regex_search(text, r); }))
      out.push_back("\"" + text + "\"");
    if (text.size() == max) return;
    for (char c : alphabet) {
      text.push_back(c);
      self(self);
      text.pop_back();
    }
  };
  grow(grow);
  return out;
}

// A format, a pattern found anywhere (a domain at the end) and a length: the masks lead exactly
// to the texts all of them admit, found by brute force over a few characters, along every one of
// those texts and along random walks. Listed addresses under such limits are each generated.
// The search for a text meeting all the limits used to give up where the format had passed its
// "@" while the pattern still needed one, and take the rest as dead: a dot in the local part,
// or any second character but "@", was refused.
TEST(JsonSchema, StringLimitsTogetherLeadExactlyToTheirTexts) {
  struct Case {
    const char* schema;
    const char* alphabet;
    std::size_t min, max;
    std::vector<const char*> references;  // the cheaper first
    const char* never;
  };
  const char* email = "^[a-z]+(\\.[a-z]+)*@[a-z]+(\\.[a-z]+)*$";
  const char* hostname = "^[a-z]([a-z-]*[a-z])?(\\.[a-z]([a-z-]*[a-z])?)*$";
  const char* not_email = "@.*@|^\\.|\\.\\.|\\.@|@\\.";
  const Case cases[] = {
      {R"({"type":"string","format":"email","pattern":"@a\\.aa$","minLength":10,"maxLength":11})", "a.@", 10, 11,
       {"@a\\.aa$", email}, not_email},
      {R"({"type":"string","format":"email","pattern":"@a+\\.(aa|aaa)$","minLength":10,"maxLength":11})", "a.@", 10,
       11, {"@a+\\.(aa|aaa)$", email}, not_email},
      {R"({"type":"string","format":"email","pattern":"@a\\.a$","maxLength":9})", "a.@", 0, 9, {"@a\\.a$", email},
       not_email},
      {R"({"type":"string","format":"hostname","pattern":"a\\.aa$","minLength":10,"maxLength":11})", "a.-", 10, 11,
       {"a\\.aa$", hostname}, "^[.-]|\\.\\.|-\\.|\\.-"},
      {R"({"type":"string","allOf":[{"format":"email"},{"minLength":9}],"pattern":"^a","maxLength":10})", "a.@", 9,
       10, {"^a", email}, not_email},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    // Tokens of the alphabet alone: each character, the quote, each pair and a character with
    // the closing quote; then the end of sequence.
    std::vector<std::string> texts{"\""};
    for (char x : std::string_view(c.alphabet)) {
      texts.emplace_back(1, x);
      texts.push_back(std::string(1, x) + "\"");
      for (char y : std::string_view(c.alphabet)) texts.push_back(std::string{x, y});
    }
    texts.emplace_back();
    const auto env = std::make_shared<const TokenEnv>(TokenEnv::from_texts(texts, static_cast<TokenId>(texts.size() - 1)));
    std::vector<std::regex> references;
    for (const char* r : c.references) references.emplace_back(r);
    const auto members = brute_force_members(c.alphabet, c.min, c.max, references, std::regex(c.never));
    ASSERT_FALSE(members.empty());
    const Words words(members);
    auto compiled = compile_constraint(ConstraintKind::JsonSchema, c.schema, std::make_shared<TokenIndex>(env));
    ASSERT_TRUE(compiled) << compiled.error().message();
    for (const auto& member : members) {
      auto m = (*compiled)->matcher();
      follow_checked(**m, *env, words, member);
      if (::testing::Test::HasFailure()) return;
    }
    std::mt19937 rng(7);
    for (int walk = 0; walk < 20; ++walk) {
      auto m = (*compiled)->matcher();
      walk_checked(**m, *env, words, rng);
    }
  }

  // Listed addresses under such limits: each one that meets them is generated.
  const std::tuple<const char*, std::vector<std::string>> listed[] = {
      {R"({"type":"string","format":"email","pattern":"@x\\.io$","minLength":10,"enum":["a.bcdefgh@x.io","x@x.io"]})",
       {"\"a.bcdefgh@x.io\""}},
      {R"({"type":"string","format":"email","pattern":"@gmail\\.com$","minLength":20,
           "enum":["john.smith.1990@gmail.com","janedoe1990abc@gmail.com","a@gmail.com"]})",
       {"\"john.smith.1990@gmail.com\"", "\"janedoe1990abc@gmail.com\""}},
      {R"({"type":"string","format":"email","pattern":"@example\\.com$","minLength":60,
           "enum":["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa@example.com","first.last.x@example.com"]})",
       {"\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa@example.com\""}},
  };
  for (const auto& [schema, members] : listed) {
    SCOPED_TRACE(schema);
    auto compiled = compile_constraint(ConstraintKind::JsonSchema, schema, std::make_shared<TokenIndex>(byte_env()));
    ASSERT_TRUE(compiled) << compiled.error().message();
    const Words words(members);
    for (const auto& member : members) {
      auto m = (*compiled)->matcher();
      follow_checked(**m, *byte_env(), words, member);
    }
  }
}

// Whether a string's limits can still be met after a byte is decided by a search; one too
// long to finish ends the request with an error rather than guessing. Two suffix patterns at
// odds, met only by "c": after "a" no value remains, which takes some 2^17 tuples to show with
// 15 symbols, and twice as many per symbol more.
TEST(JsonSchema, StringLimitsAreDecidedOrTheRequestEndsNeverGuessed) {
  const auto schema = [](int n) {
    return fmt::format(R"({{"type":"string","allOf":[{{"pattern":"^([ab]*a[ab]{{{0}}}|c)$"}},)"
                       R"({{"pattern":"^([ab]*b[ab]{{{0}}}|c)$"}}]}})", n);
  };
  const auto env = byte_env();
  for (const int n : {14, 15}) {
    SCOPED_TRACE(schema(n));
    auto compiled = compile_constraint(ConstraintKind::JsonSchema, schema(n), std::make_shared<TokenIndex>(env));
    ASSERT_TRUE(compiled) << compiled.error().message();
    auto m = (*compiled)->matcher();
    ASSERT_TRUE((*m)->consume_token('"'));
    const auto next = (*m)->next_tokens();
    if (n == 14) {
      ASSERT_TRUE(next) << next.error().message();
      ASSERT_EQ(next->kind, NextTokens::Kind::Allowed);
      EXPECT_TRUE(next->allowed->test('c'));
      EXPECT_FALSE(next->allowed->test('a'));
      EXPECT_FALSE(next->allowed->test('b'));
      ASSERT_TRUE((*m)->consume_token('c'));
      ASSERT_TRUE((*m)->consume_token('"'));
      EXPECT_TRUE((*m)->consume_token(256));
    } else {
      ASSERT_FALSE(next) << "a mask was given without knowing whether a value follows \"a";
      EXPECT_EQ(next.error().kind(), GrammarErrorKind::TooComplex);
      EXPECT_NE(next.error().message().find("too complex to check"), std::string::npos) << next.error().message();
      // The error stays with the request; a new one meets the same answer, not a cached guess.
      EXPECT_FALSE((*m)->next_tokens());
      auto again = (*compiled)->matcher();
      ASSERT_TRUE((*again)->consume_token('"'));
      EXPECT_FALSE((*again)->next_tokens());
    }
  }
}

TEST(JsonSchema, BuiltThroughMakeMatcherStopsWhenTheValueIsWhole) {
  auto m = make_matcher(ConstraintKind::JsonSchema, R"({"enum":["yes","no"]})", byte_env());
  ASSERT_TRUE(m) << m.error().message();
  auto first = (*m)->next_tokens();
  ASSERT_TRUE(first && first->kind == NextTokens::Kind::Allowed);
  EXPECT_EQ(first->allowed->count(), 1u);
  EXPECT_TRUE(first->allowed->test('"'));
  for (char c : std::string_view("\"yes\"")) ASSERT_TRUE((*m)->consume_token(static_cast<std::uint8_t>(c)));
  auto end = (*m)->next_tokens();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, NextTokens::Kind::Stop);
  auto bad = make_matcher(ConstraintKind::JsonSchema, R"({"not":{}})", byte_env());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"(JSON schema: the keyword "not" (at the root) is not supported)");
}

TEST(JsonSchema, MasksEqualTokenByTokenCheckUnderRealVocabularies) {
  // Strings bounded in length, free, patterned and escaped; keys declared and additional.
  const char* schema = R"({"type":"object","properties":{
      "short":{"type":"string","maxLength":5},
      "free":{"type":"string"},
      "code":{"type":"string","pattern":"^[A-Z]{2}-[0-9]+$"},
      "list":{"type":"array","items":{"type":"string","minLength":2,"maxLength":30},"maxItems":3},
      "n":{"type":"number","minimum":-2.5}},
    "additionalProperties":{"type":"integer"}})";
  const char* texts[] = {
      R"({"short":"ab\"c","free":"Hello, world! \u001f\\ \"quoted\" and more text here","code":"XY-123",)"
      R"("list":["tw","a somewhat longer string item","\n\t"],"n":-2.25,"extra":12,"zz":-3})",
      "{\"short\":\"\xC3\xA9\xC3\xA9\xC3\xA9\",\"free\":\"\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80 tokens\",\"list\":[]}",
  };
  auto grammar = compile_json_schema(std::string_view(schema));
  ASSERT_TRUE(grammar) << grammar.error().message();
  // A byte-level vocabulary: llama2's encoder would start the text with a space.
  for (const auto& [name, eos] : {std::pair<const char*, TokenId>{"qwen3", 151645}}) {
    const auto& tok = testing::real_tokenizer(name);
    const auto env = std::make_shared<TokenEnv>(TokenEnv::from_tokenizer(tok, tok.vocab_size(), eos));
    for (const char* text : texts) {
      auto ids = tok.encode(text, false);
      ASSERT_TRUE(ids);
      auto m = LarkMatcher::create(*grammar, env);
      ASSERT_TRUE(m) << m.error().message();
      for (std::size_t k = 0; k <= ids->size(); ++k) {
        const TokenId next = k < ids->size() ? (*ids)[k] : eos;
        auto answer = (*m)->next_tokens();
        ASSERT_TRUE(answer) << answer.error().message();
        if (answer->kind == NextTokens::Kind::Stop) {
          EXPECT_EQ(next, eos);
          break;
        }
        std::size_t differ = 0;
        for (TokenId id = 0; id < env->vocab_size(); ++id)
          if (answer->allowed->test(id) != (*m)->allows(id) && differ++ < 3)
            ADD_FAILURE() << name << " step " << k << " token " << id << " ("
                          << env->bytes(id) << ") mask " << answer->allowed->test(id);
        ASSERT_EQ(differ, 0u) << text;
        ASSERT_TRUE(answer->allowed->test(next)) << name << " step " << k << " in " << text;
        ASSERT_TRUE((*m)->consume_token(next));
      }
    }
  }
}

}  // namespace
}  // namespace corvane::grammar
