/*
 * Turns a KvError into one readable sentence, picking the wording by its kind and filling in the
 * numbers or text that the error carries.
 */
#include "kv/error.h"

#include <fmt/format.h>

namespace corvane::kv {

// Kinds with numbers print a_ and then b_, and kinds with text print text_. For example,
// out_of_memory(5, 2) gives "Out of memory: need 5 pages, have 2". Kinds with no items return a
// literal.
std::string KvError::to_string() const {
  switch (kind_) {
    case Kind::SequenceNotFound:
      return fmt::format("Sequence {} not found", a_);
    case Kind::OutOfMemory:
      return fmt::format("Out of memory: need {} pages, have {}", a_, b_);
    case Kind::InvalidPosition:
      return fmt::format("Invalid position {} for sequence length {}", a_, b_);
    case Kind::PositionEvicted:
      return fmt::format("Position {} was evicted; first retained position is {}", a_, b_);
    case Kind::InvalidSlidingWindow:
      return "Sliding-window size must be greater than zero";
    case Kind::TensorStorageNotConfigured:
      return "Tensor storage is not configured for this cache";
    case Kind::InvalidTensorShape:
      return fmt::format("Invalid KV tensor shape: {}", text_);
    case Kind::UnsupportedDtype:
      return fmt::format("Unsupported KV dtype: {}", text_);
    // text_ here holds the name of the axis that was rejected.
    case Kind::UnsupportedQuantizationAxis:
      return fmt::format(
          "Unsupported KV quantization axis '{}': only per-token quantization preserves the "
          "append-without-requantize invariant",
          text_);
    case Kind::InvalidLayer:
      return fmt::format("Invalid KV layer {} for model with {} layers", a_, b_);
    case Kind::InvalidQuantizationConfig:
      return fmt::format("Invalid KV quantization config: {}", text_);
    case Kind::PageNotFound:
      return fmt::format("Page {} not found", a_);
    case Kind::SinkSizeChanged:
      return fmt::format(
          "Sliding-window sink size changed: the sequence keeps {} sink tokens, asked for {}",
          a_, b_);
  }
  // This is reached only when kind_ is outside the listed enumerators, such as a value cast from
  // an out-of-range integer. Every named kind returns inside the switch.
  return "unknown KV error";
}

}  // namespace corvane::kv
