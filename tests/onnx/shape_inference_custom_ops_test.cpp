// Shape handlers of contrib and makers' operators: compressed sparse attention and its
// companions, mixture-of-experts, block-quantized gather, linear attention, causal convolution
// with state and the contrib rotary embedding.

#include <gtest/gtest.h>

#include "handler_run.h"
#include "onnx/shape_inference/registry.h"

namespace corvane::onnx::shape_inference {
namespace {

using namespace testing;
using namespace custom_ops;

// Entry order matters below: entry 0 is compression_ratio, which no_ratio erases, and entry 4 is
// cache_format, which format_int overwrites with an integer.
Attrs csa_attrs(std::int64_t ratio, std::string format = "fp8_e4m3_block64") {
  return {{"compression_ratio", ratio},
          {"num_heads", std::int64_t{16}},
          {"head_dim", std::int64_t{576}},
          {"qk_rope_head_dim", std::int64_t{64}},
          {"cache_format", std::move(format)},
          {"index_num_heads", std::int64_t{4}},
          {"index_head_dim", std::int64_t{128}},
          {"index_topk", std::int64_t{512}}};
}

// Ten input slots are made so that slot 9 exists. Only the query (slot 0, rank 4 with 16 heads of
// width 576) and slot 9 are filled. Slot 9 is an Int64 scalar whose shape data is `total`. With
// nullopt, slot 9 stays a default ValueFacts, so the handler sees no total.
std::vector<ValueFacts> csa_inputs(std::optional<ShapeData> total) {
  std::vector<ValueFacts> in(10);
  in[0] = f32({s(1), s(2), c(16), c(576)});
  if (total) in[9] = with_data(typed(DataType::Int64, {}), *total);
  return in;
}

// cache_format_layout returns either a (storage dtype, stored width) pair or an error for a
// format, head width and RoPE width. The table mixes both outcomes.
TEST(CustomOps, CacheFormats) {
  ir::Node node;
  node.op_type = "CompressedSparseAttention";
  struct Case {
    std::string format;
    std::int64_t head_dim, rope;
    std::variant<std::pair<DataType, std::int64_t>, std::string> expected;
  };
  using Layout = std::pair<DataType, std::int64_t>;
  // Wrapping the message builds the string alternative explicitly, so each table row can hold
  // either a layout or an error text.
  const auto err = [](std::string e) { return std::variant<Layout, std::string>(std::move(e)); };
  // In the second and third rows the non-RoPE width is 64-128=-64 and 100-0=100, which fail the
  // sign and divisible-by-64 rule. In the overflow row that width is exactly 64 and passes, so the
  // overflow comes from the width computed from the 2^62-sized values. The FP4 row fails because
  // 48 is not a multiple of 32. f32 stores the head width unchanged as Float32.
  for (const auto& [format, head_dim, rope, expected] : std::vector<Case>{
           {"fp8_e4m3_block64", 576, 64, Layout{DataType::Uint8, 648}},
           {"fp8_e4m3_block64", 64, 128, err("non-RoPE head width must be non-negative and divisible by 64")},
           {"fp8_e4m3_block64", 100, 0, err("non-RoPE head width must be non-negative and divisible by 64")},
           {"fp8_e4m3_block64", (std::int64_t{1} << 62) + 64, 1LL << 62, err("FP8 cache width overflow")},
           {"fp4_e2m1_block32", 512, 0, Layout{DataType::Uint8, 272}},
           {"fp4_e2m1_block32", 48, 0, err("FP4 logical width 48 must be divisible by 32")},
           {"f32", 96, 0, Layout{DataType::Float32, 96}},
           {"bf16", 96, 0, err("unsupported cache_format 'bf16'")},
       }) {
    const auto r = cache_format_layout(node, format, head_dim, rope);
    if (const auto* layout = std::get_if<Layout>(&expected)) {
      EXPECT_EQ(r, *layout) << format;
    } else {
      // Errors carry the node's op type as a prefix, which is why node.op_type is set even though
      // no inputs are involved.
      EXPECT_EQ(r.error().to_string(), "op `CompressedSparseAttention`: " + std::get<std::string>(expected));
    }
  }
}

TEST(CustomOps, CompressedSparseAttention) {
  // The output count is part of the checks: ratio 4 accepts 5 or 6 outputs and ratio 128 exactly
  // 3, as the error table below shows.
  const auto csa = [](std::vector<ValueFacts> in, Attrs attrs, std::size_t outputs) {
    return run(infer_compressed_sparse_attention, "CompressedSparseAttention", std::move(in), std::move(attrs),
               {.outputs = outputs});
  };
  const auto b = s(1), sq = s(2);
  // With ratio 4 and a total of 1000, the compressed length is 1000/4=250. That length appears in
  // outputs 1, 3 and 5. Output 0 repeats the query's shape, and output 5 uses index_num_heads (4)
  // and the query length sq.
  const auto r4 = csa(csa_inputs(scalar(c(1000))), csa_attrs(4), 6);
  ASSERT_EQ(r4.error(), "ok");
  EXPECT_EQ(r4.type(0), (InferredType{{b, sq, c(16), c(576)}, DataType::Float32}));
  EXPECT_EQ(r4.type(1), (InferredType{{b, c(250), c(648)}, DataType::Uint8}));
  EXPECT_EQ(r4.type(2), (InferredType{{b, c(8), c(2), c(1152)}, DataType::Float32}));
  EXPECT_EQ(r4.type(3), (InferredType{{b, c(250), c(68)}, DataType::Uint8}));
  EXPECT_EQ(r4.type(4), (InferredType{{b, c(8), c(2), c(256)}, DataType::Float32}));
  EXPECT_EQ(r4.type(5), (InferredType{{b, c(4), sq, c(250)}, DataType::Int32}));
  // When the total arrives as a one-element vector rather than a scalar, the handler does not use
  // it as a constant, so the compressed lengths become fresh symbols.
  const auto symbolic = csa(csa_inputs(vec(cs({1000}))), csa_attrs(4), 6);
  EXPECT_TRUE(fresh(symbolic.dims(1)->at(1)));
  EXPECT_TRUE(fresh(symbolic.dims(5)->at(3)));
  // The two compressed lengths get separate fresh symbols, not one shared symbol.
  EXPECT_FALSE(symbolic.type(5)->dims[3] == symbolic.type(1)->dims[1]);

  // Ratio 128 over 1001 gives 7, the quotient rounded down. The f32 format stores 576-wide Float32
  // rows, and only three outputs are allowed.
  const auto r128 = csa(csa_inputs(scalar(c(1001))), csa_attrs(128, "f32"), 3);
  EXPECT_EQ(r128.type(1), (InferredType{{b, c(7), c(576)}, DataType::Float32}));
  EXPECT_EQ(r128.type(2), (InferredType{{b, c(128), c(2), c(576)}, DataType::Float32}));

  struct Case {
    Attrs attrs;
    std::size_t outputs;
    std::string error;
  };
  Attrs format_int = csa_attrs(4);
  format_int[4].second = std::int64_t{3};
  Attrs no_ratio = csa_attrs(4);
  no_ratio.erase(no_ratio.begin());
  for (const auto& [attrs, outputs, error] : std::vector<Case>{
           {csa_attrs(8), 5, "op `CompressedSparseAttention`: compression_ratio must be 4 or 128, got 8"},
           {csa_attrs(0), 5, "op `CompressedSparseAttention`: compression_ratio must be positive, got 0"},
           {no_ratio, 5, "op `CompressedSparseAttention`: attribute `compression_ratio` is missing or has the wrong type"},
           {format_int, 5, "op `CompressedSparseAttention`: cache_format must be a string"},
           {csa_attrs(4, "bf16"), 5, "op `CompressedSparseAttention`: unsupported cache_format 'bf16'"},
           {csa_attrs(128, "f32"), 6, "op `CompressedSparseAttention`: expected exactly 3 outputs for compression_ratio=128, found 6"},
           {csa_attrs(4), 3, "op `CompressedSparseAttention`: expected 5 or 6 outputs for compression_ratio=4, found 3"},
           {csa_attrs(4, "f32"), 5, "op `CompressedSparseAttention`: compression_ratio=4 requires cache_format='fp8_e4m3_block64'"},
       }) {
    // No total is supplied, yet every expected error comes from the attributes or the output
    // count, so these checks don't depend on input 9.
    EXPECT_EQ(csa(csa_inputs(std::nullopt), attrs, outputs).error(), error);
  }
  EXPECT_EQ(csa({f32(cs({1, 2, 3}))}, csa_attrs(4), 5).error(),
            "op `CompressedSparseAttention`: input #0 has invalid rank 3 (expected rank 4)");
  // With the query unknown and no attributes at all, the handler still reports success, so
  // attribute checks come after it learns the query is present.
  EXPECT_EQ(csa({absent()}, {}, 5).error(), "ok");
}

TEST(CustomOps, SparseKvGatherAndIndexShare) {
  const auto gather = [](std::vector<ValueFacts> in, std::size_t outputs = 1) {
    return run(infer_sparse_kv_gather, "SparseKvGather", std::move(in), {}, {.outputs = outputs});
  };
  // The result takes the data's first two dims, the indices' last two and the data's last dim,
  // with the data's dtype: [1,2] + [7,8] + [4].
  EXPECT_EQ(gather({f32(cs({1, 2, 3, 4})), typed(DataType::Int32, cs({5, 6, 7, 8}))}).type(),
            (InferredType{cs({1, 2, 7, 8, 4}), DataType::Float32}));
  // The output count is rejected even when the index input is absent.
  EXPECT_EQ(gather({f32(cs({1, 2, 3})), absent()}, 2).error(), "op `SparseKvGather`: expected exactly 1 output(s), found 2");
  EXPECT_EQ(gather({f32(cs({1, 2, 3, 4})), f32(cs({1, 2}))}).error(),
            "op `SparseKvGather`: input #1 has invalid rank 2 (expected rank 4)");

  const auto share = [](std::vector<ValueFacts> in, std::size_t outputs) {
    return run(infer_index_share, "IndexShare", std::move(in), {}, {.outputs = outputs});
  };
  // With two outputs, output 0 copies input 0 and output 1 stays untyped because inputs 2 and 3
  // are missing.
  const auto two = share({f32(cs({1, 2, 3, 4})), f32(cs({1}))}, 2);
  EXPECT_EQ(two.dims(), cs({1, 2, 3, 4}));
  EXPECT_FALSE(two.type(1));
  // Inputs 1 and 3 are joined on axis 2 (16 + s3). Both shared outputs take input 1's dtype
  // (Float16), even though input 3 is Float32.
  const auto three = share({f32(cs({1, 2, 3, 4})), typed(DataType::Float16, cs({1, 8, 16, 64})), absent(),
                            f32({c(1), c(8), s(3), c(64)})},
                           3);
  const InferredType shared{{c(1), c(8), DimExpr::add(s(3), c(16)), c(64)}, DataType::Float16};
  EXPECT_EQ(three.type(1), shared);
  EXPECT_EQ(three.type(2), shared);
}

TEST(CustomOps, MixtureOfExpertsAndGatherBlockQuantized) {
  // An unknown input leaves the output untyped rather than failing.
  EXPECT_FALSE(run(infer_moe, "MoE", {absent()}).type());
  EXPECT_EQ(run(infer_moe, "MoE", {f32(cs({4, 8}))}, {}, {.outputs = 2}).error(), "op `MoE`: expected exactly 1 output(s), found 2");
  const auto h = typed(DataType::Float16, {s(1), c(4096)});
  // QMoE's output is the input's type unchanged, here a symbolic batch by 4096 in Float16.
  EXPECT_EQ(run(infer_moe, "QMoE", {h}).type(), h.type);

  const auto b = s(1), sq = s(2);
  // The inputs are data (Uint8), indices (Int64) and scales (Float16). The output dtype follows
  // the scales.
  const auto gbq = [&](std::vector<DimExpr> data, std::vector<DimExpr> idx, Attrs attrs = {}) {
    return run(infer_gather_block_quantized, "GatherBlockQuantized",
               {typed(DataType::Uint8, std::move(data)), typed(DataType::Int64, std::move(idx)), typed(DataType::Float16, cs({1}))},
               std::move(attrs));
  };
  // By default the last dim of byte-packed data doubles (2048 to 4096). bits=8 keeps it at 2048,
  // and bits=3 doubles it like the default.
  EXPECT_EQ(gbq(cs({32000, 2048}), {b, sq}).type(), (InferredType{{b, sq, c(4096)}, DataType::Float16}));
  EXPECT_EQ(gbq(cs({32000, 2048}), {b, sq}, {{"bits", std::int64_t{8}}}).dims(), (std::vector<DimExpr>{b, sq, c(2048)}));
  EXPECT_EQ(gbq(cs({32000, 2048}), {b, sq}, {{"bits", std::int64_t{3}}}).dims(), (std::vector<DimExpr>{b, sq, c(4096)}));
  // The rank-1 indices replace axis 0 of the rank-3 data. A symbolic last dim is scaled
  // symbolically, to s4·2.
  EXPECT_EQ(gbq({s(3), c(5), s(4)}, {s(5)}).dims(), (std::vector<DimExpr>{s(5), c(5), DimExpr::mul(s(4), c(2))}));
  // 4-bit element types count values, not packed bytes: nothing is scaled.
  for (const DataType packed : {DataType::Int4, DataType::Uint4}) {
    EXPECT_EQ(run(infer_gather_block_quantized, "GatherBlockQuantized",
                  {typed(packed, cs({2, 64})), typed(DataType::Int64, cs({2, 3})), typed(DataType::Float32, cs({2, 2}))})
                  .type(),
              (InferredType{cs({2, 3, 64}), DataType::Float32}));
  }
  // Each of these attribute sets leaves the output untyped; the test does not check for an error.
  for (const Attrs& attrs : {Attrs{{"gather_axis", std::int64_t{1}}}, Attrs{{"gather_axis", std::int64_t{-2}}},
                             Attrs{{"bits", std::int64_t{0}}}}) {
    EXPECT_FALSE(gbq(cs({32000, 2048}), {b, sq}, attrs).type());
  }
  EXPECT_EQ(gbq(cs({32000, 2048}), {b, sq}, {{"bits", 4.0f}}).error(), "op `GatherBlockQuantized`: bits must be an integer");
  // Without the scales input there is no dtype to give, so the output stays untyped.
  EXPECT_FALSE(run(infer_gather_block_quantized, "GatherBlockQuantized",
                   {typed(DataType::Uint8, cs({4, 4})), typed(DataType::Int64, cs({2}))})
                   .type());
}

TEST(CustomOps, LinearAttentionCausalConvRotary) {
  const auto b = s(1), sq = s(2), d = s(3);
  // Input 0 defaults to [b, sq, 4096], input 1 is absent and input 2 is the value tensor v whose
  // last dim is scaled.
  const auto la = [&](std::vector<DimExpr> v, Attrs attrs, std::size_t outputs = 1, std::vector<DimExpr> x = {}) {
    if (x.empty()) x = {b, sq, c(4096)};
    return run(infer_linear_attention, "LinearAttention", {f32(std::move(x)), absent(), f32(std::move(v))},
               std::move(attrs), {.outputs = outputs});
  };
  const auto heads = [](std::int64_t q, std::int64_t kv) {
    return Attrs{{"q_num_heads", q}, {"kv_num_heads", kv}};
  };
  // With 32 query heads and 8 kv heads, a value width of 1024 gives 4096. With the counts swapped,
  // the width stays 1024.
  EXPECT_EQ(la({b, sq, c(1024)}, heads(32, 8)).dims(), (std::vector<DimExpr>{b, sq, c(4096)}));
  EXPECT_EQ(la({b, sq, c(1024)}, heads(8, 32)).dims(), (std::vector<DimExpr>{b, sq, c(1024)}));
  // A bare symbol is not a known multiple of the kv head count, so the width becomes unknown. 8·d
  // scales cleanly to 32·d.
  EXPECT_TRUE(la({b, sq, d}, heads(32, 8)).dims()->at(2).is_unknown());
  EXPECT_EQ(la({b, sq, DimExpr::mul(c(8), d)}, heads(32, 8)).dims()->at(2), DimExpr::mul(c(32), d));
  // Without head counts, or with an input 0 of rank 4, the output is left untyped with no error.
  EXPECT_FALSE(la({b, sq, c(1024)}, {}).type());
  EXPECT_FALSE(la({b, sq, c(1024)}, heads(32, 8), 1, {b, sq, c(4), c(5)}).type());
  EXPECT_EQ(la({b, sq, c(1024)}, {{"q_num_heads", 1.0f}}).error(), "op `LinearAttention`: q_num_heads must be an integer");

  // The state input passes to output 1 only when named, typed and given an output slot.
  const auto state = f32({b, c(16), c(4)});
  // With v absent, output 0 cannot be typed, but output 1 still copies the state in slot 3.
  const auto with_state = run(infer_linear_attention, "LinearAttention", {f32({b, sq, c(4096)}), absent(), absent(), state},
                              {}, {.outputs = 2});
  EXPECT_FALSE(with_state.type(0));
  EXPECT_EQ(with_state.type(1), state.type);
  EXPECT_FALSE(run(infer_linear_attention, "LinearAttention", {f32({b}), absent(), absent(), state}, {},
                   {.outputs = 2, .empty_slots = {3}})
                   .type(1));

  // The convolution output keeps input 0's shape. Output 1 copies the state in slot 3, including
  // its Float16 dtype.
  const auto conv = run(infer_causal_conv_with_state, "CausalConvWithState",
                        {f32({b, c(64), sq}), absent(), absent(), typed(DataType::Float16, {b, c(64), c(3)})}, {},
                        {.outputs = 2});
  EXPECT_EQ(conv.dims(0), (std::vector<DimExpr>{b, c(64), sq}));
  EXPECT_EQ(conv.type(1), (InferredType{{b, c(64), c(3)}, DataType::Float16}));

  EXPECT_FALSE(run(infer_contrib_rotary_embedding, "RotaryEmbedding", {absent()}).type());
  // The contrib rotary handler passes the input's shape through.
  EXPECT_EQ(run(infer_contrib_rotary_embedding, "RotaryEmbedding", {f32({b, sq, c(64)})}).dims(),
            (std::vector<DimExpr>{b, sq, c(64)}));
}

TEST(CustomOps, DefaultTableCoversEveryFamily) {
  // lookup takes domain, op type and opset version, and returns a handler function pointer, or
  // nullptr when nothing serves that version.
  const auto registry = HandlerRegistry::with_defaults();
  struct Case {
    std::string domain, op;
    std::uint64_t version;
    ShapeHandler expected;
  };
  // Rows show that "" and "ai.onnx" select the same standard handlers. The standard
  // RotaryEmbedding has a handler only from version 23, Squeeze switches handlers at version 13,
  // and a version far above any listed (GatherND 100) still resolves.
  for (const auto& [domain, op, version, expected] : std::vector<Case>{
           {"pkg.zelm", "CompressedSparseAttention", 1, infer_compressed_sparse_attention},
           {"com.microsoft", "CompressedSparseAttention", 1, infer_compressed_sparse_attention},
           {"com.microsoft", "RotaryEmbedding", 1, infer_contrib_rotary_embedding},
           {"", "RotaryEmbedding", 22, nullptr},
           {"", "RotaryEmbedding", 23, elementwise::infer_unary},
           {"ai.onnx", "Squeeze", 12, movement::infer_squeeze_v1},
           {"", "Squeeze", 13, movement::infer_squeeze},
           {"", "Expand", 7, nullptr},
           {"", "Attention", 23, linalg::infer_attention},
           {"com.microsoft", "MatMulNBits", 1, linalg::infer_matmul_nbits},
           {"pkg.zelm", "BlockQuantizedMatMul", 1, linalg::infer_matmul_nbits},
           {"com.microsoft", "SkipSimplifiedLayerNormalization", 1, norm::infer_skip_layer_norm},
           {"", "ReduceLogSumExp", 18, norm::infer_reduce},
           {"", "BatchNormalization", 15, elementwise::infer_unary},
           {"", "GatherND", 100, movement::infer_gather_nd},
       }) {
    // Handlers are compared as function pointers, so each row pins the exact function chosen, not
    // just that one exists.
    EXPECT_EQ(registry.lookup(domain, op, version), expected) << domain << " " << op << " " << version;
  }
}

}  // namespace
}  // namespace corvane::onnx::shape_inference
