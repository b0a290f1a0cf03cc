/*
 * Fixes the exact text of the error types used by the ONNX loader. It covers LoadError's display
 * and debug forms, the cause chain built by to_error, OnnxStdError, the ir BuildErrorKind and
 * GraphError forms, ShapeInferenceError messages and ir::debug_quoted. Each case builds one
 * variant by aggregate initialization and compares its whole rendering, so the tables also pin
 * which field fills which slot in the message.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "onnx/ir/build_error.h"
#include "onnx/ir/debug_text.h"
#include "onnx/loader/load_error.h"
#include "onnx/shape_inference/error.h"
#include "onnx/std/onnx_std_error.h"

namespace corvane::onnx {
namespace {

using ir::BuildError;
using ir::BuildErrorKind;
using ir::GraphError;
using ir::NodeId;
using ir::ValueId;
using loader::LoadError;
using shape_inference::ShapeInferenceError;

// ENOENT in the generic category, whose message "No such file or directory" appears in the
// expected texts below.
const std::error_code kNotFound(ENOENT, std::generic_category());

// Field order matters in these cases. In FunctionArityMismatch the fourth field is the declared
// count and the fifth is the count passed, so {.., 2, 3} reads "passes 3 ... declares only 2". In
// ShapeConflict{ValueId{12}, 1, 3, 4} the fields are axis 1, inferred 3 and declared 4. The node
// fields are inserted verbatim, which is why MissingOpsetImport is given debug_quoted("n").
TEST(LoadError, EveryVariantFillsItsFieldsInOrder) {
  struct Case {
    LoadError error;
    std::string text;
  };
  // In the Io case, the path's invalid byte 0xFF is shown as the UTF-8 replacement character EF BF
  // BD. The Ir variant adds no prefix of its own: the text starts with the BuildError's message.
  const Case cases[] = {
      {LoadError::MissingOpsetImport{"Foo", ir::debug_quoted("n"), "ai.onnx"},
       "illegal ONNX model: operator ai.onnx::Foo at node \"n\" uses domain 'ai.onnx' but no "
       "corresponding opset_import is declared. RULES #1: the model must declare an opset_import "
       "for domain 'ai.onnx'; if you built this graph programmatically, add it before loading; "
       "if this is a file, the model is malformed/invalid per the ONNX spec"},
      {LoadError::FunctionArityMismatch{"com.x::F", "<unnamed node #2>", "input", 2, 3},
       "illegal ONNX model: call to model-local function com.x::F at node <unnamed node #2> "
       "passes 3 input(s) but the function declares only 2. RULES #1: a function call may omit "
       "trailing optional inputs but must not supply more than are declared. Expected: remove "
       "the extra input(s) or fix the function signature"},
      {LoadError::DuplicateValueProducer{"v", "graph input", "output of \"n\""},
       "illegal ONNX model: value 'v' has multiple producers (graph input and output of \"n\"). "
       "RULES #1: ONNX graphs are in SSA form, so a value name may be assigned only once. "
       "Expected: give each graph input and node output a unique name"},
      {LoadError::GraphOutputMissingProducer{"y"},
       "illegal ONNX model: graph output 'y' has no producer in its graph. RULES #1: every "
       "output must be a graph input, initializer, or node output in the same scope. Expected: "
       "produce 'y' locally or declare it as an input/initializer"},
      {LoadError::ExternalDataPath{"../w.bin", "parent-directory (`..`) traversal is not allowed"},
       "external data path rejected (parent-directory (`..`) traversal is not allowed): ../w.bin"},
      {LoadError::EpContextPath{"p", "why"}, "EPContext external path rejected (why): p"},
      {LoadError::Io{"dir/m\xff.onnx", kNotFound},
       "failed to read model file dir/m\xEF\xBF\xBD.onnx: No such file or directory"},
      {LoadError::ExternalDataNotFound{"/x/w.bin"}, "external data file not found: /x/w.bin"},
      {LoadError::InvalidIrVersion{-1},
       "illegal ONNX model: ir_version -1 is invalid. RULES #1: ir_version is required and ONNX "
       "IR versions start at 1. Expected: emit a model with ir_version >= 1"},
      {LoadError::UnsupportedOpset{"ai.onnx", 99}, "unsupported opset: domain=ai.onnx, version=99"},
      {LoadError::UnsupportedDataType{99, "initializer 'w'"},
       "unsupported ONNX data_type 99 at initializer 'w'"},
      {LoadError::ShapeInference{ShapeInferenceError::ShapeConflict{ValueId{12}, 1, 3, 4}},
       "shape inference failed: value ValueId(12): inferred dim 3 conflicts with declared dim 4 "
       "at axis 1"},
      {LoadError::ProtobufParse{"truncated"},
       "failed to parse ONNX protobuf: truncated"},
      {LoadError::TextProtoParse{"1:5: expected"},
       "failed to parse ONNX protobuf TextFormat: 1:5: expected"},
      {LoadError::UnsupportedControlFlow{"Foo", "\"n\"", "com.x", "body"},
       "unsupported ONNX model: operator com.x::Foo at node \"n\" carries a subgraph attribute "
       "'body' (control-flow / nested-graph op) that this runtime cannot execute. RULES #1: "
       "ep-cpu recursively executes the standard control-flow ops If/Loop/Scan (ai.onnx), but "
       "not Foo, so the model cannot be run as-is. Expected: express control flow with "
       "If/Loop/Scan, lower/unroll Foo into supported ops, or register a kernel able to execute "
       "its subgraph body"},
      {LoadError::DanglingTensorRef{"Add", "\"a\"", "ai.onnx", "t"},
       "illegal ONNX model: operator ai.onnx::Add at node \"a\" consumes tensor 't', but no "
       "producer exists — it is not a graph input, not an initializer, and not produced by any "
       "upstream node. RULES #1: every consumed tensor must be sourced; the graph is "
       "structurally malformed. Expected: add 't' as a graph input or initializer, or add a "
       "node that produces it; if this is a file, the model is invalid per the ONNX spec"},
      {LoadError::InitializerHasProducer{"w", "\"p\""},
       "illegal ONNX model: tensor 'w' is declared as an initializer but is also produced as an "
       "output of node \"p\" — an initializer must be a constant source with no producer. RULES "
       "#1: initializer names must be unique and must not collide with any node output name; a "
       "producer-backed initializer would let a kernel write through read-only weight storage. "
       "Expected: rename the node output or the initializer so they no longer share a name; if "
       "this is a file, the model is malformed per the ONNX spec"},
      {LoadError::RefAttributeOutsideFunction{"Cast", "\"c\"", "ai.onnx", "to", "dtype"},
       "illegal ONNX model: operator ai.onnx::Cast at node \"c\" has attribute 'to' referring "
       "to function attribute 'dtype' outside a FunctionProto. RULES #1: ref_attr_name is only "
       "bound while inlining a FunctionProto; it has no executable value in a main graph or "
       "control-flow subgraph. Expected: replace it with a concrete attribute value or move the "
       "node into a FunctionProto"},
      {LoadError::MissingModelOpsetImport{8},
       "illegal ONNX model: ir_version 8 requires at least one opset_import (ONNX IR>=3). "
       "Expected: add an opset_import for every operator domain used by the model"},
      {LoadError::SubgraphInputShadowsInitializer{"w"},
       "illegal ONNX model: initializer 'w' in an outer graph is shadowed by a subgraph input "
       "of the same name. RULES #1: this runtime does not permit ambiguous initializer/subgraph "
       "binding. Expected: rename the subgraph formal input or the outer initializer"},
      {LoadError::Mmap{"no memory"},
       "weight mmap failed: no memory"},
      {LoadError::EpContext{"bad node"},
       "EPContext node error: bad node"},
      {LoadError::GraphBuild{"ModelProto has no graph"},
       "graph construction failed: ModelProto has no graph"},
      {LoadError::RecursiveFunction{"com.x::F", "F -> G -> F"},
       "illegal ONNX model: model-local function com.x::F is recursive (call chain: F -> G -> "
       "F). RULES #1: ONNX function bodies may reference other model-local functions but MUST "
       "NOT be recursive — inlining cannot terminate. Expected: break the cycle so no function "
       "transitively calls itself"},
      {LoadError::MissingRequiredFunctionAttribute{"com.x::F", "\"call\"", "alpha"},
       "illegal ONNX model: call to model-local function com.x::F at node \"call\" is missing "
       "required attribute 'alpha', and the function declares no default for it. RULES #1: an "
       "attribute listed in FunctionProto.attribute has no default and must be supplied at "
       "every call site. Expected: set 'alpha' on the call node, or give the function a default "
       "via attribute_proto"},
      // No prefix of its own.
      {LoadError::Ir{BuildError{BuildErrorKind::GraphInvalid{{GraphError::CycleDetected{}}}}},
       "graph validation failed: [CycleDetected]"},
  };
  // Compares the whole string, so any change in wording, punctuation or field order fails here.
  for (const Case& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

// Variants with named fields print as "Name { field: value }", and single-value variants print as
// "Name(value)". Strings are quoted and escaped again, so a node field that already holds quotes
// gains a second layer of backslashes.
TEST(LoadError, DebugFormNamesVariantAndFields) {
  EXPECT_EQ(LoadError(LoadError::InvalidIrVersion{0}).debug_string(),
            "InvalidIrVersion { ir_version: 0 }");
  EXPECT_EQ(LoadError(LoadError::TextProtoParse{"bad \"x\""}).debug_string(),
            "TextProtoParse(\"bad \\\"x\\\"\")");
  EXPECT_EQ(LoadError(LoadError::InitializerHasProducer{"w", "\"a\\\"b\""}).debug_string(),
            "InitializerHasProducer { tensor: \"w\", node: \"\\\"a\\\\\\\"b\\\"\" }");
  // A wrapped BuildError prints inside the outer variant's parentheses, with its kind nested the
  // same way.
  EXPECT_EQ(LoadError(LoadError::Ir{BuildError{BuildErrorKind::UnsupportedOpset{"x", 7}}})
                .debug_string(),
            "Ir(BuildError { kind: UnsupportedOpset { domain: \"x\", version: 7 } })");
}

// Io's cause is the system error with its own message. ShapeInference's cause is the inner error,
// while the outer message adds the "shape inference failed: " prefix.
TEST(LoadError, ErrorChainCarriesTheCause) {
  const common::Error io = LoadError(LoadError::Io{"m.onnx", kNotFound}).to_error();
  ASSERT_NE(io.cause(), nullptr);
  EXPECT_EQ(io.cause()->message(), "No such file or directory");

  const common::Error shape =
      LoadError(LoadError::ShapeInference{ShapeInferenceError::CycleDetected{}}).to_error();
  ASSERT_NE(shape.cause(), nullptr);
  EXPECT_EQ(shape.message(),
            "shape inference failed: graph has a cycle; cannot order nodes for shape inference");
  EXPECT_EQ(shape.cause()->message(), "graph has a cycle; cannot order nodes for shape inference");

  // GraphBuild and Ir carry no cause, and their message is exactly to_string.
  for (const LoadError& e : {LoadError(LoadError::GraphBuild{"x"}),
                             LoadError(LoadError::Ir{BuildError{BuildErrorKind::CycleDetected{}}})}) {
    EXPECT_EQ(e.to_error().cause(), nullptr) << e.debug_string();
    EXPECT_EQ(e.to_error().message(), e.to_string());
  }
}

// OnnxStdError::Load shows the wrapped LoadError's text unchanged, and its debug form nests the
// LoadError's debug form.
TEST(OnnxStdError, Messages) {
  const LoadError load = LoadError::GraphBuild{"boom"};
  struct Case {
    OnnxStdError error;
    std::string text;
  };
  const Case cases[] = {
      {OnnxStdError::ReadModel{"a.onnx", kNotFound},
       "failed to read model file a.onnx: No such file or directory"},
      {OnnxStdError::WriteModel{"b.onnx", kNotFound},
       "failed to write model file b.onnx: No such file or directory"},
      {OnnxStdError::Load{load}, "graph construction failed: boom"},
      {OnnxStdError::TextParse{3, "oops"}, "text parse error at line 3: oops"},
      {OnnxStdError::Json{"bad"}, "ONNX JSON error: bad"},
      {OnnxStdError::TextProto{"1:2: bad"}, "ONNX TextProto error: 1:2: bad"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
  EXPECT_EQ(OnnxStdError(OnnxStdError::Load{load}).debug_string(),
            "Load(GraphBuild(\"boom\"))");
}

// Shapes print as bracketed, comma-separated lists, and an empty shape prints as "[]". Node ids
// print as NodeId(n).
TEST(IrErrors, DisplayAndDebugForms) {
  EXPECT_EQ(BuildErrorKind(BuildErrorKind::UnsupportedOpset{"x", 7}).to_string(),
            "unsupported opset: domain=x, version=7");
  EXPECT_EQ(BuildErrorKind(BuildErrorKind::ShapeMismatch{{2, 3}, {3, 2}}).to_string(),
            "shape mismatch: expected [2, 3], got [3, 2]");
  EXPECT_EQ(BuildErrorKind(BuildErrorKind::BroadcastIncompatible{{}, {3}}).to_string(),
            "broadcast incompatible: [] vs [3]");
  EXPECT_EQ(BuildErrorKind(BuildErrorKind::UnknownNode{NodeId{9}}).to_string(),
            "unknown node id: NodeId(9)");
  const BuildError mismatch{BuildErrorKind::ShapeMismatch{{2, 3}, {3, 2}}};
  EXPECT_EQ(mismatch.debug_string(),
            "BuildError { kind: ShapeMismatch { expected: [2, 3], actual: [3, 2] } }");

  // A list of graph errors prints in its given order, and quotes inside a domain are escaped.
  const std::vector<GraphError> issues = {GraphError::DanglingValue{ValueId{3}},
                                          GraphError::CycleDetected{},
                                          GraphError::InvalidOpsetImport{"a\"b", 0}};
  EXPECT_EQ(ir::debug_string(issues),
            "[DanglingValue(ValueId(3)), CycleDetected, InvalidOpsetImport { domain: \"a\\\"b\", "
            "version: 0 }]");
  // An empty list still prints its brackets.
  EXPECT_EQ(ir::debug_string(std::vector<GraphError>{}), "[]");
}

// In Arity the expected count is given as text ("2"). InvalidRank takes the op, the requirement,
// the input index and then the actual rank, so {.., 1, 0} renders "input #1 has invalid rank 0".
TEST(ShapeInferenceError, Messages) {
  struct Case {
    ShapeInferenceError error;
    std::string text;
  };
  const Case cases[] = {
      {ShapeInferenceError::Arity{"Add", "2", 3}, "op `Add`: expected 2 inputs, found 3"},
      {ShapeInferenceError::InvalidRank{"MatMul", "must be >= 1", 1, 0},
       "op `MatMul`: input #1 has invalid rank 0 (must be >= 1)"},
      {ShapeInferenceError::MissingAttribute{"Cast", "to"},
       "op `Cast`: attribute `to` is missing or has the wrong type"},
      {ShapeInferenceError::Invalid{"Reshape", "two -1 dims"}, "op `Reshape`: two -1 dims"},
      {ShapeInferenceError::RankConflict{ValueId{4}, 2, 3},
       "value ValueId(4): inferred rank 2 conflicts with declared rank 3"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(DebugText, QuotesAndEscapes) {
  EXPECT_EQ(ir::debug_quoted("plain"), "\"plain\"");
  EXPECT_EQ(ir::debug_quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(ir::debug_quoted(std::string("\n\r\t\0\x01\x7f", 6)), "\"\\n\\r\\t\\0\\u{1}\\u{7f}\"");
  EXPECT_EQ(ir::debug_quoted("\xC2\x85 \xC3\xA9"), "\"\\u{85} \xC3\xA9\"");  // C1 control, é
  EXPECT_EQ(ir::debug_quoted("x\xff"), "\"x\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace corvane::onnx
