/*
 * Host-side helpers for decoder KV tensors and graph ports. Name matching pairs past inputs with
 * present outputs by their lower-cased names with the prefix removed, and PortIndex and
 * KvNameIndex turn repeated name searches into hash lookups. split_at reduces a shape to outer,
 * axis-length and inner element counts. The cut and join templates use those counts to slice or
 * concatenate flat row-major buffers along one axis. slice_kv_tensor and concat_kv_tensors check
 * shapes and dtypes, read the elements, and build new tensors from the buffers. The remaining
 * functions copy tensors, allocate zeroed 16-bit state, and turn Gather out-of-bounds runtime
 * errors into a context-length message.
 */
#include "engine/decode/kv_tensors.h"

#include <array>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "common/checked.h"
#include "common/excerpt.h"

namespace corvane::engine::decode {

using common::make_error;
using ort::Tensor;
using ort::TensorElementType;

namespace {

// Lower-cases ASCII only: bytes outside 'A'..'Z', including UTF-8 sequences, pass through
// unchanged, so the marker searches below ignore case only for ASCII letters.
std::string lower(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// These are substring tests, not prefix tests. For example "past_key_values.0.key" contains both
// "past" and "key" and qualifies, while "past_length" contains neither "key" nor "value" and does
// not.
bool kv_role(std::string_view name, std::string_view marker) {
  const std::string low = lower(name);
  return low.find(marker) != std::string::npos &&
         (low.find("key") != std::string::npos || low.find("value") != std::string::npos);
}

// Products of the dims before and after `axis`; none on overflow or a negative dim.
struct AxisSplit {
  std::uint64_t outer = 1;
  // Stays 0 when axis is not below the rank, because only the i == axis branch sets it; every dim
  // then goes into outer.
  std::uint64_t length = 0;
  std::uint64_t inner = 1;
};

// Example: shape [1, 8, 10, 64] at axis 2 gives outer 1*8 = 8, length 10 and inner 64, so element
// (b, h, s, d) sits at ((b*8 + h)*10 + s)*64 + d. Only the outer and inner products are
// overflow-checked; the axis dim is stored as given.
std::optional<AxisSplit> split_at(std::span<const std::int64_t> shape, std::size_t axis) {
  AxisSplit s;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] < 0) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(shape[i]);
    if (i < axis) {
      auto v = common::checked_mul(s.outer, d);
      if (!v) return std::nullopt;
      s.outer = *v;
    } else if (i > axis) {
      auto v = common::checked_mul(s.inner, d);
      if (!v) return std::nullopt;
      s.inner = *v;
    } else {
      s.length = d;
    }
  }
  return s;
}

// For each outer index, copies count*inner contiguous elements starting at axis position start.
// Example with outer 8, length 10, inner 64, start 2, count 3: for o = 1 the run begins at (1*10 +
// 2)*64 = 768 and spans 192 elements. Nothing is bounds-checked here, so callers must first ensure
// start + count <= length and that data holds outer*length*inner elements.
template <typename T>
std::vector<T> cut(std::span<const T> data, const AxisSplit& s, std::uint64_t start, std::uint64_t count) {
  std::vector<T> out;
  out.reserve(s.outer * count * s.inner);
  for (std::uint64_t o = 0; o < s.outer; ++o) {
    const std::uint64_t from = (o * s.length + start) * s.inner;
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(from),
               data.begin() + static_cast<std::ptrdiff_t>(from + count * s.inner));
  }
  return out;
}

// For each outer index, appends the whole axis block of first and then that of second. Only
// a.outer is iterated, so the two shapes must agree on every dim except the axis. Example:
// a.length 4, b.length 1 and inner 64 give 256 then 64 elements per outer index, which makes a
// result axis of 5.
template <typename T>
std::vector<T> join(std::span<const T> first, std::span<const T> second, const AxisSplit& a, const AxisSplit& b) {
  std::vector<T> out;
  out.reserve(first.size() + second.size());
  const std::uint64_t block_a = a.length * a.inner;
  const std::uint64_t block_b = b.length * b.inner;
  for (std::uint64_t o = 0; o < a.outer; ++o) {
    auto fa = first.begin() + static_cast<std::ptrdiff_t>(o * block_a);
    out.insert(out.end(), fa, fa + static_cast<std::ptrdiff_t>(block_a));
    auto fb = second.begin() + static_cast<std::ptrdiff_t>(o * block_b);
    out.insert(out.end(), fb, fb + static_cast<std::ptrdiff_t>(block_b));
  }
  return out;
}

}  // namespace

std::string format_names(std::span<const std::string> names) {
  // A graph may have millions of inputs and names of megabytes: the list is quoted in bounded pieces.
  const auto quoted = [](const std::string& name) { return '"' + common::excerpt(name) + '"'; };
  return '[' + common::join_bounded(names, ", ", quoted, std::numeric_limits<std::size_t>::max()) + ']';
}

