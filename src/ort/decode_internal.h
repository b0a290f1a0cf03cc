#pragma once

// Helpers shared by the decode-session sources; not part of the layer's interface.

#include <cstdint>
#include <vector>

#include "ort/binding.h"
#include "ort/decode_session.h"
#include "ort/env.h"
#include "ort/error.h"
#include "ort/tensor.h"

namespace corvane::ort::detail {

inline constexpr const char* kDecodeTarget = "corvane_ort::decode_session";

// A tensor from `allocator` with every byte zero: a host memset, a CUDA memset, or for other
// device memory a copy of zeros through ONNX Runtime on `env` (a holder of its own when null).
Result<Tensor> allocate_zeroed(std::vector<std::int64_t> shape, TensorElementType type, const Allocator& allocator,
                               const OrtEnvironment* env = nullptr);

// A host tensor of `new_shape` holding, for every index before `axis`, the first `keep`
// positions along `axis` of `source` (a host Float32, Float16 or BFloat16 tensor) and zeros
// after them. `what` names the operation in the dtype error.
Result<Tensor> copy_along_axis(const Tensor& source, std::size_t axis, std::uint64_t keep,
                               std::vector<std::int64_t> new_shape, const char* what);

// A host [1, 1, vocab] copy of logits of `type` left in device memory, made by `sampler`.
Result<Tensor> copy_device_logits_to_host(DeviceSampler& sampler, TensorElementType type, const void* device_logits,
                                          std::uint64_t vocab);

// The output a captured step writes its logits into: the first whose name reads like logits,
// with a static last (vocabulary) dim. Else InvalidArgument "model exposes no logits output" or
// "logits output has no static vocab dim".
Result<const SessionIoInfo*> capture_logits_output(const std::vector<SessionIoInfo>& outputs);

// An empty past tensor for `layer` on the CPU: its declared dims with batch 1 and sequence
// length 0. Every other dim must be static, else InvalidArgument "cannot infer static dimension
// {} for empty {kind} input '{}'" (`kind` is "KV" or "MTP KV").
Result<Tensor> empty_past_tensor(const KvLayerIo& layer, std::string_view kind);

// Test hook: from now on, on this thread, the n-th fallible step of DecodeSession::rewind fails
// (with an error where the step returns one, with std::bad_alloc where it allocates); 0 turns it
// off.
void fail_rewind_step(std::uint64_t n);
// Whether the failure set by fail_rewind_step is still to come.
bool rewind_fault_pending();

}  // namespace corvane::ort::detail
