#pragma once

#include <cstdint>
#include <functional>
#include <compare>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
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
  DimExpr(const DimExpr& o)
      : kind_(o.kind_), value_(o.value_), terms_(o.terms_ ? std::make_unique<Terms>(*o.terms_) : nullptr) {}
  // A moved-from expression is zero.
  DimExpr(DimExpr&& o) noexcept
      : kind_(std::exchange(o.kind_, Kind::Constant)),
        value_(std::exchange(o.value_, 0)),
        terms_(std::move(o.terms_)) {}
  DimExpr& operator=(const DimExpr& o) {
    if (this != &o) *this = DimExpr(o);
    return *this;
  }
  DimExpr& operator=(DimExpr&& o) noexcept {
    kind_ = std::exchange(o.kind_, Kind::Constant);
    value_ = std::exchange(o.value_, 0);
    terms_ = std::move(o.terms_);
    return *this;
  }
  ~DimExpr() = default;
  static DimExpr constant(std::int64_t n);
  static DimExpr symbol(ir::SymbolId s);
  static DimExpr unknown();
  static DimExpr from_dim(const ir::Dim& d);

  bool is_unknown() const { return kind_ == Kind::Unknown; }
  bool is_zero() const { return kind_ == Kind::Constant && value_ == 0; }
  // The polynomial's terms (none for zero and for the unknown dimension).
  Terms terms() const;
  std::optional<std::int64_t> as_constant() const {
    if (kind_ != Kind::Constant) return std::nullopt;
    return value_;
  }
  bool is_constant() const { return kind_ == Kind::Constant; }
  // The symbol when the expression is exactly one symbol with coefficient 1.
  std::optional<ir::SymbolId> as_symbol() const {
    if (kind_ != Kind::Symbol) return std::nullopt;
    return ir::SymbolId{static_cast<std::uint32_t>(value_)};
  }

  static DimExpr add(const DimExpr& a, const DimExpr& b);
  static DimExpr sub(const DimExpr& a, const DimExpr& b);
  static DimExpr mul(const DimExpr& a, const DimExpr& b);
  // Exact division by a single term; nothing when it does not divide evenly.
  static std::optional<DimExpr> div_exact(const DimExpr& a, const DimExpr& b);
  static std::optional<DimExpr> fold_constants(const DimExpr& a, const DimExpr& b,
                                               const std::function<std::int64_t(std::int64_t, std::int64_t)>& f);

  // Every value has exactly one representation, so comparing the members compares the values.
  bool operator==(const DimExpr& o) const {
    return kind_ == o.kind_ && value_ == o.value_ && (kind_ != Kind::Polynomial || *terms_ == *o.terms_);
  }
  std::strong_ordering operator<=>(const DimExpr& o) const {
    if (kind_ != o.kind_) return kind_ <=> o.kind_;
    if (value_ != o.value_) return value_ <=> o.value_;
    if (kind_ != Kind::Polynomial) return std::strong_ordering::equal;
    return *terms_ <=> *o.terms_;
  }

 private:
  // Constants and single symbols, by far the most common dimensions, are held without a term
  // map, so copying and combining them allocates nothing; the map of any other polynomial is held
  // apart, keeping the expression small. `terms_` is set exactly for polynomials, which are
  // never a constant or a single symbol.
  enum class Kind : std::uint8_t { Constant, Symbol, Polynomial, Unknown };

  static DimExpr add_signed(const DimExpr& a, const DimExpr& b, bool negate);
  // Drops zero terms and chooses the representation; past the size bounds the result is unknown.
  static DimExpr from_terms(Terms terms);
  std::size_t degree() const;

  Kind kind_ = Kind::Constant;
  std::int64_t value_ = 0;  // the constant, or the symbol's id
  std::unique_ptr<Terms> terms_;
};

// The values of `dims` when every one is a constant.
std::optional<std::vector<std::int64_t>> known_integers(std::span<const DimExpr> dims);
// 1 times each element in order.
DimExpr dim_product(std::span<const DimExpr> dims);

}  // namespace corvane::onnx::shape_inference
