#pragma once

// What the proposer head sessions (EAGLE-3, MTP, shared-KV) share: role-name matching, the
// pairing of a head's own KV inputs and outputs, the attention mask and position inputs, and
// reading the last position's row of an output.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ort/binding.h"
#include "ort/decode_session.h"
#include "ort/error.h"
#include "ort/session.h"
#include "ort/tensor.h"

namespace corvane::ort::heads {

// True when `name`, ASCII-lowered, equals the lower-case role name `expected` or ends with
// "." followed by it (Model.Inputs_Embeds matches "inputs_embeds"; myinputs_embeds does not).
bool io_name_matches(std::string_view name, std::string_view expected);

// The first entry whose name matches the role, or null.
const SessionIoInfo* find_role(std::span<const SessionIoInfo> list, std::string_view role);

// The layer key that pairs a present output with its past input (see kv_layer_key).
std::optional<std::string> kv_pairing_key(std::string_view name);

// The head's KV pairs, in output order: every output whose lowered name holds "present" and
// "key" or "value" and whose pairing key some input shares. The past input must be Float32 or
// Float16 of rank 3 or more; `kind` ("EAGLE-3", "MTP") names the head in the errors.
Result<std::vector<KvLayerIo>> discover_kv(std::span<const SessionIoInfo> inputs,
                                           std::span<const SessionIoInfo> outputs, std::string_view kind);

// The KV geometry the load checks read: from the first pair (dimension 1 and the last
// dimension of its past input), and the number of pairs whose present key ends with "key".
struct KvSummary {
  std::uint64_t kv_heads = 0;
  std::uint64_t head_dim = 0;
  std::uint64_t num_layers = 0;
  TensorElementType kv_element_type = TensorElementType::Float32;
};
KvSummary summarize_kv(std::span<const KvLayerIo> layers);

// Int64 ones [batch, total].
Result<Tensor> attention_mask_ones(std::uint64_t batch, std::uint64_t total);
// Int64 [batch, positions], each row start, start + 1, ...
Result<Tensor> position_range(std::uint64_t batch, std::uint64_t positions, std::int64_t start);

// The attention mask and position ids a head takes, held while they are bound.
struct MaskAndPositions {
  std::optional<Tensor> mask;
  std::optional<Tensor> position_ids;
};

// Binds the head's attention mask (ones over `mask_len` positions) and its position ids
// (`positions` of them from `start`), each when the head has that input (its name is set);
// `held` keeps the tensors alive until the run.
Result<void> bind_mask_and_positions(IoBinding& binding, const std::optional<std::string>& mask_name,
                                     const std::optional<std::string>& positions_name, std::uint64_t batch,
                                     std::uint64_t mask_len, std::uint64_t positions, std::int64_t start,
                                     MaskAndPositions& held);

// Binds each pair's past input: the tensor held under its past name (unless `stateless`), else
// a new tensor with no positions. `kind` names the head in the static-dimension error
// ("EAGLE-3 KV").
Result<void> bind_past_kv(std::span<const KvLayerIo> layers, IoBinding& binding, const KvMap& kv, bool stateless,
                          std::string_view kind);

// Binds every output of `session` to CPU memory, runs, and returns the outputs in session
// output order.
Result<std::vector<Tensor>> run_to_host(const Session& session, IoBinding& binding);

// The last `width` values of an output read as f32 (Float16 and BFloat16 widened; `widen`
// false refuses anything but Float32). Fails with "{what} output length {} is not a positive
// multiple of width {}" unless the length is a positive multiple of a positive width.
Result<std::vector<float>> last_row(const Tensor& tensor, std::uint64_t width, bool widen, std::string_view what);

}  // namespace corvane::ort::heads
