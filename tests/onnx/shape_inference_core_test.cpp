// Dimension algebra, broadcasting, symbol allocation, shape data from tensors and the handler
// registry of shape inference.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>

#include "common/allocation_count.h"
#include "onnx/shape_inference/context.h"
#include "onnx/shape_inference/dim_expr.h"
#include "onnx/shape_inference/handlers/handlers.h"
#include "onnx/shape_inference/registry.h"
#include "onnx/shape_inference/shape_data.h"

namespace corvane::onnx::shape_inference {
namespace {

using ir::DataType;
using ir::SymbolId;

// One step past either end must make the result unknown rather than wrap around.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Short builders so the expected polynomials below read as formulas; s(n) is the symbol with id n.
DimExpr c(std::int64_t n) { return DimExpr::constant(n); }
DimExpr s(std::uint32_t id) { return DimExpr::symbol(SymbolId{id}); }
DimExpr add(const DimExpr& a, const DimExpr& b) { return DimExpr::add(a, b); }
DimExpr mul(const DimExpr& a, const DimExpr& b) { return DimExpr::mul(a, b); }

// The messages must place each field where its constructor argument goes; the MoE case shows that
// a trailing true leaves the text unchanged.
TEST(ShapeInferenceError, TemplatesKeepTheirArgumentOrder) {
  for (const auto& [error, text] : std::vector<std::pair<ShapeInferenceError, std::string>>{
           {ShapeInferenceError::CycleDetected{}, "graph has a cycle; cannot order nodes for shape inference"},
           {ShapeInferenceError::Arity{"Concat", "at least one", 0}, "op `Concat`: expected at least one inputs, found 0"},
           {ShapeInferenceError::Arity{"MoE", "exactly 1 output(s)", 2, true}, "op `MoE`: expected exactly 1 output(s), found 2"},
           {ShapeInferenceError::Invalid{"X", ""}, "op `X`: "},
           {ShapeInferenceError::ShapeConflict{ir::ValueId{7}, 0, 3, -1},
            "value ValueId(7): inferred dim 3 conflicts with declared dim -1 at axis 0"},
           {ShapeInferenceError::RankConflict{ir::ValueId{2}, 3, 1},
            "value ValueId(2): inferred rank 3 conflicts with declared rank 1"}}) {
    EXPECT_EQ(error.to_string(), text);
  }
  // debug_string names every field, which pins 1, -2 and 4 to axis, inferred and declared.
  EXPECT_EQ(ShapeInferenceError(ShapeInferenceError::ShapeConflict{ir::ValueId{7}, 1, -2, 4}).debug_string(),
            "ShapeConflict { value: ValueId(7), axis: 1, inferred: -2, declared: 4 }");
}

TEST(DimExpr, CanonicalFormCancellationAndOverflow) {
  const DimExpr x = s(3), y = s(7);
  // Zero is stored with no terms, which is why (2x+y)-(2x+y) compares equal to c(0).
  EXPECT_TRUE(c(0).terms().empty());
  EXPECT_EQ(DimExpr::sub(add(mul(c(2), x), y), add(mul(c(2), x), y)), c(0));
  EXPECT_EQ(add(x, mul(c(-1), x)).as_constant(), 0);
  // Products are stored in a canonical order, so operand order does not affect equality; x*x is
  // one term whose symbol list holds id 3 twice, with coefficient 1.
  EXPECT_EQ(mul(x, y), mul(y, x));
  EXPECT_EQ(mul(x, x).terms(), (DimExpr::Terms{{{SymbolId{3}, SymbolId{3}}, 1}}));
  EXPECT_EQ(mul(add(x, c(1)), add(x, c(-1))), add(mul(x, x), c(-1)));  // (x+1)(x-1) = x^2 - 1
  // Overflow in add, sub or mul gives unknown, and this holds for coefficients too: 2^40 times
  // 2^40 is 2^80, which does not fit in int64.
  EXPECT_TRUE(add(c(kMax), c(1)).is_unknown());
  EXPECT_TRUE(DimExpr::sub(c(kMin), c(1)).is_unknown());
  EXPECT_TRUE(mul(c(kMax / 2 + 1), c(2)).is_unknown());
  EXPECT_TRUE(mul(mul(c(1LL << 40), x), mul(c(1LL << 40), y)).is_unknown());
  // Unknown absorbs everything, even multiplication by zero, while a symbol times zero folds to
  // zero.
  EXPECT_TRUE(add(DimExpr::unknown(), c(0)).is_unknown());
  EXPECT_TRUE(mul(DimExpr::unknown(), c(0)).is_unknown());
  EXPECT_EQ(mul(x, c(0)), c(0));
  EXPECT_EQ(DimExpr::unknown(), DimExpr::unknown());

  // as_constant is set only when no symbol and no unknown remain.
  for (const auto& [d, expected] : std::vector<std::pair<DimExpr, std::optional<std::int64_t>>>{
           {DimExpr::unknown(), std::nullopt}, {x, std::nullopt}, {add(c(3), x), std::nullopt},
           {c(0), 0}, {c(-4), -4}}) {
    EXPECT_EQ(d.as_constant(), expected);
  }
  // known_integers needs every element to be a constant. dim_product of no dims is 1, and 2^62 * 4
  // = 2^64 overflows to unknown.
  EXPECT_EQ(known_integers(std::vector<DimExpr>{c(2), c(0)}), (std::vector<std::int64_t>{2, 0}));
  EXPECT_EQ(known_integers(std::vector<DimExpr>{c(2), x}), std::nullopt);
  EXPECT_EQ(dim_product(std::vector<DimExpr>{}), c(1));
  EXPECT_EQ(dim_product(std::vector<DimExpr>{c(8), x}), mul(c(8), x));
  EXPECT_TRUE(dim_product(std::vector<DimExpr>{c(1LL << 62), c(4)}).is_unknown());
}

// div_exact gives a quotient only when the division is exact term by term: 4x+6 divides by 2, but
// 4x+3 does not, and neither does 7 by 2.
TEST(DimExpr, ExactDivision) {
  const DimExpr x = s(3), y = s(7);
  struct Case {
    DimExpr a, b;
    std::optional<DimExpr> q;
  };
  for (const auto& [a, b, q] : std::vector<Case>{
           {mul(mul(c(6), x), y), mul(c(2), x), mul(c(3), y)},
           {add(mul(c(4), x), c(6)), c(2), add(mul(c(2), x), c(3))},
           {add(mul(c(4), x), c(3)), c(2), std::nullopt},
           {x, y, std::nullopt},
           {x, add(x, c(1)), std::nullopt},
           {c(0), c(0), c(0)},
           {c(0), add(x, y), c(0)},
           {c(5), c(0), std::nullopt},
           {c(kMin), c(-1), std::nullopt},
           {c(7), c(2), std::nullopt},
           {mul(c(6), x), x, c(6)},
           {c(-6), c(3), c(-2)},
           {DimExpr::unknown(), c(1), std::nullopt},
       }) {
    // Zero divided by anything, even by 0 or by x+y, is 0. A nonzero value divided by 0 gives
    // nothing, and so does kMin by -1, whose quotient 2^63 overflows.
    EXPECT_EQ(DimExpr::div_exact(a, b), q);
  }
  // fold_constants applies the function only when both sides are constants.
  const auto max = [](std::int64_t a, std::int64_t b) { return std::max(a, b); };
  EXPECT_EQ(DimExpr::fold_constants(c(2), c(5), max), c(5));
  EXPECT_EQ(DimExpr::fold_constants(c(2), x, max), std::nullopt);
}

TEST(DimExpr, SizeBoundsMakeLargeExpressionsUnknown) {
  // A product of sums of distinct symbols doubles its terms at every step: the bound stops it.
  DimExpr p = c(1);
  // The largest term count of any product that was still known during the loop.
  std::size_t largest = 0;
  for (std::uint32_t k = 0; k < 8; ++k) {
    p = mul(p, add(s(2 * k), s(2 * k + 1)));
    if (!p.is_unknown()) largest = std::max(largest, p.terms().size());
  }
  EXPECT_TRUE(p.is_unknown());
  // Each factor has 2 terms, so after step k the product has 2^(k+1) terms. Step 3 reaches 16,
  // which pins kMaxTerms at 16; from step 4 on the product stays unknown.
  EXPECT_EQ(largest, DimExpr::kMaxTerms);  // 2^4 terms are kept, 2^5 are not

  // Sums: kMaxTerms distinct symbols are kept, one more is unknown; cancelling terms count after.
  DimExpr sum = c(0);
  // Symbols 0 to kMaxTerms-1 make a sum of exactly kMaxTerms terms, each with coefficient 1.
  for (std::uint32_t k = 0; k < DimExpr::kMaxTerms; ++k) sum = add(sum, s(k));
  EXPECT_EQ(sum.terms().size(), DimExpr::kMaxTerms);
  EXPECT_TRUE(add(sum, s(100)).is_unknown());
  // An operand past the bound is already unknown, so subtracting it from itself stays unknown
  // instead of cancelling to 0; a sum within the bound does cancel.
  EXPECT_EQ(DimExpr::sub(add(sum, s(100)), add(sum, s(100))), DimExpr::unknown());
  EXPECT_EQ(DimExpr::sub(sum, sum), c(0));

  // Degree: x^8 is kept, x^9 is not, nor anything built on it.
  DimExpr x8 = c(1);
  // Multiplying symbol 5 kMaxDegree times gives a single term whose symbol list has that many
  // entries.
  for (std::size_t k = 0; k < DimExpr::kMaxDegree; ++k) x8 = mul(x8, s(5));
  EXPECT_EQ(x8.terms().begin()->first.size(), DimExpr::kMaxDegree);
  // Raising the degree past kMaxDegree gives unknown, whether the extra factor is a symbol or a
  // sum that contains one. A constant factor only scales the coefficient.
  EXPECT_TRUE(mul(x8, s(6)).is_unknown());
  EXPECT_TRUE(mul(x8, add(s(6), c(1))).is_unknown());
  EXPECT_EQ(mul(x8, c(3)).terms().begin()->second, 3);
}

TEST(DimExpr, ProductsCancelAcrossMoreTermsThanTheBound) {
  // (a^7 + a^6 b + ... + b^7 + c)(a - b) = a^8 - b^8 + ac - bc: 18 products, 4 terms.
  const DimExpr a = s(1), b = s(2);
  DimExpr f = s(3);
  for (int i = 0; i <= 7; ++i) {
    DimExpr t = c(1);
    for (int k = 0; k < i; ++k) t = mul(t, a);
    for (int k = i; k < 7; ++k) t = mul(t, b);
    f = add(f, t);
  }
  // c plus the eight degree-7 monomials a^i b^(7-i) gives 9 terms.
  ASSERT_EQ(f.terms().size(), 9u);
  DimExpr a8 = c(1), b8 = c(1);
  for (int k = 0; k < 8; ++k) a8 = mul(a8, a), b8 = mul(b8, b);
  const DimExpr expected = add(DimExpr::sub(a8, b8), DimExpr::sub(mul(a, s(3)), mul(b, s(3))));
  // The bound is checked on the cancelled result, not on the raw products, and both operand orders
  // give the same answer.
  EXPECT_EQ(mul(f, DimExpr::sub(a, b)), expected);
  EXPECT_EQ(mul(DimExpr::sub(a, b), f), expected);
}

TEST(DimExpr, AResultPastTheBoundIsFoundBeforeAnyOfItIsBuilt) {
  // (a+b)(c+d)(e+f)(g+h) has 16 terms of degree 4; its square has 81 terms and its sum with the
  // same over other symbols 32. Neither is built: no allocation at all, where forming all 256
  // products (or copying the terms to add to) made hundreds.
  const auto product_of_sums = [](std::uint32_t first) {
    DimExpr p = c(1);
    for (std::uint32_t k = 0; k < 4; ++k) p = mul(p, add(s(first + 2 * k), s(first + 2 * k + 1)));
    return p;
  };
  const DimExpr p = product_of_sums(0);
  const DimExpr q = product_of_sums(8);
  // p has 16 terms, so its square, its product with q, and its sum or difference with q all exceed
  // kMaxTerms.
  ASSERT_EQ(p.terms().size(), DimExpr::kMaxTerms);
  for (const auto& [what, op] : std::vector<std::pair<const char*, std::function<DimExpr()>>>{
           {"p * p", [&] { return mul(p, p); }},
           {"p * q", [&] { return mul(p, q); }},
           {"p + q", [&] { return add(p, q); }},
           {"p - q", [&] { return DimExpr::sub(p, q); }},
       }) {
    SCOPED_TRACE(what);
    DimExpr r;
    // Only the operation runs inside the counter; moving the unknown result into r must not
    // allocate either.
    EXPECT_EQ(test_support::count_allocations([&] { r = op(); }), 0u);
    EXPECT_TRUE(r.is_unknown());
  }
}

// While a TermCharges scope is open, building a term map charges the budget; copies share the map,
// and the charge returns only when the last holder releases it.
TEST(DimExpr, TermMapsAreChargedWhenMadeSharedByCopiesAndGivenBackWhenFreed) {
  common::Budget budget(std::uint64_t{1} << 20);
  {
    TermCharges charges(&budget);
    DimExpr p;
    const std::uint64_t allocated =
        test_support::peak_allocated_bytes([&] { p = mul(add(s(1), s(2)), add(mul(s(3), s(3)), s(4))); });
    // The operands were polynomials too, each charged while it lived.
    EXPECT_GE(budget.peak(), allocated);
    // The measured bytes are the final product's peak, and the budget's peak may be at most twice
    // that.
    EXPECT_LE(budget.peak(), allocated * 2);
    const std::uint64_t charged = budget.used();
    EXPECT_GT(charged, 0u);
    std::vector<DimExpr> copies;
    copies.reserve(100);
    // Copying p 100 times into reserved space allocates nothing and leaves the charge as it was,
    // because the copies share one map.
    EXPECT_EQ(test_support::peak_allocated_bytes([&] { copies.assign(100, p); }), 0u);
    EXPECT_EQ(budget.used(), charged);
    // Dropping p keeps the charge while copies still hold the map; clearing the copies returns the
    // budget to 0.
    p = DimExpr();
    EXPECT_EQ(budget.used(), charged);
    copies.clear();
    EXPECT_EQ(budget.used(), 0u);
    EXPECT_FALSE(charges.refused());
  }
  // Past the limit the map is not built and the scope is refused; scopes nest.
  common::Budget tight(64);
  TermCharges outer(&budget);
  {
    TermCharges inner(&tight);
    // Under the 64-byte budget the map of (s1+s2)*s3 is not built, so the product is unknown and
    // only the inner scope records the refusal.
    EXPECT_TRUE(mul(add(s(1), s(2)), s(3)).is_unknown());
    EXPECT_TRUE(inner.refused());
  }
  // Once the inner scope ends, the outer budget is in force again and the same product builds.
  EXPECT_FALSE(mul(add(s(1), s(2)), s(3)).is_unknown());
  EXPECT_FALSE(outer.refused());
}

TEST(SymbolAllocator, EachSymbolIsChargedWithItsRecordAndRefusedPastTheLimit) {
  // A budget of 1000 records. Each fresh symbol charges its record plus its SymbolId in the
  // created list.
  common::Budget budget(1000 * SymbolAllocator::kRecordBytes);
  std::size_t made = 0;
  {
    SymbolAllocator symbols(0, &budget);
    for (int i = 0; i < 100; ++i) symbols.fresh();
    EXPECT_GE(budget.used(), 100 * (SymbolAllocator::kRecordBytes + sizeof(SymbolId)));
    EXPECT_FALSE(symbols.refused());
    while (!symbols.refused() && symbols.created().size() < 2000) symbols.fresh();
    EXPECT_TRUE(symbols.refused());
    EXPECT_LT(symbols.created().size(), 1000u);
    // A refusal by the budget is separate from running out of ids.
    EXPECT_FALSE(symbols.exhausted());
    made = symbols.created().size();
  }
  // The records stay charged (the graph keeps them); the allocator's own list goes back.
  EXPECT_GE(budget.used(), made * SymbolAllocator::kRecordBytes);
  EXPECT_LE(budget.used(), (made + 1) * SymbolAllocator::kRecordBytes);
}

// An Add node, with the default domain at 17 and com.microsoft at 1. Every context made here
// shares one allocator, so symbols made through any of them show in symbols.created().
struct CtxFixture : ::testing::Test {
  ir::Node node = [] {
    ir::Node n;
    n.op_type = "Add";
    return n;
  }();
  OpsetMap opset{{"", 17}, {"com.microsoft", 1}};
  SymbolAllocator symbols;
  InferenceContext make(bool strict = false, std::size_t outputs = 1, std::vector<ValueFacts> in = {}) {
    return InferenceContext(node, std::move(in), outputs, opset, symbols, strict);
  }
};

TEST_F(CtxFixture, BroadcastRulesStrictAndLenient) {
  auto ctx = make();
  const DimExpr x = s(5), y = s(2);
  // A dim known to win is kept: a 1 yields the other side, a constant other than 1 beats a symbol,
  // and equal expressions stay as they are.
  EXPECT_EQ(broadcast_dim(ctx, c(1), x), x);
  EXPECT_EQ(broadcast_dim(ctx, x, c(1)), x);
  EXPECT_EQ(broadcast_dim(ctx, c(3), x), c(3));
  EXPECT_EQ(broadcast_dim(ctx, x, c(3)), c(3));
  EXPECT_EQ(broadcast_dim(ctx, x, x), x);
  // Two different symbols: with x = 1 and y = 5 the result is 5, so it can be neither.
  const auto fresh0 = broadcast_dim(ctx, x, y);
  // x against 2x, and 3 against 4, also get fresh symbols in lenient mode rather than an error.
  const auto fresh1 = broadcast_dim(ctx, x, mul(c(2), x));
  const auto fresh2 = broadcast_dim(ctx, c(3), c(4));
  ASSERT_TRUE(fresh0 && fresh1 && fresh2);
  // The default allocator numbers its fresh symbols from 2^31 upward, in order of creation.
  EXPECT_EQ(*fresh0, DimExpr::symbol(SymbolId{2147483648u}));
  EXPECT_EQ(*fresh1, DimExpr::symbol(SymbolId{2147483649u}));
  EXPECT_EQ(*fresh2, DimExpr::symbol(SymbolId{2147483650u}));
  EXPECT_EQ(symbols.created(),
            (std::vector<SymbolId>{SymbolId{2147483648u}, SymbolId{2147483649u}, SymbolId{2147483650u}}));

  // Shapes are aligned from the right and a missing leading axis broadcasts: [2,3,4] with [4]
  // gives [2,3,4], and [] with [5,x] gives [5,x].
  EXPECT_EQ(broadcast_shapes(ctx, std::vector<DimExpr>{c(2), c(3), c(4)}, std::vector<DimExpr>{c(4)}),
            (std::vector<DimExpr>{c(2), c(3), c(4)}));
  EXPECT_EQ(broadcast_shapes(ctx, std::vector<DimExpr>{}, std::vector<DimExpr>{c(5), x}),
            (std::vector<DimExpr>{c(5), x}));

  // In strict mode, 3 against 4 is an error that names the op and both dims, instead of a fresh
  // symbol.
  auto strict = make(true);
  const auto err = broadcast_shapes(strict, std::vector<DimExpr>{c(2), c(3)}, std::vector<DimExpr>{c(4)});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().to_string(), "op `Add`: incompatible broadcast dims 3 and 4");
}

TEST_F(CtxFixture, OutputsOpsetAndFreshSymbols) {
  std::vector<ValueFacts> in(2);
  in[1].type = InferredType{{c(3)}, DataType::Int64};
  auto ctx = make(false, 3, std::move(in));
  ASSERT_EQ(ctx.inputs().size(), 2u);
  // Both an input with no type and an index past the inputs give an empty type.
  EXPECT_FALSE(ctx.input_type(0));
  EXPECT_FALSE(ctx.input_type(7));
  // Output 5 lies past the three outputs and leaves them unchanged; the second set_output(0)
  // replaces the first.
  ctx.set_output(5, InferredType{{}, DataType::Float32});
  ctx.set_output(0, InferredType{{}, DataType::Float32});
  ctx.set_output(0, InferredType{{c(2)}, DataType::Int8});
  // The empty domain and "ai.onnx" report the same version; the unlisted com.example gives 1.
  EXPECT_EQ(ctx.opset_version("ai.onnx"), 17);
  EXPECT_EQ(ctx.opset_version(""), 17);
  EXPECT_EQ(ctx.opset_version("com.example"), 1);
  // fresh_dims(0) is empty, and fresh_dims(2) makes two distinct symbols.
  EXPECT_EQ(ctx.fresh_dims(0).size(), 0u);
  const auto two = ctx.fresh_dims(2);
  EXPECT_NE(two[0], two[1]);
  // into_outputs consumes the context and returns one entry per declared output, typed or not.
  const auto out = std::move(ctx).into_outputs();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].type, (InferredType{{c(2)}, DataType::Int8}));
  EXPECT_FALSE(out[1].type || out[2].type || out[0].data);
}

