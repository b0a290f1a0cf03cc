// Per-token cost of constrained decoding over a real 151k vocabulary (Qwen3's tokenizer): the
// constraint processor's mask on one vocabulary-sized row, for JSON mode, for regular
// expressions, for the JSON grammar written in Lark and for a nested JSON schema, along
// generations whose tokens are picked from the allowed ones. Also the time to compile a JSON
// schema of 50 properties and to build its lexer and parser over a shared token index, and to
// compile and mask under schemas whose automata are large: a 10,000-value enum, 16 properties
// each an enum of 250 two-word values, an e-mail pattern with a maxLength of 200, and strings
// whose limits meet (an e-mail format with a domain pattern and a minLength of 20, a hostname
// with a minLength of 200). Last, Lark grammars whose terminals match along the way (CSV, prose,
// a key = value config, JSON, sums with comments, bounded or not): their compile plus every mask
// of one walk through a realistic text, with the most heap and resident memory the walk added;
// the masks along sums with bounded comments over vocabularies of a few hundred to a few thousand
// tokens (single bytes and byte pairs, qwen3's first ids, numbers); and, over a vocabulary of the
// 256 single bytes, the masks along a long run and a long string whose lexemes hold a fallback at
// every byte.
//
//   corvane-grammar-bench [--tokens N] [--tokenizer PATH] [--only TEXT] [--rounds N]
//                         [--shared | --fresh]
//
// Each step takes a fresh row (untimed copy) and times `ConstraintProcessor::apply` on it: the
// catch-up with the committed token, the mask (computed or taken from the per-state cache)
// and the masking of the row. Each constraint runs twice: with its processor built afresh for
// every generation, and with processors from one `ConstraintCache` (what an engine keeps). Picks favour structural tokens so the generations move through
// many scanner states rather than staying inside one string.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "common/allocation_count.h"
#include "engine/constraint/constraint.h"
#include "grammar/json_schema.h"
#include "grammar/lark_matcher.h"
#include "grammar/matcher.h"
#include "tokenizer/tokenizer.h"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Stats {
  std::vector<double> samples;
  void print(const char* what) {
    std::sort(samples.begin(), samples.end());
    double sum = 0;
    for (double s : samples) sum += s;
    const auto at = [&](double q) {
      return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
    };
    fmt::print("{:<28} tokens {:>6}  mean {:>8.1f} us  p50 {:>8.1f} us  p99 {:>8.1f} us  max {:>9.1f} us\n",
               what, samples.size(), sum / samples.size(), at(0.5), at(0.99), samples.back());
  }
};

std::string only;  // --only: the constraints whose label holds this text

void run(const char* what, const tokenizer::Tokenizer& tok, const engine::ConstraintSpec& spec,
         std::uint32_t eos, std::size_t tokens, std::vector<float>& bias, bool shared) {
  if (std::string_view(what).find(only) == std::string_view::npos) return;
  if (bias.empty()) {
    bias.assign(tok.vocab_size(), 0.0f);
    for (std::uint32_t id = 0; id < bias.size(); ++id) {
      auto text = tok.decode(std::span<const std::uint32_t>(&id, 1), true);
      if (text && text->find_first_of("{}[]\",:0123456789.!? ") != std::string::npos) bias[id] = 0.5f;
    }
    bias[eos] = 0.9f;
  }
  engine::GenerateOptions options;
  options.constraint = spec;
  options.eos_token_id = eos;
  // Shared: one cache across the generations, as an engine keeps; else a fresh build per
  // generation (no token index, compiled constraint or mask carried over).
  engine::ConstraintCache cache;
  double build_ms = 0;
  const auto build = [&] {
    const auto build_start = Clock::now();
    auto made = shared ? cache.make(options, tok) : engine::make_constraint_processor(options, tok);
    if (!made) {
      fmt::print(stderr, "{}: {}\n", what, made.error().message());
      std::exit(1);
    }
    build_ms = micros(Clock::now() - build_start) / 1000;
    return std::move(*made);
  };
  auto processor_owner = build();
  fmt::print("{:<28} processor built in {:.0f} ms\n", what, build_ms);

  std::mt19937 gen(42);
  std::uniform_real_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> fresh(tok.vocab_size()), row;
  Stats stats;
  engine::ProcessorContext context;
  int documents = 0;
  while (stats.samples.size() < tokens) {
    for (std::size_t i = 0; i < fresh.size(); ++i) fresh[i] = noise(gen) + bias[i];
    row = fresh;
    const auto start = Clock::now();
    processor_owner->apply(row, context);
    stats.samples.push_back(micros(Clock::now() - start));
    if (processor_owner->failure()) {
      fmt::print(stderr, "{}: {}\n", what, processor_owner->failure()->message());
      std::exit(1);
    }
    const auto pick = static_cast<std::uint32_t>(std::max_element(row.begin(), row.end()) - row.begin());
    if (pick == eos || context.generated.size() > 400) {
      context = {};
      processor_owner = build();
      ++documents;
      continue;
    }
    context.generated.push_back(pick);
    auto piece = tok.decode(std::span<const std::uint32_t>(&pick, 1), true);
    context.text += piece ? *piece : std::string();
  }
  stats.print(what);
  fmt::print("{:<28} generations ended {}, last processor built in {:.1f} ms\n", what, documents, build_ms);
  if (shared) fmt::print("{:<28} cache estimate {:.1f} MB\n", what, static_cast<double>(cache.memory_bytes()) / (1 << 20));
}

