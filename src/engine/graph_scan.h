#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

// A minimal reader of ONNX model bytes that keeps only each graph node's operator type and
// domain, so the load can look for control-flow operators without decoding the whole model.
// Every other field, initializer data included, is stepped over without being copied.
namespace corvane::engine {

struct ScanNodeProto {
  std::string op_type;  // field 4
  std::string domain;   // field 7
};

struct ScanGraphProto {
  std::vector<ScanNodeProto> node;  // field 1, in input order
};

class ScanDecodeError {
 public:
  explicit ScanDecodeError(std::string description) : description_(std::move(description)) {}

  const std::string& description() const { return description_; }
  // The (message, field) pairs the failing read passed through, innermost first.
  const std::vector<std::pair<std::string, std::string>>& stack() const { return stack_; }
  void push(std::string message, std::string field) {
    stack_.emplace_back(std::move(message), std::move(field));
  }
  // e.g. "failed to decode model graph: ScanGraphProto.node: ScanModelProto.graph: invalid tag value: 0"
  std::string to_string() const;

 private:
  std::string description_;
  std::vector<std::pair<std::string, std::string>> stack_;
};

struct ScanModelProto {
  std::optional<ScanGraphProto> graph;  // field 7

  // Decodes binary ONNX model bytes (borrowed).
  static std::expected<ScanModelProto, ScanDecodeError> decode(std::span<const std::uint8_t> bytes);
};

// True when a node of the default domain ("" or "ai.onnx") is an If, Loop or Scan.
bool has_control_flow(const ScanGraphProto& graph);

// Whether the decoder graph at `path` may hold control flow: true when it does, and also when
// the file cannot be read or decoded or the model has no graph. Text-format files are converted
// first.
bool decoder_may_have_control_flow(const std::filesystem::path& path);

// The load's check before CUDA graph capture: logs a warning (target corvane_engine::engine)
// when decoder_may_have_control_flow holds, and returns whether it warned. Never fails.
bool warn_graph_capture_control_flow(const std::filesystem::path& decoder_path);

}  // namespace corvane::engine
