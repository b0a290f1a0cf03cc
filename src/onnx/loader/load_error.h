#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>

#include "common/budget.h"
#include "common/error.h"
#include "onnx/ir/build_error.h"
#include "onnx/shape_inference/error.h"

namespace corvane::onnx::loader {

// The one error of loading an ONNX model. Node fields hold the node's label as the raiser
// formatted it (a quoted name, or "<unnamed node #N>"); domains are already "ai.onnx" where
// the model left them empty.
class LoadError {
 public:
  struct Io {
    std::filesystem::path path;
    std::error_code source;
    bool operator==(const Io&) const = default;
  };
  struct ProtobufParse {
    std::string message;
    bool operator==(const ProtobufParse&) const = default;
  };
  struct TextProtoParse {
    std::string message;
    bool operator==(const TextProtoParse&) const = default;
  };
  struct UnsupportedOpset {
    std::string domain;
    std::uint64_t version = 0;
    bool operator==(const UnsupportedOpset&) const = default;
  };
  struct MissingOpsetImport {
    std::string op_type;
    std::string node;
    std::string domain;
    bool operator==(const MissingOpsetImport&) const = default;
  };
  struct UnsupportedControlFlow {
    std::string op_type;
    std::string node;
    std::string domain;
    std::string attr;
    bool operator==(const UnsupportedControlFlow&) const = default;
  };
  struct DanglingTensorRef {
    std::string op_type;
    std::string node;
    std::string domain;
    std::string tensor;
    bool operator==(const DanglingTensorRef&) const = default;
  };
  struct InitializerHasProducer {
    std::string tensor;
    std::string node;
    bool operator==(const InitializerHasProducer&) const = default;
  };
  struct DuplicateValueProducer {
    std::string tensor;
    std::string first;
    std::string second;
    bool operator==(const DuplicateValueProducer&) const = default;
  };
  struct RefAttributeOutsideFunction {
    std::string op_type;
    std::string node;
    std::string domain;
    std::string attr;
    std::string ref_attr_name;
    bool operator==(const RefAttributeOutsideFunction&) const = default;
  };
  struct InvalidIrVersion {
    std::int64_t ir_version = 0;
    bool operator==(const InvalidIrVersion&) const = default;
  };
  struct MissingModelOpsetImport {
    std::int64_t ir_version = 0;
    bool operator==(const MissingModelOpsetImport&) const = default;
  };
  struct SubgraphInputShadowsInitializer {
    std::string tensor;
    bool operator==(const SubgraphInputShadowsInitializer&) const = default;
  };
  struct GraphOutputMissingProducer {
    std::string tensor;
    bool operator==(const GraphOutputMissingProducer&) const = default;
  };
  struct ExternalDataNotFound {
    std::filesystem::path path;
    bool operator==(const ExternalDataNotFound&) const = default;
  };
  struct ExternalDataPath {
    std::string path;
    std::string reason;
    bool operator==(const ExternalDataPath&) const = default;
  };
  struct Mmap {
    std::string message;
    bool operator==(const Mmap&) const = default;
  };
  struct EpContext {
    std::string message;
    bool operator==(const EpContext&) const = default;
  };
  struct EpContextPath {
    std::string path;
    std::string reason;
    bool operator==(const EpContextPath&) const = default;
  };
  struct GraphBuild {
    std::string message;
    bool operator==(const GraphBuild&) const = default;
  };
  struct RecursiveFunction {
    std::string function;
    std::string chain;
    bool operator==(const RecursiveFunction&) const = default;
  };
  struct FunctionArityMismatch {
    std::string function;
    std::string node;
    std::string kind;  // "input" or "output"
    std::uint64_t formal = 0;
    std::uint64_t actual = 0;
    bool operator==(const FunctionArityMismatch&) const = default;
  };
  struct MissingRequiredFunctionAttribute {
    std::string function;
    std::string node;
    std::string attribute;
    bool operator==(const MissingRequiredFunctionAttribute&) const = default;
  };
  struct UnsupportedDataType {
    std::int32_t raw = 0;
    std::string context;
    bool operator==(const UnsupportedDataType&) const = default;
  };
  struct ShapeInference {
    shape_inference::ShapeInferenceError error;
    bool operator==(const ShapeInference&) const = default;
  };
  struct Ir {
    ir::BuildError error;
    bool operator==(const Ir&) const = default;
  };

  using Variant =
      std::variant<Io, ProtobufParse, TextProtoParse, UnsupportedOpset, MissingOpsetImport,
                   UnsupportedControlFlow, DanglingTensorRef, InitializerHasProducer,
                   DuplicateValueProducer, RefAttributeOutsideFunction, InvalidIrVersion,
                   MissingModelOpsetImport, SubgraphInputShadowsInitializer,
                   GraphOutputMissingProducer, ExternalDataNotFound, ExternalDataPath, Mmap,
                   EpContext, EpContextPath, GraphBuild, RecursiveFunction, FunctionArityMismatch,
                   MissingRequiredFunctionAttribute, UnsupportedDataType, ShapeInference, Ir>;

  template <typename V>
    requires std::is_constructible_v<Variant, V&&>
  LoadError(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT: implicit from a variant

  const Variant& value() const { return value_; }
  template <typename V>
  const V* get_if() const {
    return std::get_if<V>(&value_);
  }

  // The variant's fixed sentence with its fields.
  std::string to_string() const;
  // Variant name and fields, e.g. InvalidIrVersion { ir_version: 0 }.
  std::string debug_string() const;
  // The message as an error chain: Io has the I/O error as its cause, ShapeInference the
  // shape-inference error; the others have none.
  common::Error to_error() const;

  bool operator==(const LoadError&) const = default;

 private:
  Variant value_;
};

// The reason a model is refused for an exception that `what` describes (see
// common::catch_exceptions): running out of memory, or an internal fault.
std::string refusal_reason(std::string_view what);

// Runs `steps` over an untrusted model. Running out of memory on it, or a fault it uncovers,
// refuses the model with the error `refuse` makes of the reason instead of ending the process.
template <typename Steps, typename Refuse>
std::invoke_result_t<Steps> refusing_exceptions(Steps&& steps, Refuse&& refuse) {
  using Result = std::invoke_result_t<Steps>;
  return common::catch_exceptions(
      std::forward<Steps>(steps),
      [&](std::string_view what) -> Result { return std::unexpected(refuse(refusal_reason(what))); },
      [&]() noexcept -> Result { return std::unexpected(refuse(std::string(common::kOutOfMemory))); });
}

// Charges `bytes` that a load step is about to build to the load's `budget` (null: the step runs
// on its own and counts nothing). Past the budget's limit, the GraphBuild error naming `what` and
// the bound.
std::expected<void, LoadError> charge_load(common::Budget* budget, std::uint64_t bytes, std::string_view what);

}  // namespace corvane::onnx::loader
