/*
 * Builds and reads the weights a head proposer shares with the target. They are either dense float
 * matrices held in memory or views over the target model's initializer bytes that decode Float32,
 * Float16 or BFloat16 on every read. load_target_initializers loads the target ONNX file, finds
 * the embedding and LM-head initializers by value name, checks their shapes, and detects whether
 * the LM head is stored [vocab, hidden]. It then wraps each initializer in an
 * InitializerWeightView that holds the weight store. The row and logits functions accept either
 * form: embedding rows are looked up by token, and LM-head logits are the hidden vector times the
 * matrix.
 */
#include "engine/speculative/weights.h"

#include <bit>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/checked.h"
#include "common/half.h"
#include "common/utf8.h"
#include "engine/load_helpers.h"

namespace corvane::engine::speculative {

namespace {

using onnx::ir::DataType;

// Formats dims as "[a, b]" for error messages.
std::string format_dims(std::span<const std::uint64_t> dims) { return fmt::format("[{}]", fmt::join(dims, ", ")); }

// Assembles a little-endian 16-bit value from two bytes, so the result does not depend on host
// byte order.
std::uint16_t read_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (static_cast<std::uint16_t>(p[1]) << 8));
}

}  // namespace

// embedder_matrix checks the values against vocab and hidden, and the result has vocab rows of
// hidden columns.
std::expected<DenseWeightMatrix, EngineError> embedding_matrix(std::vector<float> values, std::uint64_t vocab,
                                                               std::uint64_t hidden) {
  auto matrix = embedder_matrix(std::move(values), vocab, hidden);
  if (!matrix) return std::unexpected(matrix.error());
  return DenseWeightMatrix{std::move(matrix->data), vocab, hidden};
}

// The LM head is stored as hidden rows by vocab columns. An overflowing product counts as a length
// mismatch, and values is emptied before the error is built.
std::expected<DenseWeightMatrix, EngineError> lm_head_matrix(std::vector<float> values, std::uint64_t hidden,
                                                             std::uint64_t vocab) {
  const auto expected = common::checked_mul(hidden, vocab);
  if (!expected || *expected != values.size()) {
    const std::size_t length = values.size();
    values = {};
    return std::unexpected(common::make_error("lm-head weight length {} != hidden {} * vocab {}", length, hidden, vocab));
  }
  return DenseWeightMatrix{std::move(values), hidden, vocab};
}

// A view is made only when the dtype is one that get can decode, the store yields the bytes, and
// the byte length equals storage_bytes for rows * cols elements of that dtype.
std::expected<InitializerWeightView, EngineError> InitializerWeightView::create(
    std::shared_ptr<const onnx::loader::WeightStore> store, onnx::ir::TensorData tensor, std::uint64_t rows,
    std::uint64_t cols) {
  const DataType dtype = tensor.dtype();
  if (dtype != DataType::Float32 && dtype != DataType::Float16 && dtype != DataType::BFloat16) {
    return std::unexpected(common::make_error(
        "MTP target initializer dtype {} is not supported; Phase 1 supports Float32, Float16, and BFloat16 shared "
        "weights",
        onnx::ir::debug_name(dtype)));
  }
  // A null store gives the same "not available" error as missing bytes.
  const auto bytes = store ? store->initializer_bytes(tensor) : std::nullopt;
  if (!bytes) return std::unexpected(EngineError("target initializer bytes are not available"));
  const auto count = common::checked_mul(rows, cols);
  if (!count) return std::unexpected(EngineError("target initializer element count overflow"));
  const auto expected = onnx::ir::storage_bytes(dtype, *count);
  if (!expected) return std::unexpected(EngineError("target initializer byte length overflow"));
  if (*expected != bytes->size()) {
    return std::unexpected(common::make_error("target initializer byte length {} != expected {} for [{}, {}] {}",
                                              bytes->size(), *expected, rows, cols, onnx::ir::debug_name(dtype)));
  }
  return InitializerWeightView(std::move(store), std::move(tensor), *bytes, rows, cols);
}

