// Arbitrary bytes through the package's bounded JSON reader, and the value it gives through the
// metadata's JSON-value reader (the one the genai_config conversion feeds): each returns a value
// or an error, never crashes, overflows or leaks, and large objects cost work in proportion.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "metadata/inference_metadata.h"
#include "metadata/json_text_source.h"
#include "metadata/json_value_source.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace md = corvane::metadata;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = md::read_json_value_text(text);
  if (!value) {
    (void)value.error().to_string();
    return 0;
  }
  // The value is consumed by the read; the root is also tried wrapped where records nest.
  md::JsonValue wrapped = md::JsonValue::object();
  wrapped["pipeline"] = md::JsonValue{{"models", md::JsonValue::object()},
                                      {"strategy", md::JsonValue{{"kind", "x"}, {"state", *value}}}};
  if (auto metadata = md::read_json_value<md::InferenceMetadata>(std::move(*value)); !metadata) {
    (void)metadata.error().to_string();
  }
  if (auto metadata = md::read_json_value<md::InferenceMetadata>(std::move(wrapped)); !metadata) {
    (void)metadata.error().to_string();
  }
  return 0;
}