// Lark's own JSON example grammar.
constexpr const char* kLarkJson = R"G(
?start: value
?value: object | array | string | SIGNED_NUMBER | "true" | "false" | "null"
array  : "[" [value ("," value)*] "]"
object : "{" [pair ("," pair)*] "}"
pair   : string ":" value
string : ESCAPED_STRING
%import common.ESCAPED_STRING
%import common.SIGNED_NUMBER
%import common.WS
%ignore WS
)G";

// Nested objects, an array of objects, enums, bounds, formats and a recursive reference.
constexpr const char* kNestedSchema = R"S({
  "type": "object",
  "properties": {
    "id": {"type": "string", "format": "uuid"},
    "customer": {"type": "object", "properties": {
      "name": {"type": "string", "maxLength": 24},
      "tier": {"enum": ["free", "pro", "enterprise"]},
      "address": {"type": "object", "properties": {
        "street": {"type": "string", "maxLength": 32},
        "city": {"type": "string", "maxLength": 16},
        "zip": {"type": "string", "pattern": "^[0-9]{5}$"}},
        "required": ["city"], "additionalProperties": false}},
      "required": ["name", "tier"], "additionalProperties": false},
    "items": {"type": "array", "minItems": 1, "maxItems": 8, "items": {"type": "object", "properties": {
      "sku": {"type": "string", "pattern": "^[A-Z]{3}-[0-9]{4}$"},
      "qty": {"type": "integer", "minimum": 1, "maximum": 999},
      "price": {"type": "number", "minimum": 0, "multipleOf": 0.01},
      "tags": {"type": "array", "items": {"type": "string", "maxLength": 12}, "maxItems": 4}},
      "required": ["sku", "qty"], "additionalProperties": false}},
    "notes": {"$ref": "#/$defs/note"},
    "paid": {"type": "boolean"}},
  "required": ["id", "customer", "items"],
  "additionalProperties": false,
  "$defs": {"note": {"type": "object", "properties": {
    "text": {"type": "string", "maxLength": 40},
    "replies": {"type": "array", "maxItems": 3, "items": {"$ref": "#/$defs/note"}}},
    "required": ["text"], "additionalProperties": false}}
})S";

std::string fifty_properties() {
  const char* kinds[] = {R"({"type":"string","maxLength":32})", R"({"type":"integer","minimum":0})",
                         R"({"type":"number"})", R"({"type":"boolean"})", R"({"enum":["a","b","c"]})",
                         R"({"type":"string","format":"date"})"};
  std::string properties, required;
  for (int i = 0; i < 50; ++i) {
    properties += fmt::format("{}\"field_{}\":{}", i ? "," : "", i, kinds[i % 6]);
    if (i % 2 == 0) required += fmt::format("{}\"field_{}\"", i ? "," : "", i);
  }
  return fmt::format(R"({{"type":"object","properties":{{{}}},"required":[{}],"additionalProperties":false}})",
                     properties, required);
}

void schema_compile_time(const tokenizer::Tokenizer& tok, std::uint32_t eos) {
  const std::string schema = fifty_properties();
  // One token index, as an engine's constraint cache shares it; its tries are built up front.
  const auto index = std::make_shared<grammar::TokenIndex>(std::make_shared<const grammar::TokenEnv>(
      grammar::TokenEnv::from_tokenizer(tok, tok.vocab_size(), eos)));
  index->plain_by_length();
  index->other_trie();
  index->plain_tokens();
  Stats compile, matcher;
  for (int i = 0; i < 20; ++i) {
    const auto start = Clock::now();
    auto g = grammar::compile_json_schema(std::string_view(schema));
    compile.samples.push_back(micros(Clock::now() - start));
    if (!g) {
      fmt::print(stderr, "{}\n", g.error().message());
      std::exit(1);
    }
    const auto made = Clock::now();
    auto m = grammar::CompiledLark::create(std::move(*g), index, "JSON schema",
                                           grammar::CompiledLark::Liveness::LookAhead);
    matcher.samples.push_back(micros(Clock::now() - made));
    if (!m) std::exit(1);
  }
  compile.print("50-property schema compile");
  matcher.print("  then its lexer and parser");
}

// A token index over `tok` whose tries are built up front, so that a line counts only its own work.
std::shared_ptr<grammar::TokenIndex> built_index(const tokenizer::Tokenizer& tok, std::uint32_t eos) {
  auto index = std::make_shared<grammar::TokenIndex>(std::make_shared<const grammar::TokenEnv>(
      grammar::TokenEnv::from_tokenizer(tok, tok.vocab_size(), eos)));
  index->plain_by_length();
  index->other_trie();
  index->plain_tokens();
  index->trie();
  return index;
}