// The index is row-major, and get does not range-check, so callers must keep row < rows and col <
// cols. Example: with cols 4096, row 3 and col 5 give index 12293, which is byte 24586 for a
// two-byte dtype.
float InitializerWeightView::get(std::uint64_t row, std::uint64_t col) const {
  const std::size_t index = static_cast<std::size_t>(row * cols_ + col);
  switch (tensor_.dtype()) {
    case DataType::Float16: return common::f16_bits_to_f32(read_u16(bytes_.data() + index * 2));
    case DataType::BFloat16: return common::bf16_bits_to_f32(read_u16(bytes_.data() + index * 2));
    // Float32 is put together from four little-endian bytes and then bit_cast, so the value does
    // not depend on host byte order.
    default: {
      const std::uint8_t* p = bytes_.data() + index * 4;
      const std::uint32_t bits = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                 (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
      return std::bit_cast<float>(bits);
    }
  }
}

// Scans the graph's initializers and compares each one's value name. The first match is returned.
std::expected<onnx::ir::TensorData, EngineError> find_target_initializer(const onnx::ir::Graph& graph,
                                                                         std::string_view name) {
  for (const auto& [id, data] : graph.initializers) {
    const auto* value = graph.try_value(id);
    if (value != nullptr && value->name && *value->name == name) return data;
  }
  return std::unexpected(common::make_error("target model initializer '{}' was not found", name));
}

std::expected<TargetInitializers, EngineError> load_target_initializers(const std::filesystem::path& model_path,
                                                                        std::string_view embedding_name,
                                                                        std::string_view lm_head_name,
                                                                        std::uint64_t hidden_size) {
  auto model = load_onnx_model_file(model_path);
  if (!model) {
    return std::unexpected(common::make_error("Failed to load target initializers from '{}': {}",
                                              common::display_path(model_path), model.error().to_string()));
  }
  auto embedding = find_target_initializer(model->graph, embedding_name);
  if (!embedding) return std::unexpected(embedding.error());
  auto lm_head = find_target_initializer(model->graph, lm_head_name);
  if (!lm_head) return std::unexpected(lm_head.error());

  const auto& e = embedding->dims();
  // The embedding must be [vocab, hidden]. vocab is taken from its first dimension and then used
  // to check the LM head.
  if (e.size() != 2 || e[1] != hidden_size) {
    return std::unexpected(common::make_error("target embedding initializer '{}' shape {} must be [vocab, {}]",
                                              embedding_name, format_dims(e), hidden_size));
  }
  const std::uint64_t vocab = e[0];
  const auto& l = lm_head->dims();
  bool transposed = false;
  // The LM head may be [hidden, vocab], or [vocab, hidden], which is marked as transposed. When
  // hidden equals vocab, the first branch matches, so a square matrix is read as not transposed.
  if (l.size() == 2 && l[0] == hidden_size && l[1] == vocab) {
    transposed = false;
  } else if (l.size() == 2 && l[0] == vocab && l[1] == hidden_size) {
    transposed = true;
  } else {
    return std::unexpected(common::make_error("target LM-head initializer '{}' shape {} must be [{}, {}] or [{}, {}]",
                                              lm_head_name, format_dims(l), hidden_size, vocab, vocab, hidden_size));
  }
  const std::uint64_t lm_rows = l[0];
  const std::uint64_t lm_cols = l[1];
  // Each view gets its own copy of the shared_ptr to model->weight_store, so the bytes the views
  // point into stay alive after model goes out of scope.
  auto embedding_view = InitializerWeightView::create(model->weight_store, std::move(*embedding), vocab, hidden_size);
  if (!embedding_view) return std::unexpected(embedding_view.error());
  auto lm_head_view = InitializerWeightView::create(model->weight_store, std::move(*lm_head), lm_rows, lm_cols);
  if (!lm_head_view) return std::unexpected(lm_head_view.error());
  return TargetInitializers{std::move(*embedding_view), std::move(*lm_head_view), hidden_size, vocab, transposed};
}

// Copies row token of the matrix. token must be below rows, and out must be exactly cols long.
std::expected<void, EngineError> embedding_row(const DenseWeightMatrix& matrix, std::uint32_t token,
                                               std::span<float> out) {
  if (token >= matrix.rows) {
    return std::unexpected(common::make_error("token {} out of range for vocab {}", token, matrix.rows));
  }
  if (out.size() != matrix.cols) {
    return std::unexpected(common::make_error("embed output length {} != hidden {}", out.size(), matrix.cols));
  }
  const auto row = std::span<const float>(matrix.values).subspan(static_cast<std::size_t>(token * matrix.cols),
                                                                 static_cast<std::size_t>(matrix.cols));
  std::ranges::copy(row, out.begin());
  return {};
}

// Works like embedding_row, but each element is decoded from the initializer bytes through get.
std::expected<void, EngineError> initializer_embedding_row(const InitializerWeightView& view, std::uint32_t token,
                                                           std::span<float> out) {
  if (token >= view.rows()) {
    return std::unexpected(
        common::make_error("token {} out of range for target initializer vocabulary {}", token, view.rows()));
  }
  if (out.size() != view.cols()) {
    return std::unexpected(common::make_error("embed output length {} != hidden {}", out.size(), view.cols()));
  }
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = view.get(token, i);
  return {};
}

// The matrix has hidden rows and vocab columns, and out[j] is the sum over i of hidden[i] *
// values[i * vocab + j].
std::expected<void, EngineError> lm_head_logits(const DenseWeightMatrix& matrix, std::span<const float> hidden,
                                                std::span<float> out) {
  if (hidden.size() != matrix.rows) {
    return std::unexpected(common::make_error("lm-head input length {} != hidden {}", hidden.size(), matrix.rows));
  }
  if (out.size() != matrix.cols) {
    return std::unexpected(common::make_error("lm-head output length {} != vocab {}", out.size(), matrix.cols));
  }
  const std::size_t vocab = out.size();
  // Zeroing out is required because the loop below only adds to it.
  std::ranges::fill(out, 0.0f);
  // Row by row keeps each logit's sum in increasing order of i while reading memory in order.
  for (std::size_t i = 0; i < hidden.size(); ++i) {
    const float x = hidden[i];
    const float* row = matrix.values.data() + i * vocab;
    for (std::size_t j = 0; j < vocab; ++j) out[j] += x * row[j];
  }
  return {};
}

// A transposed view is [vocab, hidden], so each logit is the dot product of hidden with row j.
// Otherwise the view is [hidden, vocab] and is accumulated row by row, as lm_head_logits does.
std::expected<void, EngineError> initializer_lm_head_logits(const InitializerWeightView& view, bool transposed,
                                                            std::span<const float> hidden, std::span<float> out) {
  const std::uint64_t hidden_size = transposed ? view.cols() : view.rows();
  const std::uint64_t vocab = transposed ? view.rows() : view.cols();
  if (hidden.size() != hidden_size) {
    return std::unexpected(common::make_error("lm-head input length {} != hidden {}", hidden.size(), hidden_size));
  }
  if (out.size() != vocab) {
    return std::unexpected(common::make_error("lm-head output length {} != vocab {}", out.size(), vocab));
  }
  // Only the non-transposed branch relies on this zeroing. The transposed branch overwrites each
  // out[j].
  std::ranges::fill(out, 0.0f);
  if (transposed) {
    for (std::size_t j = 0; j < out.size(); ++j) {
      float sum = 0.0f;
      for (std::size_t i = 0; i < hidden.size(); ++i) sum += hidden[i] * view.get(j, i);
      out[j] = sum;
    }
  } else {
    for (std::size_t i = 0; i < hidden.size(); ++i) {
      const float x = hidden[i];
      for (std::size_t j = 0; j < out.size(); ++j) out[j] += x * view.get(i, j);
    }
  }
  return {};
}

}  // namespace corvane::engine::speculative
