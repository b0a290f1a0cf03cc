#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "onnx/ir/graph.h"
#include "onnx/ir/ids.h"

namespace corvane::onnx::shape_inference {

// Symbols of one product term, ascending by id; repeats allowed (x*x is [x, x]).
using Monomial = std::vector<ir::SymbolId>;

// One dimension during inference: an integer polynomial over symbols in canonical form, or the
// unknown dimension. Arithmetic never wraps: an overflowing coefficient makes the result unknown.
// Expressions are also bounded in size: a result with more than kMaxTerms terms or a monomial
// longer than kMaxDegree is unknown too, so repeated products over many symbols cannot grow
// without end (real shape arithmetic stays far below both).
class DimExpr {
 public:
  using Terms = std::map<Monomial, std::int64_t>;
  static constexpr std::size_t kMaxTerms = 16;
  static constexpr std::size_t kMaxDegree = 8;

  DimExpr() = default;  // zero
  static DimExpr constant(std::int64_t n);
  static DimExpr symbol(ir::SymbolId s);
  static DimExpr unknown();
  static DimExpr from_dim(const ir::Dim& d);

  bool is_unknown() const { return unknown_; }
  bool is_zero() const { return !unknown_ && terms_.empty(); }
  const Terms& terms() const { return terms_; }
  std::optional<std::int64_t> as_constant() const;
  bool is_constant() const { return as_constant().has_value(); }
  // The symbol when the expression is exactly one symbol with coefficient 1.
  std::optional<ir::SymbolId> as_symbol() const;

  static DimExpr add(const DimExpr& a, const DimExpr& b);
  static DimExpr sub(const DimExpr& a, const DimExpr& b);
  static DimExpr mul(const DimExpr& a, const DimExpr& b);
  // Exact division by a single term; nothing when it does not divide evenly.
  static std::optional<DimExpr> div_exact(const DimExpr& a, const DimExpr& b);
  static std::optional<DimExpr> fold_constants(const DimExpr& a, const DimExpr& b,
                                               const std::function<std::int64_t(std::int64_t, std::int64_t)>& f);

  bool operator==(const DimExpr&) const = default;
  auto operator<=>(const DimExpr& o) const {
    if (unknown_ != o.unknown_) return unknown_ <=> o.unknown_;
    return terms_ <=> o.terms_;
  }

 private:
  static DimExpr add_signed(const DimExpr& a, const DimExpr& b, bool negate);
  std::size_t degree() const;
  // Drops zero terms; an expression past the size bounds becomes unknown.
  void normalise();

  Terms terms_;
  bool unknown_ = false;
};

// The values of `dims` when every one is a constant.
std::optional<std::vector<std::int64_t>> known_integers(std::span<const DimExpr> dims);
// 1 times each element in order.
DimExpr dim_product(std::span<const DimExpr> dims);

}  // namespace corvane::onnx::shape_inference
