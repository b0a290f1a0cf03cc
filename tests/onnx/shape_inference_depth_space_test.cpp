// DepthToSpace and SpaceToDepth shape handlers.

#include "shape_handler_fixture.h"

namespace corvane::onnx::shape_inference::testing {
namespace {

// Both helpers feed one Float32 input of the given dims with the given attributes.
Run d2s(std::vector<DimExpr> x, Attrs attrs) {
  return run(depth_space::infer_depth_to_space, {"DepthToSpace", {typed(DataType::Float32, std::move(x))}, std::move(attrs)});
}
Run s2d(std::vector<DimExpr> x, Attrs attrs) {
  return run(depth_space::infer_space_to_depth, {"SpaceToDepth", {typed(DataType::Float32, std::move(x))}, std::move(attrs)});
}
Attrs block(std::int64_t b) { return {{"blocksize", b}}; }

TEST(DepthSpace, DepthToSpace) {
  // blocksize 2 divides the channels by 4 (8 to 2) and doubles height and width (3 to 6, 4 to 8).
  EXPECT_EQ(d2s(cs({1, 8, 3, 4}), block(2)).type(), (InferredType{cs({1, 2, 6, 8}), DataType::Float32}));
  EXPECT_EQ(d2s(cs({1, 12, 3, 4}), block(2)).type()->dims, cs({1, 3, 6, 8}));
  EXPECT_EQ(d2s(cs({1, 6, 3, 4}), block(2)).error(), "op `DepthToSpace`: channel dimension 6 is not divisible by blocksize² (4)");
  // A channel count of 4·s2 divides exactly by blocksize², giving s2.
  const auto four_c = DimExpr::mul(c(4), s(2));
  EXPECT_EQ(d2s({s(1), four_c, s(3), s(4)}, block(2)).type()->dims,
            (std::vector{s(1), s(2), DimExpr::mul(s(3), c(2)), DimExpr::mul(s(4), c(2))}));
  // A bare symbol channel count cannot be divided exactly, so the handler creates a fresh symbol
  // for it while spatial dims are still scaled.
  const auto inexact = d2s({s(1), s(2), s(3), s(4)}, block(2));
  EXPECT_EQ(inexact.type()->dims, (std::vector{s(1), inexact.fresh(0), DimExpr::mul(s(3), c(2)), DimExpr::mul(s(4), c(2))}));
  auto with_mode = [](std::string_view m) {
    Attrs a = block(2);
    a.emplace_back("mode", std::string(m));
    return a;
  };
  EXPECT_EQ(d2s(cs({1, 8, 3, 4}), with_mode("CRD")).error(), "ok");
  EXPECT_EQ(d2s(cs({1, 8, 3, 4}), with_mode("DCR")).error(), "ok");
  // Mode matching is case-sensitive, and a non-string mode gets its own error.
  EXPECT_EQ(d2s(cs({1, 8, 3, 4}), with_mode("crd")).error(), "op `DepthToSpace`: mode must be DCR or CRD, found crd");
  EXPECT_EQ(d2s(cs({1, 8, 3, 4}), {{"blocksize", std::int64_t{2}}, {"mode", std::int64_t{1}}}).error(),
            "op `DepthToSpace`: mode must be the string DCR or CRD");
}

TEST(DepthSpace, SpaceToDepth) {
  // SpaceToDepth is the inverse: channels times 4 (3 to 12), height and width halved (4 to 2, 6 to
  // 3).
  EXPECT_EQ(s2d(cs({1, 3, 4, 6}), block(2)).type(), (InferredType{cs({1, 12, 2, 3}), DataType::Float32}));
  EXPECT_EQ(s2d(cs({1, 3, 5, 6}), block(2)).error(), "op `SpaceToDepth`: height dimension 5 is not divisible by blocksize (2)");
  EXPECT_EQ(s2d(cs({1, 3, 4, 7}), block(2)).error(), "op `SpaceToDepth`: width dimension 7 is not divisible by blocksize (2)");
  // A bare symbol height gets a fresh symbol. A width of 2·s2 halves exactly to s2, and the
  // constant channels still multiply to 12.
  const auto sym = s2d({c(1), c(3), s(1), DimExpr::mul(c(2), s(2))}, block(2));
  EXPECT_EQ(sym.type()->dims, (std::vector{c(1), c(12), sym.fresh(0), s(2)}));
}

TEST(DepthSpace, OpeningChecks) {
  for (const auto handler : {depth_space::infer_depth_to_space, depth_space::infer_space_to_depth}) {
    // An unknown input ends the handler successfully before any attribute is read, so no blocksize
    // is needed.
    const auto unknown = run(handler, {"X", {ValueFacts{}}});
    EXPECT_EQ(unknown.error(), "ok");
    EXPECT_FALSE(unknown.type());
  }
  EXPECT_EQ(s2d(cs({1, 3, 4}), {}).error(), "op `SpaceToDepth`: input #0 has invalid rank 3 (input must have shape [N, C, H, W])");
  EXPECT_EQ(s2d(cs({1, 3, 4, 4}), {}).error(), "op `SpaceToDepth`: attribute `blocksize` is missing or has the wrong type");
  EXPECT_EQ(s2d(cs({1, 3, 4, 4}), {{"blocksize", 2.0f}}).error(), "op `SpaceToDepth`: attribute `blocksize` is missing or has the wrong type");
  EXPECT_EQ(d2s(cs({1, 4, 4, 4}), block(0)).error(), "op `DepthToSpace`: blocksize must be positive, found 0");
  EXPECT_EQ(d2s(cs({1, 4, 4, 4}), block(-1)).error(), "op `DepthToSpace`: blocksize must be positive, found -1");
  // 3037000500² exceeds the i64 maximum of 9223372036854775807, and so does 4294967296² = 2^64.
  // 3037000499² = 9223372030926249001 fits, so that case reaches the divisibility check instead.
  EXPECT_EQ(d2s(cs({1, 4, 4, 4}), block(3037000500)).error(), "op `DepthToSpace`: blocksize² overflows i64 for blocksize 3037000500");
  EXPECT_EQ(d2s(cs({1, 4, 4, 4}), block(4294967296)).error(), "op `DepthToSpace`: blocksize² overflows i64 for blocksize 4294967296");
  EXPECT_EQ(d2s(cs({1, 4, 4, 4}), block(3037000499)).error(),
            "op `DepthToSpace`: channel dimension 4 is not divisible by blocksize² (9223372030926249001)");
}

}  // namespace
}  // namespace corvane::onnx::shape_inference::testing
