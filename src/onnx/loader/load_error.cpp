/*
 * Renders a LoadError as text in two forms and as an error chain, and holds two helpers that loads
 * use when refusing a model. to_string gives each alternative its fixed sentence, and debug_string
 * gives its name and fields with strings quoted; to_error wraps the sentence in a common::Error.
 * Both renderers dispatch with std::visit over an Overloaded set with one lambda per alternative.
 * std::visit needs every alternative of LoadError::Variant to be callable, so a new alternative
 * needs a lambda in each renderer. refusal_reason and charge_load turn an exception or an
 * overdrawn Budget into the reason or the GraphBuild error of a refusal.
 */
#include "onnx/loader/load_error.h"


#include <fmt/format.h>

#include "common/utf8.h"
#include "onnx/ir/debug_text.h"
#include "onnx/overloaded.h"

namespace corvane::onnx::loader {
namespace {

using ir::debug_quoted;


}  // namespace

// Every lambda returns the std::string that fmt::format makes, so the visit has one result type.
// Only path fields are reshaped, through common::display_path; names, domains and node labels are
// inserted as they stand, with no quoting added.
std::string LoadError::to_string() const {
  return std::visit(
      Overloaded{
          [](const Io& e) {
            // The cause is shown through error_code::message(), so the reader sees the system's
            // text, not the numeric code.
            return fmt::format("failed to read model file {}: {}", common::display_path(e.path),
                               e.source.message());
          },
          [](const ProtobufParse& e) {
            // The message is inserted whole, including a reason that refusal_reason produced when
            // decoding was refused for an exception.
            return fmt::format("failed to parse ONNX protobuf: {}", e.message);
          },
          [](const TextProtoParse& e) {
            return fmt::format("failed to parse ONNX protobuf TextFormat: {}", e.message);
          },
          [](const UnsupportedOpset& e) {
            return fmt::format("unsupported opset: domain={}, version={}", e.domain, e.version);
          },
          [](const MissingOpsetImport& e) {
            // fmt fills the placeholders in order, so the argument list follows the sentence: the
            // domain first, as the qualifier of the operator, then op_type and node, then the
            // domain twice more for the two quoted mentions.
            return fmt::format(
                "illegal ONNX model: operator {}::{} at node {} uses domain '{}' but no "
                "corresponding opset_import is declared. RULES #1: the model must declare an "
                "opset_import for domain '{}'; if you built this graph programmatically, add it "
                "before loading; if this is a file, the model is malformed/invalid per the ONNX "
                "spec",
                e.domain, e.op_type, e.node, e.domain, e.domain);
          },
          [](const UnsupportedControlFlow& e) {
            // The op_type is passed three times because the sentence names the operator once
            // qualified and twice on its own; attr is the name of the subgraph attribute that
            // triggered the error.
            return fmt::format(
                "unsupported ONNX model: operator {}::{} at node {} carries a subgraph attribute "
                "'{}' (control-flow / nested-graph op) that this runtime cannot execute. RULES #1: "
                "ep-cpu recursively executes the standard control-flow ops If/Loop/Scan "
                "(ai.onnx), but not {}, so the model cannot be run as-is. Expected: express "
                "control flow with If/Loop/Scan, lower/unroll {} into supported ops, or register "
                "a kernel able to execute its subgraph body",
                e.domain, e.op_type, e.node, e.attr, e.op_type, e.op_type);
          },
          [](const DanglingTensorRef& e) {
            // The tensor name appears twice, once as the consumed tensor and once in the advice to
            // add it as an input or initializer.
            return fmt::format(
                "illegal ONNX model: operator {}::{} at node {} consumes tensor '{}', but no "
                "producer exists \u2014 it is not a graph input, not an initializer, and not "
                "produced by any upstream node. RULES #1: every consumed tensor must be sourced; "
                "the graph is structurally malformed. Expected: add '{}' as a graph input or "
                "initializer, or add a node that produces it; if this is a file, the model is "
                "invalid per the ONNX spec",
                e.domain, e.op_type, e.node, e.tensor, e.tensor);
          },
          [](const InitializerHasProducer& e) {
            // Only the tensor and the producing node's label are carried; no op_type or domain is
            // part of this alternative.
            return fmt::format(
                "illegal ONNX model: tensor '{}' is declared as an initializer but is also "
                "produced as an output of node {} \u2014 an initializer must be a constant source "
                "with no producer. RULES #1: initializer names must be unique and must not "
                "collide with any node output name; a producer-backed initializer would let a "
                "kernel write through read-only weight storage. Expected: rename the node output "
                "or the initializer so they no longer share a name; if this is a file, the model "
                "is malformed per the ONNX spec",
                e.tensor, e.node);
          },
          [](const DuplicateValueProducer& e) {
            // first and second are the two producers of the same name, in the order the raiser
            // recorded them.
            return fmt::format(
                "illegal ONNX model: value '{}' has multiple producers ({} and {}). RULES #1: "
                "ONNX graphs are in SSA form, so a value name may be assigned only once. "
                "Expected: give each graph input and node output a unique name",
                e.tensor, e.first, e.second);
          },
          [](const RefAttributeOutsideFunction& e) {
            // attr is the node's own attribute name, and ref_attr_name is the function attribute
            // it points to; both are shown so the offending binding can be found.
            return fmt::format(
                "illegal ONNX model: operator {}::{} at node {} has attribute '{}' referring to "
                "function attribute '{}' outside a FunctionProto. RULES #1: ref_attr_name is only "
                "bound while inlining a FunctionProto; it has no executable value in a main graph "
                "or control-flow subgraph. Expected: replace it with a concrete attribute value "
                "or move the node into a FunctionProto",
                e.domain, e.op_type, e.node, e.attr, e.ref_attr_name);
          },
          [](const InvalidIrVersion& e) {
            // loader.cpp raises this when ir_version is below 1, so the number shown here is 0 or
            // negative.
            return fmt::format(
                "illegal ONNX model: ir_version {} is invalid. RULES #1: ir_version is required "
                "and ONNX IR versions start at 1. Expected: emit a model with ir_version >= 1",
                e.ir_version);
          },
          [](const MissingModelOpsetImport& e) {
            // loader.cpp raises this only when ir_version is 3 or more and opset_import is empty;
            // lower versions with no imports pass this check.
            return fmt::format(
                "illegal ONNX model: ir_version {} requires at least one opset_import (ONNX "
                "IR>=3). Expected: add an opset_import for every operator domain used by the "
                "model",
                e.ir_version);
          },
          [](const SubgraphInputShadowsInitializer& e) {
            // Only the shared name is carried; the sentence cannot say which outer graph or
            // subgraph is involved.
            return fmt::format(
                "illegal ONNX model: initializer '{}' in an outer graph is shadowed by a subgraph "
                "input of the same name. RULES #1: this runtime does not permit ambiguous "
                "initializer/subgraph binding. Expected: rename the subgraph formal input or the "
                "outer initializer",
                e.tensor);
          },
          [](const GraphOutputMissingProducer& e) {
            // The name appears twice, once as the missing output and once in the advice.
            return fmt::format(
                "illegal ONNX model: graph output '{}' has no producer in its graph. RULES #1: "
                "every output must be a graph input, initializer, or node output in the same "
                "scope. Expected: produce '{}' locally or declare it as an input/initializer",
                e.tensor, e.tensor);
          },
          [](const ExternalDataNotFound& e) {
            // This path is a std::filesystem::path and goes through display_path, whereas the path
            // of ExternalDataPath below is already a string and is printed raw.
            return fmt::format("external data file not found: {}", common::display_path(e.path));
          },
          [](const ExternalDataPath& e) {
            return fmt::format("external data path rejected ({}): {}", e.reason, e.path);
          },
          [](const Mmap& e) { return fmt::format("weight mmap failed: {}", e.message); },
          [](const EpContext& e) { return fmt::format("EPContext node error: {}", e.message); },
          [](const EpContextPath& e) {
            return fmt::format("EPContext external path rejected ({}): {}", e.reason, e.path);
          },
          [](const GraphBuild& e) {
            return fmt::format("graph construction failed: {}", e.message);
          },
          [](const RecursiveFunction& e) {
            // chain arrives already formatted by the raiser and is inserted verbatim.
            return fmt::format(
                "illegal ONNX model: model-local function {} is recursive (call chain: {}). "
                "RULES #1: ONNX function bodies may reference other model-local functions but "
                "MUST NOT be recursive \u2014 inlining cannot terminate. Expected: break the cycle "
                "so no function transitively calls itself",
                e.function, e.chain);
          },
          [](const FunctionArityMismatch& e) {
            // kind is "input" or "output" and fills every "{}(s)" and "{}s" slot. For example,
            // kind "input" with formal 2 and actual 3 reads "passes 3 input(s) but the function
            // declares only 2".
            return fmt::format(
                "illegal ONNX model: call to model-local function {} at node {} passes {} {}(s) "
                "but the function declares only {}. RULES #1: a function call may omit trailing "
                "optional {}s but must not supply more than are declared. Expected: remove the "
                "extra {}(s) or fix the function signature",
                e.function, e.node, e.actual, e.kind, e.formal, e.kind, e.kind);
          },
          [](const MissingRequiredFunctionAttribute& e) {
            return fmt::format(
                "illegal ONNX model: call to model-local function {} at node {} is missing "
                "required attribute '{}', and the function declares no default for it. RULES #1: "
                "an attribute listed in FunctionProto.attribute has no default and must be "
                "supplied at every call site. Expected: set '{}' on the call node, or give the "
                "function a default via attribute_proto",
                e.function, e.node, e.attribute, e.attribute);
          },
          [](const UnsupportedDataType& e) {
            // raw is the int32 data_type number from the model, printed as a number; context says
            // where it was met.
            return fmt::format("unsupported ONNX data_type {} at {}", e.raw, e.context);
          },
          [](const ShapeInference& e) {
            // The nested shape-inference error supplies its own sentence. The Ir alternative that
            // follows returns its nested error's text with no prefix at all.
            return fmt::format("shape inference failed: {}", e.error.to_string());
          },
          [](const Ir& e) { return e.error.to_string(); },
      },
      value_);
}

// Each alternative is formatted as its name followed by its fields, with the literal braces
// written as {{ and }} because fmt treats single braces as placeholders. String fields are quoted
// and numeric fields are printed bare.
std::string LoadError::debug_string() const {
  // Sending every string field through one lambda keeps the quoting the same across alternatives,
  // which makes the output suitable for comparing in tests.
  auto q = [](std::string_view s) { return debug_quoted(s); };
  // A path is first turned into display text, then quoted like any other string.
  auto qp = [](const std::filesystem::path& p) { return debug_quoted(common::display_path(p)); };
  return std::visit(
      Overloaded{
          [&](const Io& e) {
            // The error_code is shown by its quoted message, as in to_string, not by its value or
            // category.
            return fmt::format("Io {{ path: {}, source: {} }}", qp(e.path), q(e.source.message()));
          },
          [&](const ProtobufParse& e) { return fmt::format("ProtobufParse({})", q(e.message)); },
          [&](const TextProtoParse& e) { return fmt::format("TextProtoParse({})", q(e.message)); },
          [&](const UnsupportedOpset& e) {
            return fmt::format("UnsupportedOpset {{ domain: {}, version: {} }}", q(e.domain),
                               e.version);
          },
          [&](const MissingOpsetImport& e) {
            return fmt::format("MissingOpsetImport {{ op_type: {}, node: {}, domain: {} }}",
                               q(e.op_type), q(e.node), q(e.domain));
          },
          [&](const UnsupportedControlFlow& e) {
            return fmt::format(
                "UnsupportedControlFlow {{ op_type: {}, node: {}, domain: {}, attr: {} }}",
                q(e.op_type), q(e.node), q(e.domain), q(e.attr));
          },
          [&](const DanglingTensorRef& e) {
            return fmt::format(
                "DanglingTensorRef {{ op_type: {}, node: {}, domain: {}, tensor: {} }}",
                q(e.op_type), q(e.node), q(e.domain), q(e.tensor));
          },
          [&](const InitializerHasProducer& e) {
            return fmt::format("InitializerHasProducer {{ tensor: {}, node: {} }}", q(e.tensor),
                               q(e.node));
          },
          [&](const DuplicateValueProducer& e) {
            return fmt::format("DuplicateValueProducer {{ tensor: {}, first: {}, second: {} }}",
                               q(e.tensor), q(e.first), q(e.second));
          },
          [&](const RefAttributeOutsideFunction& e) {
            return fmt::format(
                "RefAttributeOutsideFunction {{ op_type: {}, node: {}, domain: {}, attr: {}, "
                "ref_attr_name: {} }}",
                q(e.op_type), q(e.node), q(e.domain), q(e.attr), q(e.ref_attr_name));
          },
          [&](const InvalidIrVersion& e) {
            // ir_version is numeric, so it is left unquoted, as the example in the header shows.
            return fmt::format("InvalidIrVersion {{ ir_version: {} }}", e.ir_version);
          },
          [&](const MissingModelOpsetImport& e) {
            return fmt::format("MissingModelOpsetImport {{ ir_version: {} }}", e.ir_version);
          },
          [&](const SubgraphInputShadowsInitializer& e) {
            return fmt::format("SubgraphInputShadowsInitializer {{ tensor: {} }}", q(e.tensor));
          },
          [&](const GraphOutputMissingProducer& e) {
            return fmt::format("GraphOutputMissingProducer {{ tensor: {} }}", q(e.tensor));
          },
          [&](const ExternalDataNotFound& e) {
            return fmt::format("ExternalDataNotFound {{ path: {} }}", qp(e.path));
          },
          [&](const ExternalDataPath& e) {
            // Both fields are plain strings here, so q is used, not qp.
            return fmt::format("ExternalDataPath {{ path: {}, reason: {} }}", q(e.path),
                               q(e.reason));
          },
          [&](const Mmap& e) { return fmt::format("Mmap({})", q(e.message)); },
          [&](const EpContext& e) { return fmt::format("EpContext({})", q(e.message)); },
          [&](const EpContextPath& e) {
            return fmt::format("EpContextPath {{ path: {}, reason: {} }}", q(e.path), q(e.reason));
          },
          [&](const GraphBuild& e) { return fmt::format("GraphBuild({})", q(e.message)); },
          [&](const RecursiveFunction& e) {
            return fmt::format("RecursiveFunction {{ function: {}, chain: {} }}", q(e.function),
                               q(e.chain));
          },
          [&](const FunctionArityMismatch& e) {
            // kind is quoted as a string, while formal and actual are printed as bare numbers.
            return fmt::format(
                "FunctionArityMismatch {{ function: {}, node: {}, kind: {}, formal: {}, actual: "
                "{} }}",
                q(e.function), q(e.node), q(e.kind), e.formal, e.actual);
          },
          [&](const MissingRequiredFunctionAttribute& e) {
            return fmt::format(
                "MissingRequiredFunctionAttribute {{ function: {}, node: {}, attribute: {} }}",
                q(e.function), q(e.node), q(e.attribute));
          },
          [&](const UnsupportedDataType& e) {
            // raw stays a bare integer and only context is quoted.
            return fmt::format("UnsupportedDataType {{ raw: {}, context: {} }}", e.raw,
                               q(e.context));
          },
          [&](const ShapeInference& e) {
            // Nested errors use their own debug_string, wrapped in the alternative's name, e.g.
            // ShapeInference(...) or Ir(...).
            return fmt::format("ShapeInference({})", e.error.debug_string());
          },
          [&](const Ir& e) { return fmt::format("Ir({})", e.error.debug_string()); },
      },
      value_);
}

// The outer message is always to_string(). A cause is attached only for Io and ShapeInference, and
// the order of the two checks does not matter because an alternative can match only one of them.
common::Error LoadError::to_error() const {
  if (const auto* io = get_if<Io>()) {
    // The cause holds the I/O message alone, so a chain printer shows that text after the sentence
    // that already embeds it.
    return common::Error(to_string(), common::Error(io->source.message()));
  }
  if (const auto* si = get_if<ShapeInference>()) {
    return common::Error(to_string(), common::Error(si->error.to_string()));
  }
  return common::Error(to_string());
}

// Only an exact match with common::kOutOfMemory counts as memory exhaustion; any other text is
// reported as an internal error that carries the text.
std::string refusal_reason(std::string_view what) {
  if (what == common::kOutOfMemory) return "ran out of memory while loading the model";
  return fmt::format("internal error while loading the model: {}", what);
}

// With a null budget nothing is counted and the charge always succeeds. Otherwise a false result
// from charge becomes a GraphBuild error that names the step and the budget's limit in bytes.
std::expected<void, LoadError> charge_load(common::Budget* budget, std::uint64_t bytes, std::string_view what) {
  if (budget == nullptr || budget->charge(bytes)) return {};
  return std::unexpected(LoadError::GraphBuild{fmt::format(
      "{} would take the model's load past its bound of {} bytes (in proportion to the model's size)", what,
      budget->limit())});
}

}  // namespace corvane::onnx::loader
