#pragma once

// The weights the head proposers share with the target model: dense f32 matrices read from
// weight files, and element views of the target's own embedding and LM-head initializers read
// in place (inline, or from the memory-mapped external data file).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_error.h"
#include "onnx/ir/graph.h"
#include "onnx/loader/weights.h"

namespace corvane::engine::speculative {

// A row-major f32 matrix. An embedding table has rows = vocabulary, cols = hidden; an LM head
// rows = hidden, cols = vocabulary.
struct DenseWeightMatrix {
  std::vector<float> values;
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
};

// Take the weights over as a vocab x hidden embedding table, or a hidden x vocab LM head; any
// other length is an error naming it.
std::expected<DenseWeightMatrix, EngineError> embedding_matrix(std::vector<float> values, std::uint64_t vocab,
                                                               std::uint64_t hidden);
std::expected<DenseWeightMatrix, EngineError> lm_head_matrix(std::vector<float> values, std::uint64_t hidden,
                                                             std::uint64_t vocab);

// A rows x cols view of a Float32, Float16 or BFloat16 initializer of the target model: element
// (r, c) is element r * cols + c in storage order, widened to f32. Keeps the target's weight
// store (and with it the mapped external data file) alive.
class InitializerWeightView {
 public:
  static std::expected<InitializerWeightView, EngineError> create(
      std::shared_ptr<const onnx::loader::WeightStore> store, onnx::ir::TensorData tensor, std::uint64_t rows,
      std::uint64_t cols);

  // Callers keep row < rows() and col < cols().
  float get(std::uint64_t row, std::uint64_t col) const;

  std::uint64_t rows() const { return rows_; }
  std::uint64_t cols() const { return cols_; }
  onnx::ir::DataType dtype() const { return tensor_.dtype(); }

 private:
  InitializerWeightView(std::shared_ptr<const onnx::loader::WeightStore> store, onnx::ir::TensorData tensor,
                        std::span<const std::uint8_t> bytes, std::uint64_t rows, std::uint64_t cols)
      : store_(std::move(store)), tensor_(std::move(tensor)), bytes_(bytes), rows_(rows), cols_(cols) {}

  std::shared_ptr<const onnx::loader::WeightStore> store_;
  onnx::ir::TensorData tensor_;
  // Resolved once: the store never changes and lives as long as the view.
  std::span<const std::uint8_t> bytes_;
  std::uint64_t rows_ = 0;
  std::uint64_t cols_ = 0;
};

// The target model's embedding ([vocab, hidden]) and LM head ([hidden, vocab], or [vocab,
// hidden] when `lm_head_transposed`) as stored in its graph.
struct TargetInitializers {
  InitializerWeightView embedding;
  InitializerWeightView lm_head;
  std::uint64_t hidden_size = 0;
  std::uint64_t vocab_size = 0;
  bool lm_head_transposed = false;
};

// A copy of the graph's initializer named `name` (its type, dims and bytes or external
// reference), or "target model initializer '{}' was not found".
std::expected<onnx::ir::TensorData, EngineError> find_target_initializer(const onnx::ir::Graph& graph,
                                                                         std::string_view name);

// Loads the target model file and views its embedding and LM-head initializers, checking their
// shapes against the hidden size.
std::expected<TargetInitializers, EngineError> load_target_initializers(const std::filesystem::path& model_path,
                                                                        std::string_view embedding_name,
                                                                        std::string_view lm_head_name,
                                                                        std::uint64_t hidden_size);

// Row `token` of an embedding table into `out` (hidden floats).
std::expected<void, EngineError> embedding_row(const DenseWeightMatrix& matrix, std::uint32_t token,
                                               std::span<float> out);
std::expected<void, EngineError> initializer_embedding_row(const InitializerWeightView& view,
                                                           std::uint32_t token, std::span<float> out);

// logits[j] = sum over i (in increasing order, in f32) of hidden[i] * W(i, j).
std::expected<void, EngineError> lm_head_logits(const DenseWeightMatrix& matrix, std::span<const float> hidden,
                                                std::span<float> out);
// As above over the target's LM head: W(i, j) is element (j, i) of a vocabulary-major view
// (`transposed`), element (i, j) of a hidden-major one.
std::expected<void, EngineError> initializer_lm_head_logits(const InitializerWeightView& view, bool transposed,
                                                            std::span<const float> hidden, std::span<float> out);

}  // namespace corvane::engine::speculative
