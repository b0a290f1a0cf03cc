/*
 * Drives a decoder graph whose KV caches are fixed-size [B, MAX_LEN, KV_DIM] inputs that the graph
 * writes at write_indices and returns as updated_* outputs. discover_layout finds the key_cache.N
 * and value_cache.N layers and checks that they agree, and create allocates zeroed buffers for the
 * batch. prefill writes from position 0 and step writes one token at current_length_, both through
 * write_and_run. That method first binds each cache as both input and output; if that run fails,
 * it switches for good to a handle-swap scheme with a second buffer per cache. current_length_
 * counts the valid positions, and rewind can only shrink it.
 */
#include "ort/static_cache.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/checked.h"
#include "ort/decode_session.h"

namespace corvane::ort {
namespace {

OrtError invalid(std::string message) { return OrtError::invalid_argument(std::move(message)); }

constexpr std::string_view kInputIds = "input_ids";
constexpr std::string_view kPositionIds = "position_ids";
constexpr std::string_view kWriteIndices = "write_indices";
constexpr std::string_view kNonpadSeqlen = "nonpad_kv_seqlen";

// Only these three float types have zero-filled allocators in allocate_static_tensor.
bool is_cache_type(TensorElementType type) {
  return type == TensorElementType::Float32 || type == TensorElementType::Float16 ||
         type == TensorElementType::BFloat16;
}

Result<void> check_cache_input(const SessionIoInfo& info) {
  if (!is_cache_type(info.element_type)) {
    return std::unexpected(invalid(fmt::format("static-cache tensor '{}' must be Float32, Float16, or BFloat16, got {}",
                                               info.name, info.element_type)));
  }
  // Only the length and width must be static and positive; the batch dimension may be dynamic
  // because allocate_buffers replaces it.
  if (info.dims.size() != 3 || info.dims[1] < 1 || info.dims[2] < 1) {
    return std::unexpected(invalid(fmt::format("static-cache tensor '{}' must have shape [B, MAX_LEN, KV_DIM], got {}",
                                               info.name, format_shape(info.dims))));
  }
  return {};
}

// For example, [2, 4096, 1024] gives 8,388,608 zeroed elements. A negative (dynamic) dimension, or
// a product that overflows uint64 or size_t, fails instead of allocating.
Result<Tensor> allocate_static_tensor(std::vector<std::int64_t> dims, TensorElementType type) {
  std::uint64_t count = 1;
  for (std::int64_t d : dims) {
    if (d < 0) return std::unexpected(invalid(fmt::format("cannot allocate tensor with dynamic shape {}", format_shape(dims))));
    auto next = common::checked_mul<std::uint64_t>(count, static_cast<std::uint64_t>(d));
    if (!next) return std::unexpected(invalid(fmt::format("tensor shape too large: {}", format_shape(dims))));
    count = *next;
  }
  auto elements = common::checked_cast<std::size_t>(count);
  if (!elements) return std::unexpected(invalid(fmt::format("tensor shape too large: {}", format_shape(dims))));
  switch (type) {
    case TensorElementType::Float32: return Tensor::from_f32(std::vector<float>(*elements, 0.0f), std::move(dims));
    case TensorElementType::Float16:
      return Tensor::from_f16_bits(std::vector<std::uint16_t>(*elements, 0), std::move(dims));
    case TensorElementType::BFloat16:
      return Tensor::from_bf16_bits(std::vector<std::uint16_t>(*elements, 0), std::move(dims));
    default: break;
  }
  return std::unexpected(invalid(fmt::format("cannot allocate static-cache tensor with dtype {}", type)));
}

// A linear search over the session's inputs; it returns null when no input has the name.
const SessionIoInfo* find_input(const Session& session, std::string_view name) {
  for (const auto& info : session.inputs()) {
    if (info.name == name) return &info;
  }
  return nullptr;
}

bool has_name(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// Examples: "key_cache.12" gives 12, "key_cache.+3" gives 3, and "key_cache.03" gives 3;
// "key_cache.", "key_cache.1a" and values past uint64 give none.
std::optional<std::uint64_t> parse_key_cache_index(std::string_view name) {
  constexpr std::string_view kPrefix = "key_cache.";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  std::string_view digits = name.substr(kPrefix.size());
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Each digit is folded in as value * 10 + digit, and both steps are overflow-checked.
    auto times_ten = common::checked_mul<std::uint64_t>(value, 10);
    if (!times_ten) return std::nullopt;
    auto next = common::checked_add<std::uint64_t>(*times_ten, static_cast<std::uint64_t>(c - '0'));
    if (!next) return std::nullopt;
    value = *next;
  }
  return value;
}

Result<std::optional<StaticCacheLayout>> StaticCacheSession::discover_layout(const Session& session) {
  const auto& input_names = session.input_names();
  // Without both nonpad_kv_seqlen and write_indices, the graph is not a static-cache graph. The
  // result is then empty rather than an error, so callers can fall back.
  if (!has_name(input_names, kNonpadSeqlen) || !has_name(input_names, kWriteIndices)) {
    return std::optional<StaticCacheLayout>();
  }
  std::vector<std::uint64_t> indices;
  for (const auto& info : session.inputs()) {
    if (auto n = parse_key_cache_index(info.name)) indices.push_back(*n);
  }
  // Sorting and deduplicating gives layers in ascending index order, and one entry per index.
  std::sort(indices.begin(), indices.end());
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
  if (indices.empty()) return std::optional<StaticCacheLayout>();

  StaticCacheLayout layout;
  // Each layer needs both cache inputs and both updated outputs. Key and value must agree on
  // length, width and dtype, and the first layer fixes those for all later layers; batch
  // dimensions are never compared.
  for (std::uint64_t n : indices) {
    const std::string key_name = fmt::format("key_cache.{}", n);
    const std::string value_name = fmt::format("value_cache.{}", n);
    const std::string updated_key = fmt::format("updated_key_cache.{}", n);
    const std::string updated_value = fmt::format("updated_value_cache.{}", n);
    const SessionIoInfo* key = find_input(session, key_name);
    if (key == nullptr) return std::unexpected(invalid(fmt::format("missing input '{}'", key_name)));
    const SessionIoInfo* value = find_input(session, value_name);
    if (value == nullptr) return std::unexpected(invalid(fmt::format("missing input '{}'", value_name)));
    for (const auto* output : {&updated_key, &updated_value}) {
      if (!has_name(session.output_names(), *output)) {
        return std::unexpected(invalid(fmt::format("missing output '{}'", *output)));
      }
    }
    if (auto r = check_cache_input(*key); !r) return std::unexpected(r.error());
    if (auto r = check_cache_input(*value); !r) return std::unexpected(r.error());
    if (key->dims[1] != value->dims[1] || key->dims[2] != value->dims[2]) {
      return std::unexpected(invalid(fmt::format("key/value cache shape mismatch for layer {}: {} vs {}", n,
                                                 format_shape(key->dims), format_shape(value->dims))));
    }
    if (key->element_type != value->element_type) {
      return std::unexpected(invalid(fmt::format("key/value cache dtype mismatch for layer {}: {} vs {}", n,
                                                 key->element_type, value->element_type)));
    }
    if (layout.layers.empty()) {
      layout.max_length = key->dims[1];
      layout.kv_dim = key->dims[2];
      layout.element_type = key->element_type;
    } else {
      if (key->dims[1] != layout.max_length) {
        return std::unexpected(invalid("static-cache layers have inconsistent max lengths"));
      }
      if (key->dims[2] != layout.kv_dim) return std::unexpected(invalid("static-cache layers have inconsistent KV dims"));
      if (key->element_type != layout.element_type) {
        return std::unexpected(invalid("static-cache layers have inconsistent dtypes"));
      }
    }
    layout.layers.push_back(StaticCacheLayer{n, *key, *value, updated_key, updated_value});
  }
  // Layers are recorded in ascending index order, even when the indices have gaps.
  layout.layer_count = layout.layers.size();
  layout.has_position_ids = has_name(input_names, kPositionIds);
  return std::optional<StaticCacheLayout>(std::move(layout));
}

// Reports the layout without allocating buffers or creating a binding.
Result<std::optional<StaticCacheSummary>> StaticCacheSession::probe(const Session& session) {
  auto layout = discover_layout(session);
  if (!layout) return std::unexpected(layout.error());
  if (!*layout) return std::optional<StaticCacheSummary>();
  const auto& l = **layout;
  return std::optional<StaticCacheSummary>(
      StaticCacheSummary{l.layer_count, l.max_length, l.kv_dim, l.element_type, l.has_position_ids});
}

// batch_size_ is set before allocate_buffers, which reads it. A batch below 1 is rejected there,
// and the layout fields are copied only after allocation succeeds.
Result<StaticCacheSession> StaticCacheSession::create(std::shared_ptr<const Session> session, std::int64_t batch_size) {
  if (!session) return std::unexpected(OrtError::null_pointer());
  auto layout = discover_layout(*session);
  if (!layout) return std::unexpected(layout.error());
  if (!*layout) return std::unexpected(invalid("model does not expose static-cache key_cache/write_indices inputs"));
  auto binding = IoBinding::create(*session);
  if (!binding) return std::unexpected(binding.error());
  StaticCacheSession cache(std::move(session), std::move(*binding));
  cache.batch_size_ = batch_size;
  if (auto r = cache.allocate_buffers(**layout); !r) return std::unexpected(r.error());
  cache.layer_count_ = (*layout)->layer_count;
  cache.max_length_ = (*layout)->max_length;
  cache.kv_dim_ = (*layout)->kv_dim;
  cache.element_type_ = (*layout)->element_type;
  cache.has_position_ids_ = (*layout)->has_position_ids;
  return cache;
}

Result<void> StaticCacheSession::allocate_buffers(const StaticCacheLayout& layout) {
  if (batch_size_ < 1) return std::unexpected(invalid(fmt::format("batch_size must be positive, got {}", batch_size_)));
  std::vector<Buffer> buffers;
  for (const auto& layer : layout.layers) {
    // Buffers follow layer order, key before value. Each pairs its input name with its updated
    // output name, and its alternate stays null until the fallback.
    for (const auto& [input, output] : {std::pair{&layer.key_input, &layer.updated_key_name},
                                        std::pair{&layer.value_input, &layer.updated_value_name}}) {
      std::vector<std::int64_t> dims = input->dims;
      // Dimension 0 becomes the session's batch, so a dynamic batch dimension in the graph is
      // resolved here.
      dims[0] = batch_size_;
      auto tensor = allocate_static_tensor(std::move(dims), input->element_type);
      if (!tensor) return std::unexpected(tensor.error());
      buffers.push_back(Buffer{input->name, *output, std::make_shared<Tensor>(std::move(*tensor)), nullptr});
    }
  }
  buffers_ = std::move(buffers);
  return {};
}

Result<Tensor> StaticCacheSession::prefill(std::span<const std::int64_t> input_ids,
                                           std::span<const std::int64_t> position_ids) {
  const std::uint64_t n = input_ids.size();
  const auto batch = static_cast<std::uint64_t>(batch_size_);
  // For example, with batch 2, 10 ids give 5 tokens per row, while 9 ids fail.
  if (n == 0 || n % batch != 0) {
    return std::unexpected(
        invalid(fmt::format("input_ids length {} is not a non-empty multiple of batch {}", n, batch_size_)));
  }
  const std::uint64_t tokens = n / batch;
  // A prefill writes from position 0 in place, so a run that fails after writing would leave
  // held positions overwritten. They are saved first and put back on failure: a failed prefill
  // leaves the session as it was.
  const std::uint64_t overwritten = std::min(tokens, current_length_);
  std::vector<std::vector<std::byte>> saved;
  // When tokens exceeds max_length, write_and_run rejects the call before writing, so nothing
  // needs saving; with a held length of 6 and a 4-token prefill, positions 0 to 3 are saved.
  if (overwritten > 0 && tokens <= static_cast<std::uint64_t>(max_length_)) {
    auto copy = save_prefix(overwritten);
    if (!copy) return std::unexpected(copy.error());
    saved = std::move(*copy);
  }
  auto ran = write_and_run(input_ids, position_ids, tokens, 0);
  // A failure in the run itself is folded into the same error path as a failure to take logits.
  auto logits = ran ? take_logits() : Result<Tensor>(std::unexpected(ran.error()));
  if (!logits) {
    // last_run_attempted_ stays false when the capacity or input checks fail, so nothing was
    // written and nothing needs restoring.
    if (last_run_attempted_ && overwritten > 0) {
      // Host copies back into host buffers cannot fail once the buffers are readable; if they
      // ever were not, claiming nothing is the only honest state.
      if (!restore_prefix(saved, overwritten)) current_length_ = 0;
    }
    return std::unexpected(logits.error());
  }
  // The length becomes the new prompt length; for example, a held length of 6 followed by a
  // 4-token prefill leaves 4.
  current_length_ = tokens;
  return logits;
}

// Each buffer is row-major [B, MAX_LEN, KV_DIM], so batch row r starts r * row bytes in. With
// MAX_LEN 8, KV_DIM 4 and Float16, row is 64 bytes, and 3 positions copy 24 bytes per batch row.
// The copies are taken from primary, which holds the latest cache in either mode.
Result<std::vector<std::vector<std::byte>>> StaticCacheSession::save_prefix(std::uint64_t positions) const {
  const std::size_t element = element_type_.byte_size();
  const auto row = static_cast<std::size_t>(max_length_) * static_cast<std::size_t>(kv_dim_) * element;
  const auto kept = static_cast<std::size_t>(positions) * static_cast<std::size_t>(kv_dim_) * element;
  const auto rows = static_cast<std::size_t>(batch_size_);
  std::vector<std::vector<std::byte>> saved;
  saved.reserve(buffers_.size());
  for (const auto& buffer : buffers_) {
    auto data = buffer.primary->data_ptr();
    if (!data) return std::unexpected(data.error());
    const auto* bytes = static_cast<const std::byte*>(*data);
    std::vector<std::byte> copy(rows * kept);
    for (std::size_t r = 0; r < rows; ++r) std::memcpy(copy.data() + r * kept, bytes + r * row, kept);
    saved.push_back(std::move(copy));
  }
  return saved;
}

// Writes back to the same offsets save_prefix read from; a copy made for a different set of
// buffers is refused.
Result<void> StaticCacheSession::restore_prefix(const std::vector<std::vector<std::byte>>& saved,
                                                std::uint64_t positions) {
  const std::size_t element = element_type_.byte_size();
  const auto row = static_cast<std::size_t>(max_length_) * static_cast<std::size_t>(kv_dim_) * element;
  const auto kept = static_cast<std::size_t>(positions) * static_cast<std::size_t>(kv_dim_) * element;
  const auto rows = static_cast<std::size_t>(batch_size_);
  if (saved.size() != buffers_.size()) {
    return std::unexpected(invalid("static-cache prefix copy does not match the buffers"));
  }
  for (std::size_t i = 0; i < buffers_.size(); ++i) {
    auto data = buffers_[i].primary->data_ptr();
    if (!data) return std::unexpected(data.error());
    auto* bytes = static_cast<std::byte*>(*data);
    for (std::size_t r = 0; r < rows; ++r) std::memcpy(bytes + r * row, saved[i].data() + r * kept, kept);
  }
  return {};
}

Result<Tensor> StaticCacheSession::step(std::span<const std::int64_t> input_ids,
                                        std::span<const std::int64_t> position_ids) {
  // Exactly one token per batch row.
  if (input_ids.size() != static_cast<std::uint64_t>(batch_size_)) {
    return std::unexpected(
        invalid(fmt::format("static-cache step expects {} token ids, got {}", batch_size_, input_ids.size())));
  }
  // Writes at offset current_length_; once the length reaches max_length_, write_and_run refuses
  // the write.
  if (auto r = write_and_run(input_ids, position_ids, 1, current_length_); !r) return std::unexpected(r.error());
  // The step wrote only at the current length, so without logits the held positions stand.
  auto logits = take_logits();
  if (!logits) return std::unexpected(logits.error());
  current_length_ += 1;
  return logits;
}

// Only shrinks the count. Positions past it stay in the buffers but fall outside nonpad_kv_seqlen,
// and later writes overwrite them.
Result<void> StaticCacheSession::rewind(std::uint64_t length) {
  if (length > current_length_) {
    return std::unexpected(
        invalid(fmt::format("cannot rewind static cache from {} to larger length {}", current_length_, length)));
  }
  current_length_ = length;
  return {};
}

Result<void> StaticCacheSession::write_and_run(std::span<const std::int64_t> input_ids,
                                               std::span<const std::int64_t> position_ids, std::uint64_t tokens,
                                               std::uint64_t offset) {
  // Reset on entry, so a failure before bind_and_run reports that nothing was attempted; prefill
  // relies on this.
  last_run_attempted_ = false;
  // For example, offset 4095 plus 1 token fits a capacity of 4096, but 2 tokens do not; a sum that
  // overflows is also refused.
  auto end = common::checked_add<std::uint64_t>(offset, tokens);
  if (!end || *end > static_cast<std::uint64_t>(max_length_)) {
    return std::unexpected(invalid(fmt::format("static-cache write {}..{} exceeds capacity {}", offset,
                                               end.value_or(std::numeric_limits<std::uint64_t>::max()), max_length_)));
  }

  // The inputs are made and checked once, before any run: a bad input is the caller's error,
  // never a reason to try the handle-swap fallback.
  auto inputs = prepare_inputs(input_ids, position_ids, tokens, offset);
  if (!inputs) return std::unexpected(inputs.error());
  // The binding views the previous run's inputs until it is cleared in bind_and_run.
  std::vector<Tensor> previous = std::exchange(run_inputs_, std::move(*inputs));

  // From here on, the bound caches may have been written, even if the run fails.
  last_run_attempted_ = true;
  auto first = bind_and_run();
  if (first) return {};
  // Once in handle-swap mode, a failure is returned as is, with no further retry.
  if (handle_swap_) return first;

  // Alternates are zeroed buffers with the primary's shape and dtype; a buffer that already has
  // one keeps it.
  for (auto& buffer : buffers_) {
    if (buffer.alternate) continue;
    const Tensor& primary = *buffer.primary;
    auto alternate = allocate_static_tensor(std::vector<std::int64_t>(primary.shape().begin(), primary.shape().end()),
                                            primary.element_type());
    if (!alternate) return std::unexpected(alternate.error());
    buffer.alternate = std::make_shared<Tensor>(std::move(*alternate));
  }
  // The switch is never undone, so every later run uses separate input and output buffers.
  handle_swap_ = true;
  auto second = bind_and_run();
  if (second) return {};
  return std::unexpected(invalid(fmt::format("static-cache in-place alias run failed ({}); handle-swap fallback also failed ({})",
                                             first.error().to_string(), second.error().to_string())));
}

// The tensors come in the order ids, positions (only when the graph takes them), write_indices and
// nonpad_kv_seqlen, and bind_and_run indexes by that order. With batch 2, 3 tokens and offset 5,
// ids are [2, 3], write_indices are [5, 5] and nonpad_kv_seqlen is [8, 8].
Result<std::vector<Tensor>> StaticCacheSession::prepare_inputs(std::span<const std::int64_t> input_ids,
                                                              std::span<const std::int64_t> position_ids,
                                                              std::uint64_t tokens, std::uint64_t offset) const {
  const auto t = static_cast<std::int64_t>(tokens);
  const auto o = static_cast<std::int64_t>(offset);
  std::vector<Tensor> inputs;
  auto ids = Tensor::from_i64_slice(input_ids, {batch_size_, t});
  if (!ids) return std::unexpected(ids.error());
  inputs.push_back(std::move(*ids));
  if (has_position_ids_) {
    // position_ids are ignored when the graph has no such input; when it does, they need one entry
    // per input id.
    if (position_ids.size() != input_ids.size()) {
      return std::unexpected(invalid("position_ids length must match input_ids length"));
    }
    auto positions = Tensor::from_i64_slice(position_ids, {batch_size_, t});
    if (!positions) return std::unexpected(positions.error());
    inputs.push_back(std::move(*positions));
  }
  const auto batch = static_cast<std::size_t>(batch_size_);
  auto write = Tensor::from_i64(std::vector<std::int64_t>(batch, o), {batch_size_});
  if (!write) return std::unexpected(write.error());
  inputs.push_back(std::move(*write));
  auto valid = Tensor::from_i64(std::vector<std::int64_t>(batch, o + t), {batch_size_});
  if (!valid) return std::unexpected(valid.error());
  inputs.push_back(std::move(*valid));

  // A static-cache graph takes nothing but these inputs and its caches.
  for (const auto& name : session_->input_names()) {
    // Any input that is neither one of these nor a cache buffer fails here, before anything is
    // bound or run.
    if (name == kInputIds || name == kWriteIndices || name == kNonpadSeqlen) continue;
    if (name == kPositionIds) {
      if (!has_position_ids_) return std::unexpected(invalid("model requires position_ids but none were prepared"));
      continue;
    }
    const bool is_cache = std::any_of(buffers_.begin(), buffers_.end(),
                                      [&](const Buffer& b) { return b.input_name == name; });
    if (!is_cache) return std::unexpected(invalid(fmt::format("unsupported static-cache input '{}'", name)));
  }
  return inputs;
}

Result<void> StaticCacheSession::bind_and_run() {
  // The indices shift by one when there is no position_ids tensor, mirroring the order in
  // prepare_inputs.
  const Tensor& ids = run_inputs_[0];
  const Tensor* positions = has_position_ids_ ? &run_inputs_[1] : nullptr;
  const Tensor& write = run_inputs_[has_position_ids_ ? 2 : 1];
  const Tensor& valid = run_inputs_[has_position_ids_ ? 3 : 2];

  // Clearing releases the binding's views of the previous run's inputs, which write_and_run kept
  // alive until this point.
  if (auto r = binding_.clear(); !r) return r;
  for (const auto& name : session_->input_names()) {
    const Tensor* tensor = nullptr;
    if (name == kInputIds) {
      tensor = &ids;
    } else if (name == kPositionIds) {
      tensor = positions;
    } else if (name == kWriteIndices) {
      tensor = &write;
    } else if (name == kNonpadSeqlen) {
      tensor = &valid;
    } else {
      for (const auto& buffer : buffers_) {
        // Cache inputs always read primary, which after a swap is the cache written last.
        if (buffer.input_name == name) tensor = buffer.primary.get();
      }
    }
    if (tensor == nullptr) return std::unexpected(invalid(fmt::format("unsupported static-cache input '{}'", name)));
    if (auto r = binding_.bind_input(name, *tensor); !r) return r;
  }

  auto cpu = MemoryInfo::cpu();
  if (!cpu) return std::unexpected(cpu.error());
  for (const auto& name : session_->output_names()) {
    auto buffer = std::find_if(buffers_.begin(), buffers_.end(), [&](const Buffer& b) { return b.output_name == name; });
    Result<void> r;
    if (buffer == buffers_.end()) {
      // Outputs that are not caches, such as logits, are left for ONNX Runtime to allocate in CPU
      // memory.
      r = binding_.bind_output_to_device(name, *cpu);
    } else if (!handle_swap_) {
      r = binding_.bind_output(name, *buffer->primary);  // in place: input and output are one tensor
    } else if (buffer->alternate) {
      // In handle-swap mode each cache is written into its alternate, so a layer's input and
      // output are different tensors.
      r = binding_.bind_output(name, *buffer->alternate);
    } else {
      r = std::unexpected(invalid(fmt::format("missing static-cache alternate buffer for '{}'", name)));
    }
    if (!r) return r;
  }

  if (auto r = session_->run_with_binding(binding_); !r) return r;
  if (handle_swap_) {
    // The caches just written become the next run's inputs.
    for (auto& buffer : buffers_) {
      if (!buffer.alternate) {
        return std::unexpected(invalid(fmt::format("missing static-cache alternate buffer for '{}'", buffer.output_name)));
      }
    }
    // Swapping only after a successful run means a failed run leaves primary holding the last good
    // cache. For example, a run that reads A and writes B leaves B as primary.
    for (auto& buffer : buffers_) std::swap(buffer.primary, buffer.alternate);
  }
  return {};
}

// Every cache OrtValue, primary and alternate, is passed as a skip entry to output_values. Outputs
// are matched to names by index, and the first logits-named output is returned.
Result<Tensor> StaticCacheSession::take_logits() {
  std::vector<OrtValue*> skip;
  for (const auto& buffer : buffers_) {
    skip.push_back(buffer.primary->value());
    if (buffer.alternate) skip.push_back(buffer.alternate->value());
  }
  auto values = binding_.output_values(skip);
  if (!values) return std::unexpected(values.error());
  const auto& names = session_->output_names();
  for (std::size_t i = 0; i < names.size() && i < values->size(); ++i) {
    if (!is_logits_name(names[i])) continue;
    // An empty slot at the logits index means that output was one of the skipped cache values.
    if (!(*values)[i]) return std::unexpected(invalid("logits unexpectedly aliased a KV buffer"));
    return std::move(*(*values)[i]);
  }
  return std::unexpected(invalid("model did not produce logits"));
}

}  // namespace corvane::ort
