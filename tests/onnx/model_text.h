#pragma once

// Test models written in the protobuf text format, converted and decoded the way the loader
// reads real files.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "onnx/loader/loader.h"
#include "onnx/loader/text_format.h"

namespace corvane::onnx::testing {

inline std::vector<std::uint8_t> model_bytes(std::string_view text) {
  auto bytes = loader::textproto_to_model_bytes(text);
  EXPECT_TRUE(bytes) << bytes.error().to_string();
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

inline loader::proto::ModelProto model_proto(std::string_view text) {
  const auto bytes = model_bytes(text);
  auto model = loader::decode_model(bytes);
  EXPECT_TRUE(model) << model.error().to_string();
  return model ? std::move(*model) : loader::proto::ModelProto{};
}

// A model of IR version 8 importing the default domain at 17 around `graph_body`.
inline std::string model_text(std::string_view graph_body, std::string_view extra = "") {
  return "ir_version: 8 opset_import { domain: \"\" version: 17 } " + std::string(extra) + " graph { " +
         std::string(graph_body) + " }";
}

// The error text of a failed load, or "loaded".
inline std::string load_text(std::string_view text, const std::filesystem::path& dir = {}) {
  const auto bytes = model_bytes(text);
  auto loaded = loader::load_model(bytes, dir);
  return loaded ? std::string("loaded") : loaded.error().to_string();
}

}  // namespace corvane::onnx::testing
