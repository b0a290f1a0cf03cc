#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <string>

namespace corvane::onnx::ir {

// Handles into a graph's node and value arenas: plain 32-bit indices, meaningful only for the
// graph that issued them.
struct NodeId {
  std::uint32_t index = 0;
  auto operator<=>(const NodeId&) const = default;
  // "NodeId(4)"
  std::string debug_string() const { return "NodeId(" + std::to_string(index) + ")"; }
};

struct ValueId {
  std::uint32_t index = 0;
  auto operator<=>(const ValueId&) const = default;
  // "ValueId(12)"
  std::string debug_string() const { return "ValueId(" + std::to_string(index) + ")"; }
};

// A symbolic dimension of one graph.
struct SymbolId {
  std::uint32_t index = 0;
  auto operator<=>(const SymbolId&) const = default;
  // "SymbolId(2)"
  std::string debug_string() const { return "SymbolId(" + std::to_string(index) + ")"; }
};

}  // namespace corvane::onnx::ir

template <>
struct std::hash<corvane::onnx::ir::SymbolId> {
  std::size_t operator()(corvane::onnx::ir::SymbolId id) const noexcept {
    return std::hash<std::uint32_t>{}(id.index);
  }
};

template <>
struct std::hash<corvane::onnx::ir::NodeId> {
  std::size_t operator()(corvane::onnx::ir::NodeId id) const noexcept {
    return std::hash<std::uint32_t>{}(id.index);
  }
};

template <>
struct std::hash<corvane::onnx::ir::ValueId> {
  std::size_t operator()(corvane::onnx::ir::ValueId id) const noexcept {
    return std::hash<std::uint32_t>{}(id.index);
  }
};