// The compile time of `schema` over a shared token index, then the masks of generations under
// it, their tokens picked at random among the allowed ones (the first mask of a compile apart,
// as it also builds the automata's first states). A failed mask, or one allowing nothing, ends
// its generation and is reported; a refused schema ends the line.
void compile_and_masks(const char* what, const std::string& schema, const tokenizer::Tokenizer& tok,
                       std::uint32_t eos, int steps) {
  if (std::string_view(what).find(only) == std::string_view::npos) return;
  const auto index = built_index(tok, eos);
  Stats compile, first, masks;
  std::mt19937 rng(3);
  for (int round = 0; round < 5; ++round) {
    const auto start = Clock::now();
    auto compiled = grammar::compile_constraint(grammar::ConstraintKind::JsonSchema, schema, index);
    compile.samples.push_back(micros(Clock::now() - start));
    if (!compiled) {
      fmt::print(stderr, "{}: {}\n", what, compiled.error().message());
      return;
    }
    for (int generation = 0; generation < 4; ++generation) {
      auto m = (*compiled)->matcher();
      for (int step = 0; step < steps; ++step) {
        const auto at = Clock::now();
        auto next = (*m)->next_tokens();
        (step == 0 && generation == 0 ? first : masks).samples.push_back(micros(Clock::now() - at));
        if (!next) {
          fmt::print(stderr, "{}: generation ended by a failed mask: {}\n", what, next.error().message());
          break;
        }
        if (next->kind == grammar::NextTokens::Kind::Stop) break;
        std::vector<std::uint32_t> allowed;
        for (std::uint32_t id = 0; id < next->allowed->size(); ++id)
          if (next->allowed->test(id)) allowed.push_back(id);
        if (allowed.empty()) {
          fmt::print(stderr, "{}: generation ended by a mask allowing nothing\n", what);
          break;
        }
        const auto pick = allowed[rng() % allowed.size()];
        if (!(*m)->consume_token(pick) || pick == eos) break;
      }
    }
  }
  compile.print(fmt::format("{} compile", what).c_str());
  first.print("  its first mask");
  masks.print("  then its masks");
}

// One property, an enum of 10,000 names.
std::string ten_thousand_names() {
  std::string values;
  for (int i = 0; i < 10000; ++i) values += fmt::format("{}\"item_{:05}_{}\"", i ? "," : "", i, "abcdefgh"[i % 8]);
  return fmt::format(R"({{"type":"object","properties":{{"name":{{"enum":[{}]}}}},"required":["name"],"additionalProperties":false}})", values);
}

// 16 required properties, each an enum of 250 two-word values (88 KB): many large terminals.
std::string sixteen_enums() {
  const char* first[] = {"red", "green", "blue", "amber", "violet", "silver", "golden", "coral", "ivory", "olive"};
  const char* second[] = {"river", "stone", "falcon", "meadow", "harbor", "lantern", "orchard", "summit", "canyon",
                          "prairie", "glacier", "thicket", "estuary", "quarry", "tundra", "lagoon", "delta",
                          "plateau", "ravine", "savanna", "fjord", "marsh", "dune", "grove", "basin"};
  std::string properties, required;
  for (int p = 0; p < 16; ++p) {
    std::string values;
    for (int v = 0; v < 250; ++v)
      values += fmt::format("{}\"{} {} {}{}\"", v ? "," : "", first[v % 10], second[v / 10], p, v);
    properties += fmt::format("{}\"field_{}\":{{\"enum\":[{}]}}", p ? "," : "", p, values);
    required += fmt::format("{}\"field_{}\"", p ? "," : "", p);
  }
  return fmt::format(R"({{"type":"object","properties":{{{}}},"required":[{}],"additionalProperties":false}})",
                     properties, required);
}

constexpr const char* kEmailSchema =
    R"({"type":"string","pattern":"^[A-Za-z0-9._%+-]{1,64}@[A-Za-z0-9.-]{1,253}\\.[A-Za-z]{2,63}$","maxLength":200})";
constexpr const char* kEmailDomainSchema =
    R"({"type":"string","format":"email","pattern":"@example\\.com$","minLength":20})";
constexpr const char* kLongHostnameSchema = R"({"type":"string","format":"hostname","minLength":200})";

// Lark grammars whose terminals match along the way (a lexeme that reads on past a match may die
// and fall back to it), each with a text of its language to walk through.
constexpr const char* kLarkCsv = R"G(
start: (row _NL)+
row: field ("," field)*
?field: PLAIN | QUOTED
PLAIN: /[^",\n]+/
QUOTED: /"([^"]|"")*"/
_NL: "\n"
)G";