TEST(SymbolAllocator, ToDimAndExhaustion) {
  SymbolAllocator a(10);
  // Constants of 0 and up become known dims, and a single symbol maps to itself.
  EXPECT_EQ(a.to_dim(c(4)), ir::Dim::known(4));
  EXPECT_EQ(a.to_dim(c(0)), ir::Dim::known(0));
  EXPECT_EQ(a.to_dim(s(3)), ir::Dim::symbol(SymbolId{3}));
  const auto neg1 = a.to_dim(c(-1));
  const auto neg2 = a.to_dim(c(-1));
  // -1 and unknown get a new symbol on every call, while equal expressions such as 2x and x*2
  // share one.
  EXPECT_NE(neg1, neg2);
  EXPECT_NE(a.to_dim(DimExpr::unknown()), a.to_dim(DimExpr::unknown()));
  const DimExpr two_x = mul(c(2), s(3));
  EXPECT_EQ(a.to_dim(two_x), a.to_dim(mul(s(3), c(2))));
  EXPECT_NE(a.to_dim(two_x), a.to_dim(add(two_x, c(1))));
  // Six ids: two for -1, two for unknown, one shared by every 2x, and one for 2x+1.
  EXPECT_EQ(a.created().size(), 6u);
  EXPECT_FALSE(a.exhausted());

  // Ids above 2^31 - 1 already in the graph: numbering continues above them; past the last id
  // the allocator reports exhaustion instead of repeating an id.
  SymbolAllocator high(0xFFFFFFFEu);
  // Numbering continues after the start id. The next request past the last id only sets exhausted
  // and adds nothing to created().
  EXPECT_EQ(high.fresh(), SymbolId{0xFFFFFFFFu});
  EXPECT_FALSE(high.exhausted());
  high.fresh();
  EXPECT_TRUE(high.exhausted());
  EXPECT_EQ(high.created().size(), 1u);
  SymbolAllocator full(0xFFFFFFFFu);
  // Starting at the last id, the very first request is already exhausted.
  full.fresh();
  EXPECT_TRUE(full.exhausted());
}

