// Every model of Debian's ONNX backend test data (libonnx-testdata) loads, or is refused for a
// reason listed below, and its main graph reads as Python's onnx package decodes it.

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/file.h"
#include "onnx/loader/loader.h"
#include "onnx/std/text_format.h"

namespace corvane::onnx {
namespace {

namespace fs = std::filesystem;

// Root of the installed test data. Each model key in the reference file names a directory under it
// that holds model.onnx, and the test is skipped when this root is absent.
const fs::path kData = "/usr/share/libonnx-testdata/data";

// Models the loader refuses on purpose, with the beginning of the message they must give.
// SequenceMap carries its body as a graph attribute; the runtime executes subgraphs only for
// If, Loop and Scan, so the control-flow check refuses it (the "_expanded" variants, which
// spell it with Loop, load).
constexpr std::string_view kSequenceMap = "unsupported ONNX model: operator ai.onnx::SequenceMap";
// Keyed by the same relative directory names as the reference file, e.g.
// "node/test_sequence_map_add_2_sequences". The value only has to be a prefix of the loader's
// error text.
const std::map<std::string, std::string_view> kRefused = {
    {"node/test_sequence_map_add_1_sequence_1_tensor", kSequenceMap},
    {"node/test_sequence_map_add_2_sequences", kSequenceMap},
    {"node/test_sequence_map_extract_shapes", kSequenceMap},
    {"node/test_sequence_map_identity_1_sequence", kSequenceMap},
    {"node/test_sequence_map_identity_1_sequence_1_tensor", kSequenceMap},
    {"node/test_sequence_map_identity_2_sequences", kSequenceMap},
};

// Hashes over 64 bits in the FNV-1a shape, xoring each byte in and then multiplying. It prints
// exactly 16 lowercase hex digits, so a large payload compares as one short fixed-width token.
std::string fnv(std::span<const std::uint8_t> bytes) {
  std::uint64_t h = 0xCBF29CE484222325ULL;
  for (const std::uint8_t b : bytes) h = (h ^ b) * 0x100000001B3ULL;
  return fmt::format("{:016x}", h);
}

std::string hex(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) out += fmt::format("{:02x}", static_cast<std::uint8_t>(c));
  return out;
}

// Prints the float's bit pattern low byte first instead of a decimal rendering, so values must
// match bit for bit, NaN payloads and -0 included. For example, 1.0f has bits 0x3F800000 and
// prints as "0000803f".
std::string f32(float v) {
  const auto bits = std::bit_cast<std::uint32_t>(v);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", bits & 0xFF, (bits >> 8) & 0xFF, (bits >> 16) & 0xFF, bits >> 24);
}

// Renders the dtype code, the comma-joined dims and the payload hash. A 2x3 tensor of dtype code 1
// gives "1:2,3:" followed by 16 hex digits.
std::string tensor(const ir::TensorData& t) {
  const auto* in = t.as_inline();
  std::string payload;
  if (in->dtype == ir::DataType::String) {
    // Joins the strings with a NUL separator so element boundaries reach the hash: {"ab"} and
    // {"a","b"} hash differently.
    payload = fmt::format("{}", fmt::join(in->texts(), std::string_view("\0", 1)));
  } else {
    payload.assign(reinterpret_cast<const char*>(in->bytes().data()), in->bytes().size());
  }
  return fmt::format("{}:{}:{}", static_cast<int>(in->dtype), fmt::join(in->dims, ","),
                     fnv({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}));
}

std::string attribute(const std::string& name, const ir::Attribute& a) {
  using K = ir::AttributeKind;
  // Writes numeric kind codes in place of kind names, matching the reference lines. at() throws
  // for any kind missing from this table.
  static const std::map<K, int> kCode = {
      {K::Float, 1},   {K::Int, 2},           {K::String, 3},         {K::Tensor, 4},     {K::Graph, 5},
      {K::Floats, 6},  {K::Ints, 7},          {K::Strings, 8},        {K::Tensors, 9},    {K::Graphs, 10},
      {K::SparseTensor, 11}, {K::SparseTensors, 12}, {K::TypeProto, 13}, {K::TypeProtos, 14}};
  // Stays "-" when none of the alternatives below matches, as for the sparse tensor and type
  // kinds, which have no formatter here.
  std::string value = "-";
  if (const auto* i = a.get_if<std::int64_t>()) value = std::to_string(*i);
  if (const auto* is = a.get_if<std::vector<std::int64_t>>()) value = fmt::format("{}", fmt::join(*is, ","));
  if (const auto* f = a.get_if<float>()) value = f32(*f);
  if (const auto* fs = a.get_if<std::vector<float>>()) {
    std::vector<std::string> parts;
    for (float f : *fs) parts.push_back(f32(f));
    value = fmt::format("{}", fmt::join(parts, ","));
  }
  if (const auto* s = a.get_if<std::string>()) value = hex(*s);
  if (const auto* ss = a.get_if<std::vector<std::string>>()) {
    std::vector<std::string> parts;
    for (const auto& s : *ss) parts.push_back(hex(s));
    value = fmt::format("{}", fmt::join(parts, ","));
  }
  if (const auto* t = a.get_if<ir::TensorData>()) value = tensor(*t);
  // Sums up a subgraph only by its live node count, e.g. "graph:3", not by its contents.
  if (const auto* g = a.get_if<ir::GraphRef>()) value = fmt::format("graph:{}", (*g)->nodes.live);
  if (const auto* gs = a.get_if<std::vector<ir::GraphRef>>()) {
    std::vector<std::string> parts;
    for (const auto& g : *gs) parts.push_back(fmt::format("graph:{}", g->nodes.live));
    value = fmt::format("{}", fmt::join(parts, ","));
  }
  return fmt::format("attr {} {} {}", name, kCode.at(a.kind()), value);
}

// Absent ids and unnamed values both print as an empty name, so empty positions keep their place
// in the comma-joined lists.
std::string name_of(const ir::Graph& g, std::optional<ir::ValueId> id) {
  if (!id) return "";
  return g.value(*id).name.value_or("");
}

// The same description as testdata_reference.py writes, from the loaded graph.
std::vector<std::string> describe(const ir::Graph& g) {
  std::vector<std::string> lines;
  // Lists initializers in value-slot order and skips empty slots, so the reference must list them
  // in that same order.
  for (const auto& slot : g.values.slots) {
    if (!slot) continue;
    if (const auto it = g.initializers.find(slot->id); it != g.initializers.end()) {
      lines.push_back(fmt::format("init {} {}", slot->name.value_or(""), tensor(it->second)));
    }
  }
  for (const ir::ValueId v : g.inputs) {
    // Prints "-" when the graph declares no dtype for the input, and the numeric dtype code
    // otherwise.
    lines.push_back(fmt::format("input {} {}", name_of(g, v),
                                g.has_declared_dtype(v) ? std::to_string(static_cast<int>(g.value(v).dtype)) : "-"));
  }
  for (const ir::ValueId v : g.outputs) lines.push_back(fmt::format("output {}", name_of(g, v)));
  for (const auto& slot : g.nodes.slots) {
    if (!slot) continue;
    std::vector<std::string> ins;
    std::vector<std::string> outs;
    for (const auto& i : slot->inputs) ins.push_back(name_of(g, i));
    for (const auto& o : slot->outputs) outs.push_back(name_of(g, o));
    lines.push_back(fmt::format("node {} {}|{}|{}", slot->op_type, slot->domain, fmt::join(ins, ","), fmt::join(outs, ",")));
    // Re-sorts attributes by name so the output does not depend on the order of the node's own
    // attribute container.
    std::map<std::string, const ir::Attribute*> sorted;
    for (const auto& [name, a] : slot->attributes) sorted.emplace(name, &a);
    for (const auto& [name, a] : sorted) lines.push_back(attribute(name, *a));
  }
  return lines;
}

// Splits the reference file into sections headed "model <rel>". Lines before the first header are
// dropped, and a repeated header appends to the existing section, because operator[] returns the
// entry already there.
std::map<std::string, std::vector<std::string>> reference() {
  std::ifstream in(CORVANE_ONNX_TESTDATA_REFERENCE);
  std::map<std::string, std::vector<std::string>> out;
  std::vector<std::string>* current = nullptr;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("model ")) {
      // 6 is the length of "model ", so the key is the relative model directory.
      current = &out[line.substr(6)];
    } else if (current != nullptr) {
      current->push_back(line);
    }
  }
  return out;
}