constexpr const char* kCsvText =
    "id,name,city,joined,plan,notes,balance\n"
    "1,Alice Martin,Lyon,2021-03-04,pro,\"Prefers \"\"early\"\" delivery, weekdays only\",120.50\n"
    "2,Bruno Costa,Porto,2019-11-23,free,none,0.00\n"
    "3,Chen Wei,Shanghai,2022-07-01,enterprise,\"Invoices to the Hong Kong office, not Shanghai\",98310.75\n"
    "4,Dana Okafor,Lagos,2020-01-15,pro,\"Asked about \"\"team\"\" seats\",340.00\n"
    "5,Erik Johansson,Malmo,2023-05-30,free,trial extended twice,0.00\n"
    "6,Fatima Zahra,Casablanca,2018-09-09,pro,\"Pays yearly, by transfer\",1200.00\n"
    "7,Grace Lee,Seattle,2021-12-12,enterprise,SSO via Okta,45500.20\n"
    "8,Hugo Bernard,Brussels,2022-02-28,pro,\"Call before 10:00, never on Friday\",89.99\n"
    "9,Ines Garcia,Valencia,2020-06-18,free,newsletter only,0.00\n"
    "10,Jonas Weber,Hamburg,2019-04-07,pro,\"Moved from \"\"free\"\" in April\",640.10\n";

// Sentences of words with commas, the spaces between them ignored.
constexpr const char* kLarkProse = R"G(
start: sentence+
sentence: clause ("," clause)* END
clause: WORD+
END: "." | "!" | "?"
%import common.WORD
%import common.WS
%ignore WS
)G";

constexpr const char* kProseText =
    "The river was low that summer, and the boats stayed in the harbor for weeks. "
    "Nobody in the village remembered a drought like it, not even the oldest fishermen who sat "
    "by the church every morning. Children walked across the stones where the water had been, "
    "looking for coins and lost hooks! What would happen to the mill if the rains never came? "
    "The miller said nothing, but he started to sell his grain in the town across the valley, "
    "and his sons carried the sacks on their backs because the road was too steep for the cart. "
    "In September the clouds finally gathered over the hills, dark and heavy, and the first drops "
    "fell on the dusty square while everyone watched from their doorways.\n";

// An INI-like configuration: sections, keys with values, comments that end a line.
constexpr const char* kLarkConfig = R"G(
start: _NL* (section | pair)*
section: "[" NAME "]" _NL+
pair: NAME "=" value _NL+
?value: ESCAPED_STRING | SIGNED_NUMBER | "true" | "false" | NAME
NAME: /[A-Za-z_][A-Za-z0-9_.]*/
_NL: /(#[^\n]*)?\n/
%import common.ESCAPED_STRING
%import common.SIGNED_NUMBER
%import common.WS_INLINE
%ignore WS_INLINE
)G";

constexpr const char* kConfigText =
    "# service configuration\n"
    "[server]\n"
    "host = \"0.0.0.0\"\n"
    "port = 8080\n"
    "workers = 4\n"
    "keep_alive = true\n"
    "timeout_seconds = 30.5\n"
    "\n"
    "[database]\n"
    "url = \"postgres://app@db.internal:5432/orders\"\n"
    "pool_size = 16\n"
    "statement_cache = false\n"
    "retry_backoff = -1\n"
    "# reads go to the replica when it lags less than this\n"
    "replica.max_lag_ms = 250\n"
    "\n"
    "[logging]\n"
    "level = info\n"
    "format = json\n"
    "file = \"/var/log/app/server.log\"\n"
    "rotate_megabytes = 64\n";

// Sums with unary minus and `comments` (their terminals and %ignore lines), ignored spaces.
std::string sums_grammar(std::string_view comments) {
  return std::string(R"G(
start: sum+
?sum: product | sum "+" product | sum "-" product
?product: atom | product "*" atom
?atom: NUMBER | "-" atom | "(" sum ")"
NUMBER: /[0-9]+/
)G") + std::string(comments) + "%ignore \" \"\n";
}
// Comments to the end of a line. A comment's first dash is a minus on its own: along the comment
// the lexeme holds a fallback to it.
const std::string kLarkArithmetic = sums_grammar("COMMENT: /--[^\\n]*\\n/\n%ignore COMMENT\n");
// Comments bounded in length, along which each byte takes a lexer state of its own, and two
// kinds of comment.
const std::string kLarkArithmeticShortBound = sums_grammar("COMMENT: /--[^\\n]{0,80}\\n/\n%ignore COMMENT\n");
const std::string kLarkArithmeticBounded = sums_grammar("COMMENT: /--[^\\n]{0,250}\\n/\n%ignore COMMENT\n");
const std::string kLarkArithmeticLongBound = sums_grammar("COMMENT: /--[^\\n]{0,1000}\\n/\n%ignore COMMENT\n");
const std::string kLarkArithmeticTwoComments =
    sums_grammar("COMMENT: /--[^\\n]*\\n/\nTALLY: /--[0-9 -]{0,300}!/\n%ignore COMMENT\n%ignore TALLY\n");

