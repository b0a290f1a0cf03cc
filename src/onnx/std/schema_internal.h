#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>

namespace corvane::onnx::detail {

// The process-wide schema: the pool, the factory of dynamic messages over it (thread-safe),
// and the onnx.ModelProto prototype.
struct Schema {
  google::protobuf::DescriptorPool pool;
  google::protobuf::DynamicMessageFactory factory{&pool};
  const google::protobuf::Message* model_prototype = nullptr;
};

const Schema& schema();

}  // namespace corvane::onnx::detail
