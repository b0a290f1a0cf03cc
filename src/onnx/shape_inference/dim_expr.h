#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <compare>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/budget.h"
#include "onnx/ir/graph.h"
#include "onnx/ir/ids.h"

namespace corvane::onnx::shape_inference {

// Symbols of one product term, ascending by id; repeats allowed (x*x is [x, x]).
using Monomial = std::vector<ir::SymbolId>;

// While one is alive on a thread, the term maps that DimExpr arithmetic builds there are charged
// to `budget` (when given) before they are made and given back when the last expression holding
// them goes: a polynomial holds up to a few kilobytes, far more than its expression. A map that
// would pass the limit is not built (the result is unknown instead) and the scope is refused
// from then on. Scopes nest; the innermost one charges.
class TermCharges {
 public:
  explicit TermCharges(common::Budget* budget);
  ~TermCharges();
  TermCharges(const TermCharges&) = delete;
  TermCharges& operator=(const TermCharges&) = delete;

  bool refused() const { return refused_; }

 private:
  friend class DimExpr;
  common::Budget* budget_;
  TermCharges* outer_;
  bool refused_ = false;
};

// One dimension during inference: an integer polynomial over symbols in canonical form, or the
// unknown dimension. Arithmetic never wraps: an overflowing coefficient makes the result unknown.
// Expressions are also bounded in size: a result with more than kMaxTerms terms or a monomial
// longer than kMaxDegree is unknown too, so repeated products over many symbols cannot grow
// without end (real shape arithmetic stays far below both). An operation finds that its result
// is past the bounds before it builds any of it.
class DimExpr {
 public:
  using Terms = std::map<Monomial, std::int64_t>;
  static constexpr std::size_t kMaxTerms = 16;
  static constexpr std::size_t kMaxDegree = 8;

  DimExpr() = default;  // zero
  // Copies share the term map, which is never changed once built.
  DimExpr(const DimExpr& o) : kind_(o.kind_), value_(o.value_), terms_(o.terms_) {
    if (terms_ != nullptr) ++terms_->refs;
  }
  // A moved-from expression is zero.
  DimExpr(DimExpr&& o) noexcept
      : kind_(std::exchange(o.kind_, Kind::Constant)),
        value_(std::exchange(o.value_, 0)),
        terms_(std::exchange(o.terms_, nullptr)) {}
  DimExpr& operator=(const DimExpr& o) {
    if (this != &o) *this = DimExpr(o);
    return *this;
  }
  DimExpr& operator=(DimExpr&& o) noexcept {
    if (this != &o) {
      drop();
      kind_ = std::exchange(o.kind_, Kind::Constant);
      value_ = std::exchange(o.value_, 0);
      terms_ = std::exchange(o.terms_, nullptr);
    }
    return *this;
  }
  ~DimExpr() { drop(); }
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
    return kind_ == o.kind_ && value_ == o.value_ &&
           (kind_ != Kind::Polynomial || terms_ == o.terms_ || terms_->terms == o.terms_->terms);
  }
  std::strong_ordering operator<=>(const DimExpr& o) const {
    if (kind_ != o.kind_) return kind_ <=> o.kind_;
    if (value_ != o.value_) return value_ <=> o.value_;
    if (kind_ != Kind::Polynomial || terms_ == o.terms_) return std::strong_ordering::equal;
    return terms_->terms <=> o.terms_->terms;
  }

 private:
  // One term with its monomial in place, for arithmetic without allocation.
  struct FlatTerm {
    std::array<ir::SymbolId, kMaxDegree> symbols;
    std::uint8_t degree = 0;
    std::int64_t coefficient = 0;
  };
  // Constants and single symbols, by far the most common dimensions, are held without a term
  // map, so copying and combining them allocates nothing; the map of any other polynomial is held
  // apart and shared by its copies, keeping the expression small. `terms_` is set exactly for
  // polynomials, which are never a constant or a single symbol.
  enum class Kind : std::uint8_t { Constant, Symbol, Polynomial, Unknown };
  // Expressions stay on the thread that made them, so the count needs no atomics.
  struct SharedTerms {
    Terms terms;
    std::uint32_t refs = 1;
    common::Budget* budget = nullptr;
    std::uint64_t charged = 0;
  };

  static DimExpr add_signed(const DimExpr& a, const DimExpr& b, bool negate);
  // Orders monomials by degree, then by their symbols: multiplying two monomials by a third
  // keeps their order, so a product's terms can be made in order.
  static std::strong_ordering compare(const FlatTerm& a, const FlatTerm& b);
  // The terms in that order, at most kMaxTerms; the count.
  std::size_t flatten(std::span<FlatTerm, kMaxTerms> out) const;
  // The expression of `terms` (nonzero coefficients, canonical order, within the bounds).
  static DimExpr from_flat(std::span<const FlatTerm> terms);
  std::size_t term_count() const;
  std::size_t degree() const;
  void drop() noexcept;

  Kind kind_ = Kind::Constant;
  std::int64_t value_ = 0;  // the constant, or the symbol's id
  SharedTerms* terms_ = nullptr;
};

// The values of `dims` when every one is a constant.
std::optional<std::vector<std::int64_t>> known_integers(std::span<const DimExpr> dims);
// 1 times each element in order.
DimExpr dim_product(std::span<const DimExpr> dims);

}  // namespace corvane::onnx::shape_inference
