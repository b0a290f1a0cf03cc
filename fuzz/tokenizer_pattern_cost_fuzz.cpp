// Split and Replace patterns from a file: compiling one (Oniguruma's compile, then the check of
// whether the work of its searches can be counted) ends, within memory in proportion to the
// pattern, whatever its text.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/utf8.h"
#include "tokenizer/regex.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view pattern(reinterpret_cast<const char*>(data), size);
  if (!corvane::common::is_valid_utf8(pattern)) return 0;
  (void)corvane::tokenizer::Regex::compile(pattern, false);
  return 0;
}
