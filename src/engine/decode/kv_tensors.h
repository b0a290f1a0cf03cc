#pragma once

// How decoder graphs name their KV inputs and outputs, the host-side helpers the decode runner
// applies to cached KV tensors, and the mapping of failed runs to context-length messages.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/keyed_hash.h"
#include "engine/engine_error.h"
#include "ort/error.h"
#include "ort/session.h"
#include "ort/tensor.h"

namespace corvane::engine::decode {

// An OrtError carried as an engine error with the runtime layer's own text.
inline EngineError from_ort(const ort::OrtError& error) { return EngineError(error.to_string()); }

// Names as a bracketed list of quoted names: ["a", "b"].
std::string format_names(std::span<const std::string> names);

// The name, ASCII lower-cased, contains "past" (resp. "present") and "key" or "value".
bool past_kv_role(std::string_view name);
bool present_kv_role(std::string_view name);

// The ASCII lower-cased name without its first matching prefix of "past_key_values.",
// "present_key_values.", "past.", "present."; none for an empty name or one without a prefix.
std::optional<std::string> normalize_kv_name(std::string_view name);

// The first candidate whose normalised name equals the normalised `name`.
const std::string* find_kv_name(std::string_view name, std::span<const std::string> candidates);

// Candidates by their normalised name, indexed once, for pairing many names against them: the
// first candidate of a normalised name is the one found, as find_kv_name finds it.
class KvNameIndex {
 public:
  explicit KvNameIndex(std::span<const std::string> candidates);
  const std::string* find(std::string_view name) const;

 private:
  common::KeyedStringMap<const std::string*> by_key_;
};

// Graph ports by name, indexed once: matching declared or paired names against a graph's
// inputs or outputs then takes time linear in both. The first port of a name is the one found,
// as a search from the front finds it. The ports must outlive the index.
class PortIndex {
 public:
  explicit PortIndex(std::span<const ort::SessionIoInfo> ports);
  const ort::SessionIoInfo* find(std::string_view name) const;
  // The port's place in the list.
  std::optional<std::size_t> position(std::string_view name) const;

 private:
  std::span<const ort::SessionIoInfo> ports_;
  std::unordered_map<std::string_view, std::size_t, common::KeyedHash, std::equal_to<>> at_;
};

// A fresh host copy of a Float32, Float16, BFloat16 or Int64 tensor.
Result<ort::Tensor> clone_cached_tensor(const ort::Tensor& tensor);

// The positions [start, start + count) of `axis`, for Float32, Float16 and BFloat16 tensors.
Result<ort::Tensor> slice_kv_tensor(const ort::Tensor& tensor, std::size_t axis, std::uint64_t start,
                                    std::uint64_t count);

// Joins two 16-bit tensors along `axis`: per outer index, the first block, then the second.
std::vector<std::uint16_t> concat_half_tensors(std::span<const std::uint16_t> first,
                                               std::span<const std::uint16_t> second,
                                               std::span<const std::int64_t> first_shape,
                                               std::span<const std::int64_t> second_shape, std::size_t axis);

// Joins two Float32, Float16 or BFloat16 tensors along `axis`.
Result<ort::Tensor> concat_kv_tensors(const ort::Tensor& first, const ort::Tensor& second, std::size_t axis);

// `count` 16-bit zeros; `input` names the loop-state input in the allocation message.
Result<std::vector<std::uint16_t>> zeroed_half_buffer(std::uint64_t count, std::string_view input = {});

// A Gather index past its table: how a model run past its context window shows up.
bool is_context_overflow_message(std::string_view text);
// A failed plain session run: the context-length message or "ORT session run failed: ...".
EngineError map_run_error(const ort::OrtError& error);
// A failed decode-session step: the context-length message, else the error unchanged.
EngineError remap_context_overflow(EngineError error);

// The last of a step's logits rows.
Result<std::vector<float>> last_row(std::vector<std::vector<float>> rows);

}  // namespace corvane::engine::decode
