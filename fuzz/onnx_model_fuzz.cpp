// Model bytes from anywhere: decoded as a binary model and, when they read as protobuf text,
// converted and loaded as a text-format model. Every outcome must be a value, never a crash.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "onnx/loader/loader.h"
#include "onnx/loader/text_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::onnx;
  const std::span<const std::uint8_t> bytes(data, size);
  // External data resolves against a directory that does not exist, so no file is read.
  const char* const kNoDirectory = "/nonexistent-corvane-fuzz";
  if (auto loaded = loader::load_model(bytes, kNoDirectory)) {
    (void)loaded->graph.topological_order();
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto converted = loader::textproto_to_model_bytes(text)) {
    (void)loader::load_model(*converted, kNoDirectory);
  }
  return 0;
}