// About `bytes` bytes of lines of sums whose comments hold sums of varied length (up to about nine
// tenths of `longest`, never more), most of them of digits, spaces and minuses alone.
std::string sums_with_sums_in_comments(std::size_t bytes, std::size_t longest = 250) {
  const auto sums = static_cast<int>(13 * longest / 250);
  std::string text;
  for (int i = 0; text.size() < bytes; ++i) {
    std::string comment;
    for (int k = 0; k < 1 + (i * 7) % sums; ++k) {
      const std::string sum =
          fmt::format(fmt::runtime(i % 3 == 0 ? " ({} - {}) * {}" : " {} - -{} - {}"), i + k, k, i % 50);
      if (comment.size() + sum.size() > longest) break;
      comment += sum;
    }
    text += fmt::format("{} - -{} * ({} - {}) --{}\n", i, i + 1, i + 2, i % 9, comment);
  }
  return text;
}

// About 1,500 bytes of one commented line again and again, and of lines that vary in numbers
// and in shape (so that their comments start in different parser states).
std::string repeated_arithmetic() {
  std::string text;
  while (text.size() + 18 <= 1500) text += "1 - -2 - - 3 -- c\n";
  return text;
}

std::string varied_arithmetic() {
  constexpr const char* kShapes[] = {"{} - -{} - - {} -- note {}\n", "({} - {}) * -{} -- note {}\n",
                                     "-{} * ({} - -{}) -- {} left\n", "{} - ({} + -{}) -- was {}\n"};
  std::string text;
  for (int i = 0; i < 60; ++i) text += fmt::format(fmt::runtime(kShapes[i % 4]), i, i + 1, i + 2, i);
  return text;
}

constexpr const char* kJsonText = R"J({
  "id": "ord-20931",
  "created": "2024-05-17T09:41:22Z",
  "customer": {"name": "Alice Martin", "email": "alice.martin@example.com", "tier": "pro",
               "address": {"street": "12 rue de la Republique", "city": "Lyon", "zip": "69002"}},
  "items": [
    {"sku": "KBD-1042", "title": "Mechanical keyboard, brown switches", "qty": 1, "price": 89.9},
    {"sku": "MSE-0007", "title": "Wireless mouse", "qty": 2, "price": 24.5, "tags": ["sale", "gift"]},
    {"sku": "CBL-3310", "title": "USB-C cable \"braided\", 2 m", "qty": 3, "price": 7.25}
  ],
  "shipping": {"method": "express", "cost": 12.0, "eta_days": 2, "tracking": null},
  "paid": true,
  "discount": -5.5e0,
  "notes": []
})J";

// Walks `m` through `ids` with a mask before each token and the end's mask last; the number of
// masks, or 0 where the text leaves the grammar. Kept out of line so that callgrind can count
// the masks alone (--toggle-collect=*lark_masks*).
[[gnu::noinline]] int lark_masks(const char* what, grammar::Matcher& m, const std::vector<std::uint32_t>& ids,
                                 std::uint32_t eos) {
  int masks = 0;
  for (std::size_t i = 0; i <= ids.size(); ++i) {
    auto next = m.next_tokens();
    ++masks;
    if (!next) {
      fmt::print(stderr, "{}: mask {} failed: {}\n", what, i, next.error().message());
      return 0;
    }
    const auto id = i < ids.size() ? ids[i] : eos;
    const bool allowed = next->kind == grammar::NextTokens::Kind::Stop ? id == eos : next->allowed->test(id);
    if (!allowed) {
      fmt::print(stderr, "{}: the mask before token {} of {} refuses it\n", what, i, ids.size());
      return 0;
    }
    if (i < ids.size() && !m.consume_token(id)) {
      fmt::print(stderr, "{}: token {} of {} is refused\n", what, i, ids.size());
      return 0;
    }
  }
  return masks;
}

// A matcher of the Lark grammar compiled over `index`, or null after printing why there is none.
std::unique_ptr<grammar::Matcher> lark_matcher(const char* what, const char* grammar,
                                               const std::shared_ptr<grammar::TokenIndex>& index) {
  auto compiled = grammar::compile_constraint(grammar::ConstraintKind::Lark, grammar, index);
  if (!compiled) {
    fmt::print(stderr, "{}: {}\n", what, compiled.error().message());
    return nullptr;
  }
  auto m = (*compiled)->matcher();
  if (!m) {
    fmt::print(stderr, "{}: {}\n", what, m.error().message());
    return nullptr;
  }
  return std::move(*m);
}

// Compiles `grammar` and walks through `ids` as lark_masks does. Kept out of line so that
// callgrind can count it alone (--toggle-collect=*lark_compile_and_walk*).
[[gnu::noinline]] int lark_compile_and_walk(const char* what, const char* grammar,
                                           const std::vector<std::uint32_t>& ids,
                                           const std::shared_ptr<grammar::TokenIndex>& index,
                                           std::uint32_t eos) {
  const auto m = lark_matcher(what, grammar, index);
  return m ? lark_masks(what, *m, ids, eos) : 0;
}