TEST(BackendTestData, EveryModelLoadsOrIsRefusedForAListedReason) {
  if (!fs::exists(kData)) GTEST_SKIP() << kData << " is missing (Debian package libonnx-testdata)";
  const auto expected = reference();
  // A floor on the count catches a missing or truncated reference file, which would otherwise read
  // as an empty map and pass with nothing checked.
  ASSERT_GT(expected.size(), 1000u);
  std::size_t loaded_count = 0;
  std::size_t refused_count = 0;
  for (const auto& [rel, lines] : expected) {
    SCOPED_TRACE(rel);
    const fs::path dir = kData / rel;
    // Passes the model's own directory to the loader so that external data locations resolve
    // relative to it.
    auto bytes = common::read_regular_file(dir / "model.onnx", onnx::kMaxModelFileBytes);
    ASSERT_TRUE(bytes) << bytes.error().message();
    auto loaded = loader::load_model(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), dir);
    // Checks listed refusals before the success assertion, so a listed model that loads fails here
    // instead of having its graph compared.
    if (const auto refusal = kRefused.find(rel); refusal != kRefused.end()) {
      ASSERT_FALSE(loaded);
      EXPECT_TRUE(loaded.error().to_string().starts_with(refusal->second)) << loaded.error().to_string();
      ++refused_count;
      continue;
    }
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_EQ(describe(loaded->graph), lines);
    ++loaded_count;
  }
  // Confirms that every listed refusal was actually met, which catches a stale entry whose model
  // is no longer in the reference.
  EXPECT_EQ(refused_count, kRefused.size());
  EXPECT_EQ(loaded_count + refused_count, expected.size());
}

}  // namespace
}  // namespace corvane::onnx