bool past_kv_role(std::string_view name) { return kv_role(name, "past"); }
bool present_kv_role(std::string_view name) { return kv_role(name, "present"); }

// Lower-cases before testing the prefixes, so matching ignores case, and returns only the
// remainder. For example "past_key_values.0.key" and "Present.0.Key" both yield "0.key", which is
// how a past input and a present output are paired. The result is lower-cased, so it serves as a
// lookup key, not as a graph name.
std::optional<std::string> normalize_kv_name(std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::string low = lower(name);
  static constexpr std::array<std::string_view, 4> kPrefixes = {"past_key_values.", "present_key_values.", "past.",
                                                                 "present."};
  for (auto prefix : kPrefixes) {
    if (low.starts_with(prefix)) return low.substr(prefix.size());
  }
  return std::nullopt;
}

// Builds a full index for a single lookup, so each call costs time linear in the candidates;
// KvNameIndex avoids that when many names are matched against the same list.
const std::string* find_kv_name(std::string_view name, std::span<const std::string> candidates) {
  return KvNameIndex(candidates).find(name);
}

// Stores pointers to the candidate strings themselves, so the candidates must outlive the index.
// Candidates without a recognised prefix are skipped, and try_emplace keeps the first candidate of
// a repeated key.
KvNameIndex::KvNameIndex(std::span<const std::string> candidates) {
  by_key_.reserve(candidates.size());
  for (const auto& candidate : candidates) {
    if (auto key = normalize_kv_name(candidate)) by_key_.try_emplace(std::move(*key), &candidate);
  }
}

// A name that normalises to nothing, such as one without a recognised prefix, finds nothing, even
// when an identical candidate string exists.
const std::string* KvNameIndex::find(std::string_view name) const {
  const auto key = normalize_kv_name(name);
  if (!key) return nullptr;
  const auto it = by_key_.find(*key);
  return it == by_key_.end() ? nullptr : it->second;
}

// Keys are string_views into ports[i].name, which is another reason the ports must outlive the
// index; try_emplace keeps the first index of a duplicated name.
PortIndex::PortIndex(std::span<const ort::SessionIoInfo> ports) : ports_(ports) {
  at_.reserve(ports.size());
  for (std::size_t i = 0; i < ports.size(); ++i) at_.try_emplace(ports[i].name, i);
}

const ort::SessionIoInfo* PortIndex::find(std::string_view name) const {
  const auto at = position(name);
  return at ? &ports_[*at] : nullptr;
}

std::optional<std::size_t> PortIndex::position(std::string_view name) const {
  const auto it = at_.find(name);
  if (it == at_.end()) return std::nullopt;
  return it->second;
}

// Reads the elements into a host vector with the accessor for the dtype, then builds a tensor of
// the same shape from that vector. A read failure keeps the runtime's text through from_ort; a
// construction failure is prefixed with the dtype name. Every other dtype is an error.
Result<Tensor> clone_cached_tensor(const Tensor& tensor) {
  std::vector<std::int64_t> shape(tensor.shape().begin(), tensor.shape().end());
  auto wrap = [](const char* type, ort::Result<Tensor> made) -> Result<Tensor> {
    if (!made) return std::unexpected(make_error("Failed to clone {} ORT value: {}", type, made.error().to_string()));
    return std::move(*made);
  };
  switch (tensor.element_type()) {
    case TensorElementType::Float32: {
      auto data = tensor.to_f32_vec();
      if (!data) return std::unexpected(from_ort(data.error()));
      return wrap("Float32", Tensor::from_f32(std::move(*data), std::move(shape)));
    }
    case TensorElementType::Float16: {
      auto data = tensor.to_f16_bits();
      if (!data) return std::unexpected(from_ort(data.error()));
      return wrap("Float16", Tensor::from_f16_bits(std::move(*data), std::move(shape)));
    }
    case TensorElementType::BFloat16: {
      auto data = tensor.to_bf16_bits();
      if (!data) return std::unexpected(from_ort(data.error()));
      return wrap("BFloat16", Tensor::from_bf16_bits(std::move(*data), std::move(shape)));
    }
    case TensorElementType::Int64: {
      auto data = tensor.to_i64_vec();
      if (!data) return std::unexpected(from_ort(data.error()));
      return wrap("Int64", Tensor::from_i64(std::move(*data), std::move(shape)));
    }
    default: break;
  }
  return std::unexpected(make_error("unsupported cached ORT value dtype: {}", tensor.element_type()));
}

