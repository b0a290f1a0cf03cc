// Resize shape handlers (opset 10 and 11 on) and their extent arithmetic.

#include <cmath>
#include <limits>

#include "shape_handler_fixture.h"

namespace corvane::onnx::shape_inference::testing {
namespace {

using Ints = std::vector<std::int64_t>;
// Tests the Resize handlers and the scaled_extent helper they rely on. ScaledExtent checks single
// extents times scales, including floor rounding, single-precision effects, overflow and rejected
// scales. Version10 feeds float scales to the opset-10 handler. Version11Sizes and Version11Scales
// drive the opset-11 handler through its inputs X, roi, scales and sizes, its axes attribute and
// keep_aspect_ratio_policy. Where a value cannot be known, the handlers emit fresh symbols, which
// the tests read back through fresh(i).
constexpr double kInf = std::numeric_limits<double>::infinity();

// The false argument is what makes these scales a 1-D tensor rather than a scalar, as the scalar
// case in Version10 shows by passing true.
ValueFacts scales(std::vector<double> v) { return float_data(DataType::Float32, std::move(v), false); }
ValueFacts sizes(std::vector<DimExpr> v) { return int_vector(std::move(v)); }

TEST(Resize, ScaledExtent) {
  struct Case {
    std::int64_t extent;
    double scale;
    std::string expected;
  };
  const std::vector<Case> cases{
      {224, 2.0, "448"},
      {225, 0.5, "112"},
      {3, 1.5, "4"},
      // Single precision, as ONNX Runtime computes it (checked against it): the float nearest
      // to one third lies above it, 10 * 0.7f rounds to 7, and 2^24 + 1 is not a float.
      {3, 0.3333333333333333, "1"},
      {10, 0.7, "7"},
      {10, 1.3, "13"},
      {10, 2.1, "21"},
      {16777217, 1.0, "16777216"},
      {0, 7.5, "0"},
      {1, 5e-324, "0"},
      {1LL << 62, 1.0, "4611686018427387904"},
      {1LL << 62, 2.0, "op `Resize`: inferred extent exceeds isize::MAX"},
      {2, 9007199254740992.0 * 1024, "op `Resize`: inferred extent exceeds isize::MAX"},
      {1, 1e300, "op `Resize`: inferred extent exceeds isize::MAX"},
      {3, 4503599627370496.0, "13510798882111488"},
      {5, 0.0, "op `Resize`: invalid scale 0"},
      {0, -1.0, "op `Resize`: invalid scale -1"},
      {5, std::nan(""), "op `Resize`: invalid scale NaN"},
      {5, kInf, "op `Resize`: invalid scale inf"},
      {-1, 0.5, "op `Resize`: invalid scale 0.5"},
      {5, -1e-7, "op `Resize`: invalid scale -0.0000001"},
      {-5, 1e21, "op `Resize`: invalid scale 1000000000000000000000"},
  };
  for (const auto& [extent, scale, expected] : cases) {
    const auto r = resize::scaled_extent(extent, scale);
    // On failure, the error's string form is compared instead of a number.
    EXPECT_EQ(r ? std::to_string(*r) : r.error().to_string(), expected) << extent << " * " << scale;
  }
}

TEST(Resize, Version10) {
  const auto x = typed(DataType::Float32, cs({1, 3, 224, 224}));
  const auto r10 = [](std::vector<ValueFacts> in) { return run(resize::infer_resize_10, {"Resize", std::move(in)}); };
  // Each output extent is the input extent times its scale: 224 * 2 = 448.
  EXPECT_EQ(r10({x, scales({1, 1, 2, 2})}).type(), (InferredType{cs({1, 3, 448, 448}), DataType::Float32}));
  EXPECT_EQ(r10({typed(DataType::Float32, cs({1, 3, 225, 225})), scales({1, 1, 0.5, 0.5})}).type()->dims, cs({1, 3, 112, 112}));
  EXPECT_EQ(r10({x, scales({1, 1, 2})}).error(), "op `Resize`: scales has 3 values but input rank is 4");
  const auto scalar = r10({x, float_data(DataType::Float32, {2.0}, true)});
  EXPECT_EQ(scalar.error(), "op `Resize`: input #1 has invalid rank 0 (input must be a 1-D tensor)");
  // The scales tensor is typed but its values are unknown, so every output extent becomes a fresh
  // symbol.
  const auto unknown = r10({x, typed(DataType::Float32, cs({4}))});
  EXPECT_EQ(unknown.type()->dims, (std::vector{unknown.fresh(0), unknown.fresh(1), unknown.fresh(2), unknown.fresh(3)}));
  // The symbolic first extent yields a fresh symbol without its -1 scale being validated. The
  // constant extents 0 and 8 become 0 * 2 = 0 and 8 * 2 = 16.
  const auto sym = r10({typed(DataType::Float32, {s(1), c(3), c(0), c(8)}), scales({-1, 1, 2, 2})});
  EXPECT_EQ(sym.type()->dims, (std::vector{sym.fresh(0), c(3), c(0), c(16)}));
  // On a constant extent, a zero scale is still rejected.
  EXPECT_EQ(r10({typed(DataType::Float32, {s(1), c(3), c(0), c(8)}), scales({1, 1, 0, 2})}).error(), "op `Resize`: invalid scale 0");
}

TEST(Resize, Version11Sizes) {
  const auto x = typed(DataType::Float32, cs({1, 3, 480, 640}));
  const ValueFacts none;
  // absent lists input positions the node leaves out. Inputs 1 and 2 are roi and scales, and 3 is
  // sizes.
  const auto r11 = [](std::vector<ValueFacts> in, Attrs attrs = {}, std::set<std::size_t> absent = {}) {
    return run(resize::infer_resize_11, {"Resize", std::move(in), std::move(attrs), 1, 13, std::move(absent)});
  };
  EXPECT_EQ(r11({x, none, none, sizes(cs({1, 3, 64, 64}))}, {}, {1, 2}).type(), (InferredType{cs({1, 3, 64, 64}), DataType::Float32}));
  // An empty scales tensor does not count as given.
  EXPECT_EQ(r11({x, none, typed(DataType::Float32, cs({0})), sizes(cs({1, 3, 64, 64}))}).type()->dims, cs({1, 3, 64, 64}));
  EXPECT_EQ(r11({x, none, scales({}), sizes(cs({1, 3, 64, 64}))}).type()->dims, cs({1, 3, 64, 64}));
  // The scales-versus-sizes conflict is reported before axes is validated, so the out-of-range
  // axis 9 never surfaces.
  EXPECT_EQ(r11({x, none, scales({1, 1, 2, 2}), sizes(cs({1, 3, 64, 64}))}, {{"axes", Ints{9}}}).error(),
            "op `Resize`: scales and sizes cannot both be provided");
  // Sizes of 0 and -1 give fresh symbols rather than extents.
  const auto nonpos = r11({x, none, none, sizes(cs({1, 3, 0, -1}))}, {}, {2});
  EXPECT_EQ(nonpos.type()->dims, (std::vector{c(1), c(3), nonpos.fresh(0), nonpos.fresh(1)}));

  const auto policy = [](std::string p) {
    return Attrs{{"axes", Ints{2, 3}}, {"keep_aspect_ratio_policy", std::move(p)}};
  };
  const auto hw = sizes(cs({224, 224}));
  // With axes 2 and 3 at 480x640 and target 224x224, not_larger uses min(224/480, 224/640) = 0.35,
  // giving 168x224.
  EXPECT_EQ(r11({x, none, none, hw}, policy("not_larger"), {2}).type()->dims, cs({1, 3, 168, 224}));
  // not_smaller uses max(224/480, 224/640) = 0.4667. The result is 224, and 640 * 0.4667 = 298.67
  // becomes 299.
  EXPECT_EQ(r11({x, none, none, hw}, policy("not_smaller"), {2}).type()->dims, cs({1, 3, 224, 299}));
  EXPECT_EQ(r11({x, none, none, hw}, policy("stretch"), {2}).type()->dims, cs({1, 3, 224, 224}));
  // Only axis 1 is resized, with ratio 3/2. Its extent 2 becomes 3, and axis 0 keeps 3.
  EXPECT_EQ(r11({typed(DataType::Float32, cs({3, 2})), none, none, sizes(cs({3}))},
                {{"axes", Ints{1}}, {"keep_aspect_ratio_policy", std::string("not_larger")}}, {2})
                .type()->dims,
            cs({3, 3}));
  // 3 * 3 / 2 = 4.5 rounds up.
  EXPECT_EQ(r11({typed(DataType::Float32, cs({3, 2})), none, none, sizes(cs({3, 3}))},
                {{"keep_aspect_ratio_policy", std::string("not_smaller")}}, {2})
                .type()->dims,
            cs({5, 3}));
  // A symbolic extent on a resized axis leaves the aspect ratio unknown, so all four output
  // extents become fresh symbols.
  const auto sym = r11({typed(DataType::Float32, {c(1), c(3), s(1), c(640)}), none, none, hw}, policy("not_larger"), {2});
  EXPECT_EQ(sym.type()->dims, (std::vector{sym.fresh(0), sym.fresh(1), sym.fresh(2), sym.fresh(3)}));
  // Policy names are matched case-sensitively.
  EXPECT_EQ(r11({x, none, none, hw}, policy("NOT_LARGER"), {2}).error(), "op `Resize`: unknown keep_aspect_ratio_policy NOT_LARGER");
  // Without axes, every axis is resized, so sizes needs one value per input dimension.
  EXPECT_EQ(r11({x, none, none, hw}, {}, {2}).error(), "op `Resize`: sizes has 2 values but 4 resize axes were selected");
  // One unknown size value makes the handler emit four fresh symbols.
  const auto unknown_sizes = r11({x, none, none, sizes({c(1), s(1), c(2), c(2)})}, {}, {2});
  EXPECT_EQ(unknown_sizes.symbols.size(), 4u);
  // At rank 4, -3 normalises to 1, which duplicates the first axis.
  EXPECT_EQ(r11({x, none, none, hw}, {{"axes", Ints{1, -3}}}, {2}).error(), "op `Resize`: axis 1 appears more than once");
  EXPECT_EQ(r11({x, none, none, hw}, {{"axes", Ints{4}}}, {2}).error(), "op `Resize`: axis 4 is out of range for rank 4");
}

TEST(Resize, Version11Scales) {
  const auto x = typed(DataType::Float32, {s(1), c(3), c(10), c(10)});
  const ValueFacts none;
  const auto r11 = [](std::vector<ValueFacts> in, Attrs attrs = {}, std::set<std::size_t> absent = {}) {
    return run(resize::infer_resize_11, {"Resize", std::move(in), std::move(attrs), 1, 13, std::move(absent)});
  };
  // 10 * 1.5 = 15, and 10 * 0.25 = 2.5 floors to 2. The symbolic first extent becomes a fresh
  // symbol even under scale 1.
  const auto all = r11({x, none, scales({1, 1, 1.5, 0.25})}, {}, {1});
  EXPECT_EQ(all.type()->dims, (std::vector{all.fresh(0), c(3), c(15), c(2)}));
  // The scales pair with axes in order: axis 3 gets 2 and becomes 20, and axis 2 gets 3 and
  // becomes 30. The unresized symbolic axis keeps s(1).
  EXPECT_EQ(r11({x, none, scales({2, 3})}, {{"axes", Ints{-1, 2}}}, {1}).type()->dims, (std::vector{s(1), c(3), c(30), c(20)}));
  EXPECT_EQ(r11({x, none, scales({2})}, {}, {1}).error(), "op `Resize`: scales has 1 values but 4 resize axes were selected");
  EXPECT_EQ(r11({x, none, scales({1, 1, 2, 2})}, {{"keep_aspect_ratio_policy", std::string("not_larger")}}, {1}).error(),
            "op `Resize`: scales requires keep_aspect_ratio_policy=stretch");
  // With neither scales nor sizes given, the rank is kept and each extent becomes a fresh symbol.
  const auto neither = r11({x}, {});
  EXPECT_EQ(neither.type()->dims.size(), 4u);
  EXPECT_EQ(neither.symbols.size(), 4u);
  // The region of interest is checked only for tf_crop_and_resize.
  const auto roi = typed(DataType::Float32, cs({2, 4}));
  EXPECT_EQ(r11({x, roi, scales({1, 1, 2, 2})}).error(), "ok");
  EXPECT_EQ(r11({x, roi, scales({1, 1, 2, 2})}, {{"coordinate_transformation_mode", std::string("tf_crop_and_resize")}}).error(),
            "op `Resize`: input #1 has invalid rank 2 (input must be a 1-D tensor)");
  // The rank of scales is checked even with no sizes input present.
  EXPECT_EQ(r11({x, none, typed(DataType::Float32, cs({2, 2}))}).error(),
            "op `Resize`: input #2 has invalid rank 2 (input must be a 1-D tensor)");
}

}  // namespace
}  // namespace corvane::onnx::shape_inference::testing