// Copies the elements' bytes as they lie in memory, giving raw tensor payloads.
std::vector<std::uint8_t> bytes_of(const auto& values) {
  std::vector<std::uint8_t> out(sizeof(values[0]) * values.size());
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

TEST(ShapeData, FromTensor) {
  using shape_data::from_tensor;
  const auto i64 = bytes_of(std::vector<std::int64_t>{1, -1, 0, 7});
  const auto d = from_tensor(DataType::Int64, std::vector<std::int64_t>{4}, i64);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->dims, (std::vector<std::int64_t>{4}));
  EXPECT_EQ(d->values, (std::vector<DimExpr>{c(1), c(-1), c(0), c(7)}));
  EXPECT_FALSE(d->floats);

  // The element limit applies to the declared dims: the same 1025-element buffer is refused with
  // dims {1025} and read with dims {1024}.
  std::vector<std::int64_t> many(1025, 2);
  const auto many_bytes = bytes_of(many);
  EXPECT_FALSE(from_tensor(DataType::Int64, std::vector<std::int64_t>{1025}, many_bytes));
  EXPECT_EQ(from_tensor(DataType::Int64, std::vector<std::int64_t>{1024}, many_bytes)->values.size(), 1024u);
  // A negative dim and a rank-2 shape are both refused, though the buffer holds enough bytes for
  // either.
  EXPECT_FALSE(from_tensor(DataType::Int64, std::vector<std::int64_t>{-1}, many_bytes));
  EXPECT_FALSE(from_tensor(DataType::Int64, std::vector<std::int64_t>{2, 2}, many_bytes));

  const auto scalar = from_tensor(DataType::Int32, {}, bytes_of(std::vector<std::int32_t>{-3}));
  EXPECT_EQ(scalar, ShapeData::scalar(DataType::Int32, c(-3)));
  // Integer types are widened to int64 values: Uint64 all-ones comes out as -1, a Bool byte of 5
  // stays 5, Uint16 0xFFFF is 65535, and Int8 0xFF is -1.
  EXPECT_EQ(from_tensor(DataType::Uint64, {}, bytes_of(std::vector<std::uint64_t>{~0ULL}))->values[0], c(-1));
  EXPECT_EQ(from_tensor(DataType::Bool, {}, std::vector<std::uint8_t>{5})->values[0], c(5));
  EXPECT_EQ(from_tensor(DataType::Uint16, {}, std::vector<std::uint8_t>{0xFF, 0xFF})->values[0], c(65535));
  EXPECT_EQ(from_tensor(DataType::Int8, {}, std::vector<std::uint8_t>{0xFF})->values[0], c(-1));

  // Float32 fills floats, widened to double, and leaves values empty; Float16 and String give
  // nothing.
  const auto f = from_tensor(DataType::Float32, std::vector<std::int64_t>{2}, bytes_of(std::vector<float>{0.5f, 2.f}));
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->values.empty());
  EXPECT_EQ(f->floats, (std::vector<double>{0.5, 2.0}));
  EXPECT_FALSE(from_tensor(DataType::Float16, {}, std::vector<std::uint8_t>{0, 0}));
  EXPECT_FALSE(from_tensor(DataType::String, {}, std::vector<std::uint8_t>{0, 0}));

  const auto i32 = bytes_of(std::vector<std::int32_t>{1, 2, 3, 4});
  // Too few bytes is refused: three Int32 need 12 and only 8 are given. With 16 bytes, only the
  // first three values are read.
  EXPECT_FALSE(from_tensor(DataType::Int32, std::vector<std::int64_t>{3}, std::span(i32).first(8)));
  EXPECT_EQ(from_tensor(DataType::Int32, std::vector<std::int64_t>{3}, i32)->values,
            (std::vector<DimExpr>{c(1), c(2), c(3)}));
}

