#pragma once

#include <cstdint>
#include <span>

#include <google/protobuf/descriptor.h>

namespace corvane::onnx {

// The ONNX schema (package "onnx", IR version 13) as a serialized FileDescriptorSet, compiled
// into the library at build time.
std::span<const std::uint8_t> embedded_descriptor_set();

// A private pool holding the embedded schema, built on first use (thread-safe) and kept for the
// life of the process. Nothing is registered in protobuf's global registry, so this coexists
// with other copies of the ONNX schema in the process (e.g. Python's onnx package).
const google::protobuf::DescriptorPool& descriptor_pool();

}  // namespace corvane::onnx