// A field of /proc/self/status in kB: VmRSS (resident now) or VmHWM (the most resident since
// reset_peak_rss).
std::size_t status_kb(const char* field) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  std::size_t kb = 0;
  const std::size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::strncmp(line, field, n) == 0) kb = std::strtoull(line + n, nullptr, 10);
  std::fclose(f);
  return kb;
}
void reset_peak_rss() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// A Lark line: compile plus every mask of one walk through `text`, each round a fresh compile
// over one token index whose tries are built up front, with the most heap a round held at once
// and the most resident memory the rounds added (both beyond what the process held before).
void lark_walk(const char* what, const char* grammar, std::string_view text, const tokenizer::Tokenizer& tok,
               std::uint32_t eos, int rounds) {
  if (std::string_view(what).find(only) == std::string_view::npos) return;
  const auto ids = tok.encode(text, false);
  if (!ids) {
    fmt::print(stderr, "{}: {}\n", what, ids.error().to_string());
    std::exit(1);
  }
  const auto index = built_index(tok, eos);
  Stats walks;
  int masks = 0;
  reset_peak_rss();
  const std::size_t rss = status_kb("VmRSS:");
  std::uint64_t heap = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    heap = std::max(heap, test_support::peak_allocated_bytes(
                              [&] { masks = lark_compile_and_walk(what, grammar, *ids, index, eos); }));
    walks.samples.push_back(micros(Clock::now() - start));
    if (masks == 0) return;
  }
  const std::size_t peak_rss = status_kb("VmHWM:");
  fmt::print("{:<28} {} bytes, {} masks, peak heap {:.1f} MB, peak RSS +{:.1f} MB\n", what, text.size(), masks,
             static_cast<double>(heap) / 1e6, static_cast<double>(peak_rss > rss ? peak_rss - rss : 0) / 1e3);
  walks.print("  compile and masks");
}

// A vocabulary of one token per text and the end of sequence, after them.
std::shared_ptr<grammar::TokenIndex> text_index(std::vector<std::string> texts) {
  texts.emplace_back();
  const auto eos = static_cast<grammar::TokenId>(texts.size() - 1);
  return std::make_shared<grammar::TokenIndex>(
      std::make_shared<const grammar::TokenEnv>(grammar::TokenEnv::from_texts(texts, eos)));
}

// The 256 single bytes.
std::vector<std::string> byte_texts() {
  std::vector<std::string> texts;
  for (int b = 0; b < 256; ++b) texts.emplace_back(1, static_cast<char>(b));
  return texts;
}

// A Lark line over a vocabulary of `texts`, into which `text` is cut longest token first: each
// round a fresh compile (not timed), then the masks of one walk through `text`, with the most
// heap a round's masks held at once.
void lark_mask_walk(const char* what, const char* grammar, std::string_view text, const std::vector<std::string>& texts,
                    int rounds) {
  if (std::string_view(what).find(only) == std::string_view::npos) return;
  std::unordered_map<std::string_view, std::uint32_t> id_of;
  std::size_t longest = 0;
  for (std::size_t id = 0; id < texts.size(); ++id) {
    id_of.emplace(texts[id], static_cast<std::uint32_t>(id));
    longest = std::max(longest, texts[id].size());
  }
  std::vector<std::uint32_t> ids;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t n = std::min(longest, text.size() - at);
    while (n > 0 && !id_of.contains(text.substr(at, n))) --n;
    if (n == 0) {
      fmt::print(stderr, "{}: no token for byte {} of the text\n", what, at);
      return;
    }
    ids.push_back(id_of.at(text.substr(at, n)));
    at += n;
  }
  const auto index = text_index(texts);
  const auto eos = static_cast<std::uint32_t>(texts.size());
  Stats walks;
  int masks = 0;
  std::uint64_t heap = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto m = lark_matcher(what, grammar, index);
    if (!m) return;
    const auto start = Clock::now();
    heap = std::max(heap, test_support::peak_allocated_bytes([&] { masks = lark_masks(what, *m, ids, eos); }));
    walks.samples.push_back(micros(Clock::now() - start));
    if (masks == 0) return;
  }
  fmt::print("{:<28} {} tokens, {} bytes, {} masks, peak heap {:.2f} MB\n", what, texts.size(), text.size(), masks,
             static_cast<double>(heap) / 1e6);
  walks.print("  masks");
}

// The single bytes and every two-byte string of the characters `text` holds.
std::vector<std::string> byte_pair_texts(std::string_view text) {
  std::vector<std::string> texts = byte_texts();
  std::string chars;
  for (const char c : text)
    if (chars.find(c) == std::string::npos) chars += c;
  std::sort(chars.begin(), chars.end());
  for (const char a : chars)
    for (const char b : chars) texts.push_back({a, b});
  return texts;
}