// Checks come first: the axis must be within the rank, its length must be non-negative, and start
// + count must neither overflow nor pass the length. Example: length 10, start 8, count 3 gives
// end 11, which is rejected as "[8..11) exceeds axis length 10"; start 10 with count 0 is accepted
// and yields an empty axis.
Result<Tensor> slice_kv_tensor(const Tensor& tensor, std::size_t axis, std::uint64_t start, std::uint64_t count) {
  auto shape_in = tensor.shape();
  if (axis >= shape_in.size()) return std::unexpected(EngineError("KV slice axis is out of bounds"));
  if (shape_in[axis] < 0) return std::unexpected(EngineError("KV slice axis length is negative"));
  const auto length = static_cast<std::uint64_t>(shape_in[axis]);
  auto end = common::checked_add(start, count);
  if (!end || *end > length) {
    return std::unexpected(make_error("KV slice [{}..{}) exceeds axis length {}", start,
                                      end ? fmt::format("{}", *end) : std::string("overflow"), length));
  }
  auto split = split_at(shape_in, axis);
  if (!split) return std::unexpected(make_error("KV tensor shape {} is invalid", ort::format_shape(shape_in)));
  std::vector<std::int64_t> shape(shape_in.begin(), shape_in.end());
  // Only the sliced axis changes; count fits int64 because it is at most the axis length, which
  // was itself an int64.
  shape[axis] = static_cast<std::int64_t>(count);
  auto wrap = [](ort::Result<Tensor> made) -> Result<Tensor> {
    if (!made) return std::unexpected(make_error("Failed to slice cached KV tensor: {}", made.error().to_string()));
    return std::move(*made);
  };
  // The kept runs are copied straight out of the tensor's own memory.
  const auto in_place = [&]<typename T>(const T*) -> std::optional<std::span<const T>> {
    if (!tensor.is_host_accessible()) return std::nullopt;
    auto data = tensor.data_ptr();
    if (!data) return std::nullopt;
    return std::span<const T>(static_cast<const T*>(*data), tensor.element_count());
  };
  switch (tensor.element_type()) {
    case TensorElementType::Float32: {
      if (auto data = in_place(static_cast<const float*>(nullptr))) {
        return wrap(Tensor::from_f32(cut<float>(*data, *split, start, count), std::move(shape)));
      }
      auto data = tensor.to_f32_vec();
      if (!data) return std::unexpected(from_ort(data.error()));
      return wrap(Tensor::from_f32(cut<float>(*data, *split, start, count), std::move(shape)));
    }
    // Float16 and BFloat16 share one path because cut only moves 16-bit words. The bits are copied
    // unchanged, and the result is rebuilt with the factory for the input's dtype.
    case TensorElementType::Float16:
    case TensorElementType::BFloat16: {
      const bool half = tensor.element_type() == TensorElementType::Float16;
      std::vector<std::uint16_t> kept;
      if (auto data = in_place(static_cast<const std::uint16_t*>(nullptr))) {
        kept = cut<std::uint16_t>(*data, *split, start, count);
      } else {
        auto bits = half ? tensor.to_f16_bits() : tensor.to_bf16_bits();
        if (!bits) return std::unexpected(from_ort(bits.error()));
        kept = cut<std::uint16_t>(*bits, *split, start, count);
      }
      return wrap(half ? Tensor::from_f16_bits(std::move(kept), std::move(shape))
                       : Tensor::from_bf16_bits(std::move(kept), std::move(shape)));
    }
    // Int64 and every other dtype fall through to the error, whereas clone_cached_tensor does copy
    // Int64.
    default: break;
  }
  return std::unexpected(make_error("cannot slice cached KV tensor with dtype {}", tensor.element_type()));
}

// Returns an empty vector when either shape has a negative dim or an overflowing product, which
// looks the same as joining two empty tensors; concat_kv_tensors checks both shapes before calling
// it.
std::vector<std::uint16_t> concat_half_tensors(std::span<const std::uint16_t> first,
                                               std::span<const std::uint16_t> second,
                                               std::span<const std::int64_t> first_shape,
                                               std::span<const std::int64_t> second_shape, std::size_t axis) {
  auto a = split_at(first_shape, axis);
  auto b = split_at(second_shape, axis);
  if (!a || !b) return {};
  return join<std::uint16_t>(first, second, *a, *b);
}

