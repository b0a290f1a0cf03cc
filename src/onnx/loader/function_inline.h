#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "common/budget.h"
#include "common/keyed_hash.h"

#include "onnx/loader/load_error.h"
#include "onnx/loader/proto.h"

namespace corvane::onnx::loader::function_inline {

// The model after inlining: the input itself when it has no functions, else a new model.
class InlinedModel {
 public:
  static InlinedModel same(const proto::ModelProto& input) { return InlinedModel(&input, std::nullopt); }
  static InlinedModel owned(proto::ModelProto model) { return InlinedModel(nullptr, std::move(model)); }

  const proto::ModelProto& get() const { return owned_ ? *owned_ : *input_; }
  bool is_input() const { return !owned_; }

 private:
  InlinedModel(const proto::ModelProto* input, std::optional<proto::ModelProto> owned)
      : input_(input), owned_(std::move(owned)) {}
  const proto::ModelProto* input_;
  std::optional<proto::ModelProto> owned_;
};

// Expansion stops with an error past these bounds, so crafted models cannot blow up. The
// copies it makes may take kInlineGrowth times the model's own size, and at least
// kMinInlinedBytes, so that a small model calling its functions many times still expands.
inline constexpr std::uint64_t kMaxInlinedNodes = 1'000'000;
inline constexpr std::uint64_t kMinInlinedBytes = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kInlineGrowth = 8;
inline constexpr std::size_t kMaxNesting = 64;

struct InlineBudget {
  std::uint64_t nodes = kMaxInlinedNodes;
  common::Budget bytes{kMinInlinedBytes};
  // The model load's budget (when given), charged with the same bytes as they are copied, and
  // with the value names the run holds until it ends.
  common::Budget* load = nullptr;

  // The bounds for `model`, in proportion to its size.
  static InlineBudget for_model(const proto::ModelProto& model);
};

// The work one run did: what it charged against its budget (and still holds in the result), and
// how many names it looked at
// while renaming the references of subgraphs in function bodies.
struct InlineWork {
  std::uint64_t nodes = 0;
  std::uint64_t bytes = 0;
  std::uint64_t rename_steps = 0;
};

// Replaces every call of a model-local function (in the main graph, in graph attributes at any
// depth and in function bodies) by the function's body with fresh value names; the result has
// no functions and the merged opset imports of the model and its functions.
std::expected<InlinedModel, LoadError> inline_model_functions(const proto::ModelProto& model);
std::expected<InlinedModel, LoadError> inline_model_functions(const proto::ModelProto& model, InlineBudget budget,
                                                             InlineWork* work);

}  // namespace corvane::onnx::loader::function_inline