// The texts of `tok`'s ids below `count`, and the single bytes they lack.
std::vector<std::string> first_ids_texts(const tokenizer::Tokenizer& tok, std::size_t count) {
  const auto env = grammar::TokenEnv::from_tokenizer(tok, count, std::nullopt);
  std::vector<std::string> texts;
  std::vector<bool> single(256);
  for (grammar::TokenId id = 0; id < count; ++id) {
    texts.emplace_back(env.bytes(id));
    if (texts.back().size() == 1) single[static_cast<std::uint8_t>(texts.back()[0])] = true;
  }
  for (int b = 0; b < 256; ++b)
    if (!single[b]) texts.emplace_back(1, static_cast<char>(b));
  return texts;
}

// Those of byte_pair_texts, and the numbers from 10 to 1,199 after a space, after a minus and
// before a space: 4,082 tokens over the sums' characters.
std::vector<std::string> sums_texts(std::string_view text) {
  std::vector<std::string> texts = byte_pair_texts(text);
  for (int i = 10; i < 1200; ++i)
    for (const char* shape : {" {}", "-{}", "{} "}) texts.push_back(fmt::format(fmt::runtime(shape), i));
  return texts;
}

// A run of b's and c's under /a[bc]{0,1000}d/, which falls back to single letters, and a
// 300-byte string in triple quotes after a short one, which falls back to the empty string: their
// lexemes take a new state at every byte.
constexpr const char* kLarkRun = "start: (A | C)+\nA: /[abc]/\nC: /a[bc]{0,1000}d/\n";
constexpr const char* kLarkStrings =
    "start: (STRING | LONG)+\nSTRING: /'[^'\\n]*'/\nLONG: /'''[^']{0,300}'''/\n%ignore \" \"\n";