// Three distinct no-op handlers, compared only by address.
HandlerResult h1(InferenceContext&) { return {}; }
HandlerResult h2(InferenceContext&) { return {}; }
HandlerResult h3(InferenceContext&) { return {}; }

TEST(HandlerRegistry, LookupByOpsetVersion) {
  HandlerRegistry r;
  r.register_handler("", "Op", 1, h1);
  r.register_handler("ai.onnx", "Op", 11, h2);
  r.register_handler("", "Op", 13, h3);
  r.register_handler("", "Op", 5, h2);
  // The second registration at ("", 5) replaces the first, so the count below is 4, not 5.
  r.register_handler("", "Op", 5, h3);  // the later registration wins
  EXPECT_EQ(r.entry_count(), 4u);
  struct Case {
    std::string_view domain;
    std::uint64_t version;
    ShapeHandler expected;
  };
  // Lookup picks the registration with the highest version at or below the request: 4 finds h1
  // from version 1, and the largest uint64 finds h3. Below version 1 nothing is found. Domain and
  // op names must match exactly, case and spaces included.
  for (const auto& [domain, version, expected] : std::vector<Case>{
           {"", 0, nullptr}, {"", 1, h1}, {"", 4, h1}, {"", 5, h3}, {"ai.onnx", 12, h2}, {"", 13, h3},
           {"", 100, h3}, {"", ~0ULL, h3}, {"AI.ONNX", 13, nullptr}, {"ai.onnx ", 13, nullptr}}) {
    EXPECT_EQ(r.lookup(domain, "Op", version), expected) << domain << " " << version;
  }
  EXPECT_EQ(r.lookup("", "op", 13), nullptr);

  // In the default table Gelu starts at default-domain version 20 and under com.microsoft at
  // version 1; LessOrEqual at 11 and Loop have no handler.
  const auto defaults = HandlerRegistry::with_defaults();
  EXPECT_EQ(defaults.lookup("", "Gelu", 17), nullptr);
  EXPECT_EQ(defaults.lookup("", "Gelu", 20), &elementwise::infer_unary);
  EXPECT_EQ(defaults.lookup("com.microsoft", "Gelu", 1), &elementwise::infer_unary);
  EXPECT_EQ(defaults.lookup("com.microsoft", "Gelu", 1000), &elementwise::infer_unary);
  EXPECT_EQ(defaults.lookup("", "LessOrEqual", 11), nullptr);
  EXPECT_EQ(defaults.lookup("ai.onnx", "Shape", 21), &data_ops::infer_shape);
  EXPECT_EQ(defaults.lookup("", "Loop", 21), nullptr);
  // The elementwise (57) and data-operator (7) families; the whole default table is checked in
  // shape_inference_registry_test.
  HandlerRegistry two_families;
  // Registering only these two families into an empty registry counts their entries alone.
  elementwise::register_handlers(two_families);
  data_ops::register_handlers(two_families);
  EXPECT_EQ(two_families.entry_count(), 64u);
}

}  // namespace
}  // namespace corvane::onnx::shape_inference
