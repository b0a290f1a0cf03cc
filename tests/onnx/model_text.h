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

// The protobuf encoding of a length-delimited field with a one-byte tag.
inline std::vector<std::uint8_t> len_field(std::uint8_t tag, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> out{tag};
  std::size_t n = payload.size();
  do {
    out.push_back(static_cast<std::uint8_t>((n & 0x7F) | (n > 0x7F ? 0x80 : 0)));
    n >>= 7;
  } while (n != 0);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// ModelProto { ir_version: 8, opset_import { version: 17 }, graph { initializer { <tensor> } } },
// for tensors too large to write as text.
inline std::vector<std::uint8_t> model_with_tensor(const std::vector<std::uint8_t>& tensor) {
  std::vector<std::uint8_t> model{0x08, 0x08, 0x42, 0x02, 0x10, 0x11};
  const auto graph = len_field(0x3A, len_field(0x2A, tensor));
  model.insert(model.end(), graph.begin(), graph.end());
  return model;
}

// The error text of a failed load, or "loaded".
inline std::string load_text(std::string_view text, const std::filesystem::path& dir = {}) {
  const auto bytes = model_bytes(text);
  auto loaded = loader::load_model(bytes, dir);
  return loaded ? std::string("loaded") : loaded.error().to_string();
}

}  // namespace corvane::onnx::testing
