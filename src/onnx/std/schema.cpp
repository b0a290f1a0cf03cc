/*
 * Builds the process-wide Schema once from the embedded descriptor set. It parses the serialized
 * FileDescriptorSet, adds each file to the private pool in order, then looks up onnx.ModelProto
 * and keeps its prototype from the dynamic factory. Any failure throws std::logic_error. schema()
 * keeps the result behind a function-local static.
 */
#include "onnx/std/schema.h"

#include <limits>
#include <memory>
#include <stdexcept>

#include <google/protobuf/descriptor.pb.h>

#include "onnx/std/schema_internal.h"

namespace corvane::onnx::detail {
namespace {

const Schema* build_schema() {
  auto schema = std::make_unique<Schema>();
  const auto bytes = embedded_descriptor_set();
  google::protobuf::FileDescriptorSet set;
  // ParseFromArray takes an int length, so larger inputs are rejected before the cast could
  // truncate.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      !set.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    throw std::logic_error("the generated ONNX descriptor set must be valid");
  }
  for (const auto& file : set.file()) {
    // BuildFile needs a file's dependencies already in the pool, so the set must list dependencies
    // before their dependents.
    if (schema->pool.BuildFile(file) == nullptr) {
      throw std::logic_error("the generated ONNX descriptor set must be valid");
    }
  }
  const auto* model = schema->pool.FindMessageTypeByName("onnx.ModelProto");
  if (model == nullptr) {
    throw std::logic_error("the ONNX descriptor set must define onnx.ModelProto");
  }
  schema->model_prototype = schema->factory.GetPrototype(model);
  // Ownership passes to the static pointer in schema(). The factory refers to this pool, so they
  // must live together.
  return schema.release();
}

}  // namespace

const Schema& schema() {
  // Built once, shared read-only by every conversion, and never freed: conversions may run
  // during static destruction of other objects.
  static const Schema* const instance = build_schema();
  return *instance;
}

}  // namespace corvane::onnx::detail

namespace corvane::onnx {

const google::protobuf::DescriptorPool& descriptor_pool() { return detail::schema().pool; }

}  // namespace corvane::onnx
