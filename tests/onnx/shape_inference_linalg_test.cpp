// Matrix-product and attention shape handlers.

#include <gtest/gtest.h>

#include "handler_run.h"

namespace corvane::onnx::shape_inference {
namespace {

using namespace testing;
using namespace linalg;

// Each case runs infer_matmul through run and checks broadcast batch dimensions, the promotion and
// removal of 1-D operands, contraction checks, short or absent inputs, strict broadcasting and the
// output dtype.
TEST(Linalg, MatMul) {
  const auto k = s(4);
  // The op name and handler default to MatMul and infer_matmul, so most calls pass only the
  // inputs; the FusedGemm check reuses the same lambda with another handler to show that it shares
  // the rank ≥ 1 rule.
  const auto mm = [](std::vector<ValueFacts> in, std::string op = "MatMul", HandlerResult (*h)(InferenceContext&) = infer_matmul) {
    return run(h, std::move(op), std::move(in));
  };
  // Each Case holds the left operand dims, the right operand dims and the expected output dims,
  // and every operand is wrapped as Float32.
  struct Case {
    std::vector<DimExpr> a, b, expected;
  };
  // The cases trace as follows. {2,3,4}×{4,5}: the inner 4s agree, giving {2,3,5}. {4}×{3,4,5}:
  // the 1-D left operand acts as a row whose axis is then dropped, giving {3,5}. {4}×{4}: both
  // axes drop, leaving a scalar {}. {k,4}×{4}: a 1-D right operand removes the column, giving {k}.
  // {2,1,3,4}×{5,4,6}: batch {2,1} broadcasts with {5} to {2,5}, giving {2,5,3,6}. In the last
  // case k meets 5 on the contraction axis, this is not reported, and the result is {3,6}.
  for (const auto& [a, b, expected] : std::vector<Case>{{cs({2, 3, 4}), cs({4, 5}), cs({2, 3, 5})},
                                                       {cs({4}), cs({3, 4, 5}), cs({3, 5})},
                                                       {cs({4}), cs({4}), {}},
                                                       {{k, c(4)}, cs({4}), {k}},
                                                       {cs({2, 1, 3, 4}), cs({5, 4, 6}), cs({2, 5, 3, 6})},
                                                       {{c(3), k}, cs({5, 6}), cs({3, 6})}}) {
    EXPECT_EQ(mm({f32(a), f32(b)}).dims(), expected);
  }
  // The left operand's last extent 4 and the rank-2 right operand's first extent 5 are both known
  // and unequal, so an error is returned instead of a shape.
  EXPECT_EQ(mm({f32(cs({3, 4})), f32(cs({5, 6}))}).error(), "op `MatMul`: contraction mismatch: 4 vs 5");
  EXPECT_EQ(mm({f32({}), f32(cs({4}))}).error(), "op `MatMul`: operands must have rank \u2265 1");
  EXPECT_EQ(mm({f32({}), f32(cs({4}))}, "FusedGemm", infer_fused_gemm).error(),
            "op `FusedGemm`: operands must have rank \u2265 1");
  // With only one input given, no output type is produced.
  EXPECT_FALSE(mm({f32(cs({3, 4}))}).type());
  // An absent left operand likewise leaves the output without a type.
  EXPECT_FALSE(mm({absent(), f32(cs({4, 5}))}).type());
  // Different batch dimensions: a fresh dimension, or an error when broadcasting is strict.
  EXPECT_TRUE(fresh(mm({f32(cs({2, 3, 4})), f32(cs({5, 4, 6}))}).type()->dims[0]));
  // This is the same 2-versus-5 batch pair that gives a fresh dimension by default; with the
  // strict option, run reports it as an incompatible broadcast.
  EXPECT_EQ(run(infer_matmul, "MatMul", {f32(cs({2, 3, 4})), f32(cs({5, 4, 6}))}, {}, {.strict = true}).error(),
            "op `MatMul`: incompatible broadcast dims 2 and 5");
  // Batch dimensions of two different symbols: either may be 1, so the result is neither.
  const auto batch = mm({f32({s(1), c(3), c(4)}), f32({s(2), c(4), c(6)})});
  // The two batch extents come from s(1) and s(2), so dimension 0 must be fresh rather than either
  // of them.
  EXPECT_TRUE(fresh(batch.type()->dims[0]));
  // When both batch extents are s(1), that same expression is kept, and the rows 3 and columns 6
  // come through unchanged.
  EXPECT_EQ(mm({f32({s(1), c(3), c(4)}), f32({s(1), c(4), c(6)})}).dims(), (std::vector<DimExpr>{s(1), c(3), c(6)}));
  // The Float16 of the first operand is kept even though the second operand is Float32.
  EXPECT_EQ(mm({typed(DataType::Float16, cs({2, 4})), f32(cs({4, 1}))}).type()->dtype, DataType::Float16);
}

// Covers Gemm transposition and its rank checks, the fused_matmul_layout permutations, FusedMatMul
// with batch transposition, and the output extent of the N-bit MatMul taken from its N attribute.
TEST(Linalg, GemmFusedAndBlockQuantized) {
  const auto gemm = [](std::vector<DimExpr> a, std::vector<DimExpr> b, Attrs attrs = {}) {
    return run(infer_gemm, "Gemm", {f32(std::move(a)), f32(std::move(b))}, std::move(attrs));
  };
  // With both flags set, A {3,4} is read as {4,3} and B {5,3} as {3,5}, so the output is 4 rows by
  // 5 columns.
  EXPECT_EQ(gemm(cs({3, 4}), cs({5, 3}), {{"transA", std::int64_t{1}}, {"transB", std::int64_t{1}}}).dims(), cs({4, 5}));
  // The inner extents 4 and 7 do not match, yet no error is reported; the output takes its rows
  // from A and its columns from B.
  EXPECT_EQ(gemm(cs({3, 4}), cs({7, 5})).dims(), cs({3, 5}));
  // transA given as a float does not transpose A, so the result is the plain {3,5}.
  EXPECT_EQ(gemm(cs({3, 4}), cs({4, 5}), {{"transA", 1.0f}}).dims(), cs({3, 5}));
  // The rank check names the offending input index: #1 here, and #0 for the 1-D A below.
  EXPECT_EQ(gemm(cs({3, 4}), cs({1, 4, 5})).error(), "op `Gemm`: input #1 has invalid rank 3 (Gemm operands must be rank-2)");
  EXPECT_EQ(gemm(cs({4}), cs({4, 5})).error(), "op `Gemm`: input #0 has invalid rank 1 (Gemm operands must be rank-2)");

  // Three distinct entries make each permutation visible in the expected order.
  const std::vector<DimExpr> bmk{s(1), s(2), s(3)};
  // The traced permutations of {1,2,3} are: (false, true) swaps the two leading entries; (true,
  // false) swaps the two trailing entries; (true, true) rotates the first entry to the end, giving
  // {2,3,1}.
  EXPECT_EQ(fused_matmul_layout(bmk, false, true), (std::vector<DimExpr>{s(2), s(1), s(3)}));
  EXPECT_EQ(fused_matmul_layout(bmk, true, false), (std::vector<DimExpr>{s(1), s(3), s(2)}));
  EXPECT_EQ(fused_matmul_layout(bmk, true, true), (std::vector<DimExpr>{s(2), s(3), s(1)}));
  // A rank-2 input is returned unchanged under the leading-swap flag, because it has no batch axis
  // to swap.
  EXPECT_EQ(fused_matmul_layout(cs({2, 3}), false, true), cs({2, 3}));
  // transBatchA swaps A's first two axes, so A {2,3,4} becomes {3,2,4}; against B {3,4,5} this
  // gives batch 3, rows 2 and columns 5.
  EXPECT_EQ(run(infer_fused_matmul, "FusedMatMul", {f32(cs({2, 3, 4})), f32(cs({3, 4, 5}))}, {{"transBatchA", std::int64_t{1}}})
                .dims(),
            cs({3, 2, 5}));
  EXPECT_EQ(run(infer_fused_matmul_bias, "FusedMatMulBias", {f32(cs({2, 4})), f32(cs({4, 3}))}).dims(), cs({2, 3}));

  // Only the activation input is supplied; its last extent 4096 is replaced by N = 11008, and the
  // leading s(1), s(2) are kept.
  const auto nbits = run(infer_matmul_nbits, "MatMulNBits", {f32({s(1), s(2), c(4096)})}, {{"N", std::int64_t{11008}}});
  EXPECT_EQ(nbits.dims(), (std::vector<DimExpr>{s(1), s(2), c(11008)}));
  // The missing-N error is raised even though the input is rank 0, so the attribute is checked
  // before the rank.
  EXPECT_EQ(run(infer_matmul_nbits, "MatMulNBits", {f32({})}).error(),
            "op `MatMulNBits`: attribute `N` is missing or has the wrong type");
  // The same handler serves the op name BlockQuantizedMatMul, which appears in its messages; with
  // N present, the rank-0 activation is then rejected.
  EXPECT_EQ(run(infer_matmul_nbits, "BlockQuantizedMatMul", {f32({})}, {{"N", std::int64_t{8}}}).error(),
            "op `BlockQuantizedMatMul`: input #0 has invalid rank 0 (activation input must have rank \u2265 1)");
  // An absent activation gives no output type, even though N is not supplied here.
  EXPECT_FALSE(run(infer_matmul_nbits, "MatMulNBits", {absent()}).type());
}

// Covers the Attention handler with 4-D inputs, an optional past key, 3-D inputs split by the
// head-count attributes, head sizes that do not divide, and the rank and attribute errors.
TEST(Linalg, Attention) {
  // p fills the sequence axis of the past key supplied at input #4.
  const auto p = s(9);
  const auto att = [](std::vector<ValueFacts> in, Attrs attrs = {}, std::size_t outputs = 1) {
    return run(infer_attention, "Attention", std::move(in), std::move(attrs), {.outputs = outputs});
  };
  // Q has 8 heads and K, V have 2; this is accepted, and output 0 copies Q's shape {2,8,10,64}.
  const auto one = att({f32(cs({2, 8, 10, 64})), f32(cs({2, 2, 12, 64})), f32(cs({2, 2, 12, 64}))});
  EXPECT_EQ(one.dims(), cs({2, 8, 10, 64}));
  // Input #3 is absent and the past key sits at #4; four outputs are requested so that the present
  // key, present value and scores shapes can be checked.
  const auto four = att({f32(cs({2, 8, 10, 64})), f32(cs({2, 2, 12, 64})), f32(cs({2, 2, 12, 64})), absent(),
                         f32({c(2), c(2), p, c(64)})},
                        {}, 4);
  // The present sequence length is the past length p plus the current 12.
  const DimExpr total = DimExpr::add(p, c(12));
  EXPECT_EQ(four.dims(1), (std::vector<DimExpr>{c(2), c(2), total, c(64)}));
  EXPECT_EQ(four.dims(2), (std::vector<DimExpr>{c(2), c(2), total, c(64)}));
  // Output 3 takes batch 2, 8 query heads and query length 10 from Q, and the total length as its
  // last axis.
  EXPECT_EQ(four.dims(3), (std::vector<DimExpr>{c(2), c(8), c(10), total}));
  // Here the past key is rank 3 rather than 4.
  const auto past3 = att({f32(cs({2, 8, 10, 64})), f32(cs({2, 2, 12, 64})), f32(cs({2, 2, 12, 64})), absent(),
                          f32(cs({2, 2, 64}))},
                         {}, 2);
  // The rank-3 past is not combined, so the present key is just K's own {2,2,12,64}.
  EXPECT_EQ(past3.dims(1), cs({2, 2, 12, 64}));

  const Attrs heads{{"q_num_heads", std::int64_t{8}}, {"kv_num_heads", std::int64_t{4}}};
  // For 3-D inputs the hidden sizes are split by head count: Q 512 / 8 = 64 and K 256 / 4 = 64, so
  // the present key is {2,4,12,64}, and output 0 keeps Q's {2,10,512}.
  const auto r3 = att({f32(cs({2, 10, 512})), f32(cs({2, 12, 256})), f32(cs({2, 12, 256}))}, heads, 3);
  EXPECT_EQ(r3.dims(), cs({2, 10, 512}));
  EXPECT_EQ(r3.dims(1), cs({2, 4, 12, 64}));
  EXPECT_EQ(r3.dims(2), cs({2, 4, 12, 64}));
  // Head sizes the head counts do not divide become fresh dimensions.
  const auto odd = att({f32(cs({2, 10, 500})), f32(cs({2, 12, 256})), f32(cs({2, 12, 250}))}, heads, 3);
  ASSERT_TRUE(odd.type(2));
  const DimExpr head_v = odd.dims(2)->at(3);
  EXPECT_TRUE(fresh(odd.dims(1)->at(3)));
  EXPECT_TRUE(fresh(head_v));
  // The present-key and present-value head sizes are two separate fresh dimensions, not one shared
  // symbol.
  EXPECT_NE(odd.dims(1)->at(3), head_v);
  // The output's hidden extent is 8 × head_v, the query head count times the value head size, not
  // Q's 500.
  EXPECT_EQ(odd.dims()->at(2), DimExpr::mul(c(8), head_v));
  // With 3-D inputs, q_num_heads is checked first; when it is given, the missing kv_num_heads is
  // reported next.
  EXPECT_EQ(att({f32(cs({2, 10, 512})), f32(cs({2, 12, 256})), f32(cs({2, 12, 256}))}).error(),
            "op `Attention`: 3D inputs require the `q_num_heads` attribute");
  EXPECT_EQ(att({f32(cs({2, 10, 512})), f32(cs({2, 12, 256})), f32(cs({2, 12, 256}))}, {{"q_num_heads", std::int64_t{8}}})
                .error(),
            "op `Attention`: 3D inputs require the `kv_num_heads` attribute");
  EXPECT_EQ(att({f32(cs({2, 8, 10, 64})), f32(cs({2, 12, 64})), f32(cs({2, 12, 64}))}).error(),
            "op `Attention`: Q, K, V must all be rank 3 or 4 (got Q=4, K=3, V=3)");
  // With V missing, no output type is produced.
  EXPECT_FALSE(att({f32(cs({2, 8, 10, 64})), f32(cs({2, 2, 12, 64}))}).type());
}

// Covers MultiHeadAttention with 3-D and 4-D key/value layouts and a past key, its rank and
// num_heads errors, and FusedAttention with and without k_transposed.
TEST(Linalg, MultiHeadAndFusedAttention) {
  const auto b = s(1), sq = s(2), t = s(3);
  const auto mha = [](std::vector<ValueFacts> in, Attrs attrs, std::size_t outputs = 1) {
    return run(infer_multi_head_attention, "MultiHeadAttention", std::move(in), std::move(attrs), {.outputs = outputs});
  };
  const Attrs heads{{"num_heads", std::int64_t{8}}};
  // The 4-D K and V are already split into heads: output 0 keeps Q {b,sq,512}, the present key
  // copies K, and output 3 is {b, 8 heads, sq, t}.
  const auto r4 = mha({f32({b, sq, c(512)}), f32({b, c(8), t, c(64)}), f32({b, c(8), t, c(64)})}, heads, 4);
  EXPECT_EQ(r4.dims(), (std::vector<DimExpr>{b, sq, c(512)}));
  EXPECT_EQ(r4.dims(1), (std::vector<DimExpr>{b, c(8), t, c(64)}));
  EXPECT_EQ(r4.dims(3), (std::vector<DimExpr>{b, c(8), sq, t}));
  // K and V are 3-D and the past key comes at input #6 with length 5. The present head sizes are K
  // 512 / 8 = 64 and V 256 / 8 = 32, the sequence becomes t + 5, and output 0 takes its hidden
  // size 256 from V.
  const auto r3 = mha({f32({b, sq, c(512)}), f32({b, t, c(512)}), f32({b, t, c(256)}), absent(), absent(), absent(),
                       f32({b, c(8), c(5), c(64)})},
                      heads, 3);
  EXPECT_EQ(r3.dims(), (std::vector<DimExpr>{b, sq, c(256)}));
  EXPECT_EQ(r3.dims(1), (std::vector<DimExpr>{b, c(8), DimExpr::add(t, c(5)), c(64)}));
  EXPECT_EQ(r3.dims(2), (std::vector<DimExpr>{b, c(8), DimExpr::add(t, c(5)), c(32)}));
  // Only rank-3 queries are accepted; the message names the rank that was received.
  EXPECT_EQ(mha({f32(cs({1, 2, 3, 4, 5})), f32(cs({1, 2, 3})), f32(cs({1, 2, 3}))}, heads).error(),
            "op `MultiHeadAttention`: query must be rank 3 `(batch, sequence, hidden)`; packed-QKV layouts are "
            "unsupported (got rank 5)");
  // Key and value ranks must agree, and both are listed when they differ.
  EXPECT_EQ(mha({f32(cs({1, 2, 3})), f32(cs({1, 2, 3})), f32(cs({1, 2, 3, 4}))}, heads).error(),
            "op `MultiHeadAttention`: key and value must both be rank 3 `(batch, kv_sequence, hidden)` or rank 4 "
            "`(batch, num_heads, kv_sequence, head_size)` (got key=3, value=4)");
  EXPECT_EQ(mha({f32(cs({1, 2, 3})), f32(cs({1, 2, 3})), f32(cs({1, 2, 3}))}, {}).error(),
            "op `MultiHeadAttention`: missing required `num_heads` attribute");

  const auto h = s(4), d = s(5), dv = s(6);
  const auto fa = [](std::vector<ValueFacts> in, Attrs attrs = {}) {
    return run(infer_fused_attention, "FusedAttention", std::move(in), std::move(attrs));
  };
  // The result takes batch, heads and query length from Q, and the head size dv from V.
  EXPECT_EQ(fa({f32({b, h, sq, d}), f32({b, h, t, d}), f32({b, h, t, dv})}).dims(), (std::vector<DimExpr>{b, h, sq, dv}));
  // With k_transposed = 1, K is read as {b,h,d,t}, so the same output results.
  EXPECT_EQ(fa({f32({b, h, sq, d}), f32({b, h, d, t}), f32({b, h, t, dv})}, {{"k_transposed", std::int64_t{1}}}).dims(),
            (std::vector<DimExpr>{b, h, sq, dv}));
  // Rank-3 inputs are accepted too; without k_transposed, Q's last extent 8 is contracted against
  // K's last extent 9, and they differ.
  EXPECT_EQ(fa({f32(cs({2, 4, 8})), f32(cs({2, 6, 9})), f32(cs({2, 6, 3}))}).error(),
            "op `FusedAttention`: contraction mismatch: 8 vs 9");
}

}  // namespace
}  // namespace corvane::onnx::shape_inference