std::string bc_run() {
  std::string text = "a";
  for (int i = 0; i < 1000; ++i) text += "bcbbc"[i % 5];
  return text + "d";
}
std::string long_string() {
  std::string text = "'a' '''";
  while (text.size() < 7 + 300) text += "ab x ";
  return text.substr(0, 7 + 300) + "'''";
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t tokens = 2000;
  int rounds = 5;
  std::string path = std::string(CORVANE_DEPS_DIR) + "/tokenizers/qwen3/tokenizer.json";
  constexpr const char* kUsage =
      "usage: corvane-grammar-bench [--tokens N] [--tokenizer FILE] [--only TEXT] [--rounds N]\n"
      "                             [--shared | --fresh]\n"
      "Generates under JSON mode, two regular expressions, a Lark JSON grammar and a nested JSON\n"
      "schema (default vocabulary: the qwen3 tokenizer.json of the test dependencies) and prints\n"
      "the per-token mask time (mean, p50, p99, max), then the compile time of a 50-property\n"
      "JSON schema and the compile and mask times of a 10,000-value enum, of 16 enums of 250 values,\n"
      "of an e-mail pattern with a maxLength of 200, of an e-mail format with a domain pattern and a\n"
      "minLength of 20 and of a hostname with a minLength of 200, and last the compile plus every\n"
      "mask of one walk through a text under Lark grammars for CSV, prose, a key = value config,\n"
      "JSON and sums with comments, bounded or not (the \"lark walk\" lines, each timed over --rounds\n"
      "fresh compiles, 5 by default, with the most heap and resident memory they added: run one\n"
      "line alone with --only for a resident figure of its own), the masks along sums with bounded\n"
      "comments over vocabularies of 512 to 8,000 tokens (the \"lark vocab\" lines, with the most heap\n"
      "the masks added), and the masks along a long run and a long string over a vocabulary of single\n"
      "bytes (the \"lark bytes\" lines).\n"
      "--only runs the constraints whose label holds TEXT; --shared and --fresh run only processors\n"
      "from one cache or only processors built afresh.\n";
  std::vector<bool> modes{false, true};
  for (int i = 1; i < argc; i += 2) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      fmt::print("{}", kUsage);
      return 0;
    }
    if (arg == "--shared" || arg == "--fresh") {
      modes = {arg == "--shared"};
      --i;
      continue;
    }
    if ((arg != "--tokens" && arg != "--tokenizer" && arg != "--only" && arg != "--rounds") || i + 1 >= argc) {
      fmt::print(stderr, "{} {}\n{}", i + 1 >= argc ? "missing value for" : "unknown option", arg, kUsage);
      return 2;
    }
    if (arg == "--tokenizer") {
      path = argv[i + 1];
      continue;
    }
    if (arg == "--only") {
      only = argv[i + 1];
      continue;
    }
    char* end = nullptr;
    const unsigned long long value = std::strtoull(argv[i + 1], &end, 10);
    if (arg == "--rounds") {
      if (*argv[i + 1] == '\0' || *end != '\0' || value == 0 || value > 1000) {
        fmt::print(stderr, "--rounds must be a whole number from 1 to 1000\n");
        return 2;
      }
      rounds = static_cast<int>(value);
      continue;
    }
    if (*argv[i + 1] == '\0' || *end != '\0' || value == 0 || value > 10000000ULL) {
      fmt::print(stderr, "--tokens must be a whole number from 1 to 10000000\n");
      return 2;
    }
    tokens = static_cast<std::size_t>(value);
  }
  auto tok = tokenizer::Tokenizer::from_file(path);
  if (!tok) {
    fmt::print(stderr, "{}\n", tok.error().to_string());
    return 1;
  }
  const auto eos = tok->token_to_id("<|im_end|>").value_or(0);
  std::vector<float> bias;  // made by the first generation that runs
  fmt::print("vocabulary {} tokens\n", tok->vocab_size());
  for (const bool shared : modes) {
    fmt::print("--- {}\n", shared ? "shared across generations (an engine's constraint cache)"
                                  : "built afresh for every generation");
    run("json mode", *tok, engine::ConstraintSpec::json_mode(), eos, tokens, bias, shared);
    run("regex (sentences)", *tok,
        engine::ConstraintSpec::regex("([A-Z][a-z]{1,12}( [a-z]{1,12}){0,8}[.!?] ){1,100}"), eos,
        tokens, bias, shared);
    run("regex (json-like records)", *tok,
        engine::ConstraintSpec::regex(
            "(\\{\"id\": [0-9]{1,6}, \"name\": \"[A-Za-z ]{0,16}\", \"ok\": (true|false)\\}\\n){1,20}"),
        eos, tokens, bias, shared);
    run("lark (json grammar)", *tok, engine::ConstraintSpec::lark(kLarkJson), eos, tokens, bias, shared);
    run("json schema (nested)", *tok, engine::ConstraintSpec::json_schema(kNestedSchema), eos, tokens, bias,
        shared);
  }
  if (only.empty()) schema_compile_time(*tok, eos);
  compile_and_masks("10k-value enum", ten_thousand_names(), *tok, eos, 64);
  compile_and_masks("16 x 250-value enums", sixteen_enums(), *tok, eos, 400);
  compile_and_masks("e-mail pattern, maxLength 200", kEmailSchema, *tok, eos, 200);
  compile_and_masks("e-mail, domain, minLength 20", kEmailDomainSchema, *tok, eos, 64);
  compile_and_masks("hostname, minLength 200", kLongHostnameSchema, *tok, eos, 64);
  lark_walk("lark walk: csv", kLarkCsv, kCsvText, *tok, eos, rounds);
  lark_walk("lark walk: prose", kLarkProse, kProseText, *tok, eos, rounds);
  lark_walk("lark walk: key = value", kLarkConfig, kConfigText, *tok, eos, rounds);
  lark_walk("lark walk: json", kLarkJson, kJsonText, *tok, eos, rounds);
  lark_walk("lark walk: sums, comments", kLarkArithmetic.c_str(), repeated_arithmetic(), *tok, eos, rounds);
  lark_walk("lark walk: sums, varied", kLarkArithmetic.c_str(), varied_arithmetic(), *tok, eos, rounds);
  lark_walk("lark walk: sums, bounded comments {0,250}", kLarkArithmeticBounded.c_str(), sums_with_sums_in_comments(10'000), *tok,
            eos, rounds);
  lark_walk("lark walk: sums, bounded comments {0,1000}", kLarkArithmeticLongBound.c_str(), sums_with_sums_in_comments(10'000),
            *tok, eos, rounds);
  for (const int kb : {10, 100, 1000})
    lark_walk(fmt::format("lark walk: sums, two comments, {} kB", kb).c_str(), kLarkArithmeticTwoComments.c_str(),
              sums_with_sums_in_comments(static_cast<std::size_t>(kb) * 1000), *tok, eos, kb == 10 ? rounds : 1);
  {
    const std::string short_sums = sums_with_sums_in_comments(10'000, 80), sums = sums_with_sums_in_comments(10'000),
                      long_sums = sums_with_sums_in_comments(10'000, 1000);
    lark_mask_walk("lark vocab: byte pairs, {0,80} comments", kLarkArithmeticShortBound.c_str(), short_sums,
                   byte_pair_texts(short_sums), rounds);
    lark_mask_walk("lark vocab: byte pairs, {0,250} comments", kLarkArithmeticBounded.c_str(), sums,
                   byte_pair_texts(sums), rounds);
    for (const std::size_t count : {4000, 8000})
      lark_mask_walk(fmt::format("lark vocab: qwen3 ids < {}, {{0,1000}} comments", count).c_str(),
                     kLarkArithmeticLongBound.c_str(), long_sums, first_ids_texts(*tok, count), rounds);
    lark_mask_walk("lark vocab: numbers, {0,1000} comments", kLarkArithmeticLongBound.c_str(), long_sums,
                   sums_texts(long_sums), rounds);
  }
  lark_mask_walk("lark bytes: a[bc] run", kLarkRun, bc_run(), byte_texts(), rounds);
  lark_mask_walk("lark bytes: long string", kLarkStrings, long_string(), byte_texts(), rounds);
  return 0;
}
