#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "onnx/ir/graph.h"
#include "onnx/loader/load_error.h"
#include "onnx/loader/proto.h"
#include "onnx/loader/scope.h"

namespace corvane::onnx::loader {

// A whole data file mapped read-only; unmapped when dropped.
class MappedFile {
 public:
  MappedFile(const std::uint8_t* data, std::uint64_t length, std::uint64_t identity)
      : data_(data), length_(length), identity_(identity) {}
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const std::uint8_t> bytes() const { return {data_, static_cast<std::size_t>(length_)}; }
  std::uint64_t length() const { return length_; }
  std::uint64_t identity() const { return identity_; }

 private:
  const std::uint8_t* data_;
  std::uint64_t length_;
  std::uint64_t identity_;
};

// The initializer data of one loaded model and the mappings of its external data files.
class WeightStore {
 public:
  std::unordered_map<ir::ValueId, ir::TensorData> initializers;
  std::map<std::filesystem::path, std::unique_ptr<MappedFile>> mappings;

  // Maps `path` unless it is mapped already.
  std::expected<void, LoadError> map_file(const std::filesystem::path& path);

  // The bytes of `tensor`: inline bytes, or the window of its mapped file; nothing when the
  // file is not in this store or the window does not fit it. The view lives as long as the
  // store.
  std::optional<std::span<const std::uint8_t>> initializer_bytes(const ir::TensorData& tensor) const;
};

namespace weights {

// One TensorData per main-graph initializer that `scope` names; external data files are
// checked against the model directory and mapped once each. What the store takes is charged to
// `budget` when given. With `spent` (the same model, writable) the texts of String tensors move
// out of the decoded message instead of being copied.
std::expected<WeightStore, LoadError> load_external_data(const proto::ModelProto& model,
                                                         const std::filesystem::path& directory,
                                                         const Scope& scope, common::Budget* budget = nullptr,
                                                         proto::ModelProto* spent = nullptr);

// The path of `location` inside `directory`, or why it is refused. Only the text decides:
// symbolic links found inside the directory are the user's own layout (model caches link each
// file of a snapshot to a shared blob) and are followed wherever they lead.
std::expected<std::filesystem::path, std::string> check_external_path(
    const std::filesystem::path& directory, std::string_view location);

// The in-model payload of `tensor` as little-endian bytes (or texts for String). A payload
// whose size does not match `dims` is refused.
std::expected<ir::TensorData, LoadError> decode_tensor_payload(const proto::TensorProto& tensor,
                                                               ir::DataType dtype,
                                                               std::span<const std::uint64_t> dims);
// What decode_tensor_payload builds for `tensor`, in bytes; with `texts_moved` the texts of a
// String tensor are taken over from the decoded message and cost nothing new.
std::uint64_t payload_cost(const proto::TensorProto& tensor, bool texts_moved = false);

// Shapes read from a model have at most this many dimensions. ONNX Runtime's GPU kernels handle
// at most 8 and numpy at most 64; a longer list only serves to make the loader allocate.
inline constexpr std::size_t kMaxRank = 64;
static_assert(kMaxRank < proto::kKeptDims, "the decoder must keep enough dimensions to tell a refused rank");

// Refuses a shape of `rank` dimensions past kMaxRank, naming `what`.
std::expected<void, LoadError> check_rank(std::size_t rank, std::string_view what);

// The dimensions of a tensor from the file (`dims` as decoded and the `extra_dims` counted past
// them); too many, or a negative one, is an error naming `what`.
std::expected<std::vector<std::uint64_t>, LoadError> tensor_dims(std::span<const std::int64_t> dims,
                                                                 std::uint64_t extra_dims, std::string_view what);

}  // namespace weights
}  // namespace corvane::onnx::loader
