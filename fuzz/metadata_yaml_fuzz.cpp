// Arbitrary bytes through the YAML metadata reader: it must return a record or an error, never
// crash, overflow or leak, and aliases must not multiply a small input into a huge read.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "metadata/inference_metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto metadata = corvane::metadata::InferenceMetadata::from_yaml_str(text); !metadata) {
    (void)metadata.error().to_string();
  }
  return 0;
}
