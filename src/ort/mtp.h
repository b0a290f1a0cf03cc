#pragma once

#include <span>
#include <string_view>

#include "ort/binding.h"
#include "ort/decode_session.h"
#include "ort/error.h"
#include "ort/session.h"

// The KV and state plumbing an MTP proposer head needs from this layer.
namespace corvane::ort::mtp {

// The first output named exactly `name` (byte-exact), or InvalidArgument when there is none.
Result<const SessionIoInfo*> find_state_output(std::span<const SessionIoInfo> outputs, std::string_view name);

// Binds every KV input of a head: the tensor held in `kv` from its previous run (unless the
// head is stateless), else a new tensor holding no positions. Stops at the first error;
// inputs bound before it stay bound.
Result<void> bind_empty_kv_inputs(std::span<const KvLayerIo> layers, IoBinding& binding, const KvMap& kv,
                                  bool stateless);

// The error of a head run whose expected hidden-state length does not fit 64 bits.
OrtError hidden_state_length_overflow();

}  // namespace corvane::ort::mtp