// Every dim except the axis must match and the dtypes must agree, which makes outer and inner
// equal for both tensors, as join requires. Example: [1, 8, 4, 64] and [1, 8, 2, 64] on axis 2
// give [1, 8, 6, 64]. Both tensors are read through copying accessors; unlike slice_kv_tensor,
// there is no in-place path.
Result<Tensor> concat_kv_tensors(const Tensor& first, const Tensor& second, std::size_t axis) {
  auto sa = first.shape();
  auto sb = second.shape();
  if (sa.size() != sb.size()) return std::unexpected(EngineError("cannot concatenate KV tensors of differing rank"));
  if (axis >= sa.size()) return std::unexpected(EngineError("KV slice axis is out of bounds"));
  for (std::size_t i = 0; i < sa.size(); ++i) {
    if (i != axis && sa[i] != sb[i]) {
      return std::unexpected(make_error("cannot concatenate KV tensors: mismatched shape on axis {}", i));
    }
  }
  if (first.element_type() != second.element_type()) {
    return std::unexpected(EngineError("cannot concatenate KV tensors of differing dtype"));
  }
  auto a = split_at(sa, axis);
  auto b = split_at(sb, axis);
  if (!a || !b) return std::unexpected(make_error("KV tensor shape {} is invalid", ort::format_shape(sa)));
  std::vector<std::int64_t> shape(sa.begin(), sa.end());
  shape[axis] = sa[axis] + sb[axis];
  auto wrap = [](ort::Result<Tensor> made) -> Result<Tensor> {
    if (!made) {
      return std::unexpected(make_error("Failed to concatenate cached KV tensor: {}", made.error().to_string()));
    }
    return std::move(*made);
  };
  switch (first.element_type()) {
    case TensorElementType::Float32: {
      auto x = first.to_f32_vec();
      if (!x) return std::unexpected(from_ort(x.error()));
      auto y = second.to_f32_vec();
      if (!y) return std::unexpected(from_ort(y.error()));
      return wrap(Tensor::from_f32(join<float>(*x, *y, *a, *b), std::move(shape)));
    }
    case TensorElementType::Float16:
    case TensorElementType::BFloat16: {
      const bool f16 = first.element_type() == TensorElementType::Float16;
      auto x = f16 ? first.to_f16_bits() : first.to_bf16_bits();
      if (!x) return std::unexpected(from_ort(x.error()));
      auto y = f16 ? second.to_f16_bits() : second.to_bf16_bits();
      if (!y) return std::unexpected(from_ort(y.error()));
      auto joined = concat_half_tensors(*x, *y, sa, sb, axis);
      return wrap(f16 ? Tensor::from_f16_bits(std::move(joined), std::move(shape))
                      : Tensor::from_bf16_bits(std::move(joined), std::move(shape)));
    }
    default: break;
  }
  return std::unexpected(make_error("cannot concatenate cached KV tensor with dtype {}", first.element_type()));
}

// count is an element count. At 2 bytes each, the byte size is checked against PTRDIFF_MAX before
// allocating, and a bad_alloc comes back as an error naming the input and the byte size instead of
// being thrown.
Result<std::vector<std::uint16_t>> zeroed_half_buffer(std::uint64_t count, std::string_view input) {
  auto bytes = common::checked_mul<std::uint64_t>(count, 2);
  if (!bytes || *bytes > static_cast<std::uint64_t>(PTRDIFF_MAX)) {
    return std::unexpected(EngineError("state tensor allocation byte size overflow"));
  }
  try {
    return std::vector<std::uint16_t>(static_cast<std::size_t>(count), 0);
  } catch (const std::bad_alloc& e) {
    return std::unexpected(make_error("failed to allocate {} bytes for loop-state input '{}': {}", *bytes, input,
                                      e.what()));
  }
}

// Matching ignores case. It needs "gather" plus either the exact bounds phrase or both "idx=" and
// "out of"; any other failure keeps the plain run-failure text.
bool is_context_overflow_message(std::string_view text) {
  const std::string low = lower(text);
  if (low.find("gather") == std::string::npos) return false;
  if (low.find("indices element out of data bounds") != std::string::npos) return true;
  return low.find("idx=") != std::string::npos && low.find("out of") != std::string::npos;
}

namespace {
// The runtime's original message fills the single trailing placeholder.
constexpr const char* kContextExceeded =
    "model context length exceeded during ORT decode; configure inference metadata `model.max_sequence_length` "
    "or GenerateOptions::max_context to stop cleanly before the context window is exceeded: {}";
}

EngineError map_run_error(const ort::OrtError& error) {
  const std::string text = error.to_string();
  if (is_context_overflow_message(text)) return EngineError(fmt::format(fmt::runtime(kContextExceeded), text));
  return make_error("ORT session run failed: {}", text);
}

// Unlike map_run_error, this returns a non-matching error unchanged; for a matching one, the
// original error is passed as the second constructor argument next to the new text.
EngineError remap_context_overflow(EngineError error) {
  if (is_context_overflow_message(error.message())) {
    std::string text = fmt::format(fmt::runtime(kContextExceeded), error.message());
    return EngineError(std::move(text), std::move(error));
  }
  return error;
}

// rows is taken by value so the last row can be moved out instead of copied; an empty list is an
// error.
Result<std::vector<float>> last_row(std::vector<std::vector<float>> rows) {
  if (rows.empty()) return std::unexpected(EngineError("logits tensor did not contain any sequence rows"));
  return std::move(rows.back());
}

}  // namespace corvane::engine::decode
