// Arbitrary schema text through the JSON-schema compiler and the matcher: an error or a matcher,
// never a crash, a hang or a mask that disagrees with the direct check. The bytes after the
// first NUL are fed as tokens over a small vocabulary, asking for masks along the way.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "grammar/json_schema.h"
#include "grammar/lark_matcher.h"

namespace {

std::shared_ptr<const corvane::grammar::TokenEnv> small_env() {
  static const auto env = [] {
    std::vector<std::string> texts;
    for (int b = 0; b < 128; ++b) texts.emplace_back(1, static_cast<char>(b));
    for (const char* t : {"\"a", "\":", "\",\"", "ab", "12", "-0.", "e+", "null", "true", "\\n", "\\u00",
                          "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\xC3", "\xFF", "abcdefghijklmnopqrs"})
      texts.emplace_back(t);
    texts.emplace_back();  // the end of sequence
    return std::make_shared<corvane::grammar::TokenEnv>(
        corvane::grammar::TokenEnv::from_texts(texts, static_cast<std::uint32_t>(texts.size() - 1)));
  }();
  return env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view schema = input.substr(0, split);
  const std::string_view feed = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  auto grammar = corvane::grammar::compile_json_schema(schema);
  if (!grammar) {
    (void)grammar.error().message();
    return 0;
  }
  const auto env = small_env();
  auto matcher = corvane::grammar::LarkMatcher::create(std::move(*grammar), env);
  if (!matcher) return 0;
  auto& m = **matcher;
  for (std::size_t i = 0; i < feed.size() && i < 64; ++i) {
    auto next = m.next_tokens();
    if (!next) return 0;
    const auto id = static_cast<std::uint32_t>(static_cast<unsigned char>(feed[i])) % env->vocab_size();
    if (next->kind == corvane::grammar::NextTokens::Kind::Allowed && next->allowed->test(id) != m.allows(id))
      __builtin_trap();  // the mask and the direct check disagree
    (void)m.consume_token(id);
  }
  return 0;
}
