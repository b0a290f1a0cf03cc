#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ort/binding.h"
#include "ort/error.h"
#include "ort/session.h"
#include "ort/tensor.h"

// Decoding over graphs that keep their KV in fixed [B, MAX_LEN, KV_DIM] caches and write new
// entries themselves at a given offset ("write_indices"), returning the updated caches.
namespace corvane::ort {

struct StaticCacheLayer {
  std::uint64_t index = 0;
  SessionIoInfo key_input;
  SessionIoInfo value_input;
  std::string updated_key_name;
  std::string updated_value_name;
};

struct StaticCacheLayout {
  std::uint64_t layer_count = 0;
  std::int64_t max_length = 0;
  std::int64_t kv_dim = 0;
  TensorElementType element_type = TensorElementType::Float32;
  bool has_position_ids = false;
  std::vector<StaticCacheLayer> layers;
};

// What the probe reports of a static-cache model.
struct StaticCacheSummary {
  std::uint64_t layer_count = 0;
  std::int64_t max_length = 0;
  std::int64_t kv_dim = 0;
  TensorElementType element_type = TensorElementType::Float32;
  bool has_position_ids = false;
};

// The layer number of "key_cache.N" (N: optional "+", decimal digits, fits 64 bits).
std::optional<std::uint64_t> parse_key_cache_index(std::string_view name);

class StaticCacheSession {
 public:
  // None when the model is not a static-cache graph; an error when it is one with a defect.
  static Result<std::optional<StaticCacheSummary>> probe(const Session& session);
  static Result<std::optional<StaticCacheLayout>> discover_layout(const Session& session);

  static Result<StaticCacheSession> create(std::shared_ptr<const Session> session, std::int64_t batch_size);

  StaticCacheSession(StaticCacheSession&&) noexcept = default;
  StaticCacheSession& operator=(StaticCacheSession&&) = delete;
  StaticCacheSession(const StaticCacheSession&) = delete;
  StaticCacheSession& operator=(const StaticCacheSession&) = delete;
  ~StaticCacheSession() = default;

  // Writes B*T ids (sequence by sequence) from position 0 and returns the logits.
  Result<Tensor> prefill(std::span<const std::int64_t> input_ids, std::span<const std::int64_t> position_ids);
  // Writes one id per sequence at the current length and returns the logits.
  Result<Tensor> step(std::span<const std::int64_t> input_ids, std::span<const std::int64_t> position_ids);
  Result<void> rewind(std::uint64_t length);

  std::uint64_t current_length() const { return current_length_; }
  std::int64_t max_length() const { return max_length_; }
  std::int64_t kv_dim() const { return kv_dim_; }
  std::uint64_t layer_count() const { return layer_count_; }
  TensorElementType element_type() const { return element_type_; }
  std::int64_t batch_size() const { return batch_size_; }
  bool handle_swap() const { return handle_swap_; }

  struct Buffer {
    std::string input_name;
    std::string output_name;
    std::shared_ptr<Tensor> primary;
    std::shared_ptr<Tensor> alternate;
  };
  // Key before value, layers ascending.
  const std::vector<Buffer>& buffers() const { return buffers_; }

 private:
  StaticCacheSession(std::shared_ptr<const Session> session, IoBinding binding)
      : session_(std::move(session)), binding_(std::move(binding)) {}

  Result<void> allocate_buffers(const StaticCacheLayout& layout);
  Result<void> write_and_run(std::span<const std::int64_t> input_ids, std::span<const std::int64_t> position_ids,
                             std::uint64_t tokens, std::uint64_t offset);
  // The run's Int64 inputs (ids, positions when the model has them, write offsets, valid
  // lengths), after checking that the graph takes nothing else.
  Result<std::vector<Tensor>> prepare_inputs(std::span<const std::int64_t> input_ids,
                                             std::span<const std::int64_t> position_ids, std::uint64_t tokens,
                                             std::uint64_t offset) const;
  Result<void> bind_and_run();
  Result<Tensor> take_logits();
  // The first `positions` positions of every sequence of every primary buffer, and putting
  // such a copy back.
  Result<std::vector<std::vector<std::byte>>> save_prefix(std::uint64_t positions) const;
  Result<void> restore_prefix(const std::vector<std::vector<std::byte>>& saved, std::uint64_t positions);

  // The binding goes first on destruction, then the buffers and inputs it views.
  std::shared_ptr<const Session> session_;
  std::vector<Buffer> buffers_;
  std::vector<Tensor> run_inputs_;  // the small Int64 inputs the binding views until the next run
  std::uint64_t layer_count_ = 0;
  std::int64_t max_length_ = 0;
  std::int64_t kv_dim_ = 0;
  TensorElementType element_type_ = TensorElementType::Float32;
  bool has_position_ids_ = false;
  std::int64_t batch_size_ = 1;
  std::uint64_t current_length_ = 0;
  bool handle_swap_ = false;
  bool last_run_attempted_ = false;  // whether the last write_and_run reached a run
  IoBinding binding_;
};

}  // namespace corvane::ort
