// Arbitrary bytes through the JSON-text metadata reader: it must return a record or an error,
// never crash, overflow or leak, whatever the nesting, numbers or escapes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "metadata/inference_metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto metadata = corvane::metadata::InferenceMetadata::from_json_str(text); !metadata) {
    (void)metadata.error().to_string();
  }
  if (auto config = corvane::metadata::HuggingFaceModelConfig::from_json_str(text); !config) {
    (void)config.error().to_string();
  }
  return 0;
}
