#include "onnx/shape_inference/dim_expr.h"

#include <algorithm>
#include <limits>

namespace corvane::onnx::shape_inference {

DimExpr DimExpr::constant(std::int64_t n) {
  DimExpr d;
  d.value_ = n;
  return d;
}

DimExpr DimExpr::symbol(ir::SymbolId s) {
  DimExpr d;
  d.kind_ = Kind::Symbol;
  d.value_ = s.index;
  return d;
}

DimExpr DimExpr::unknown() {
  DimExpr d;
  d.kind_ = Kind::Unknown;
  return d;
}

DimExpr DimExpr::from_dim(const ir::Dim& d) {
  if (const auto v = d.known_value()) return constant(*v);
  return symbol(*d.symbol_id());
}

DimExpr::Terms DimExpr::terms() const {
  switch (kind_) {
    case Kind::Constant:
      if (value_ == 0) return {};
      return Terms{{Monomial{}, value_}};
    case Kind::Symbol:
      return Terms{{Monomial{ir::SymbolId{static_cast<std::uint32_t>(value_)}}, 1}};
    case Kind::Polynomial:
      return *terms_;
    case Kind::Unknown:
      break;
  }
  return {};
}

std::size_t DimExpr::degree() const {
  switch (kind_) {
    case Kind::Symbol:
      return 1;
    case Kind::Polynomial: {
      std::size_t d = 0;
      for (const auto& [m, c] : *terms_) d = std::max(d, m.size());
      return d;
    }
    case Kind::Constant:
    case Kind::Unknown:
      break;
  }
  return 0;
}

DimExpr DimExpr::from_terms(Terms terms) {
  std::erase_if(terms, [](const auto& t) { return t.second == 0; });
  if (terms.empty()) return DimExpr{};
  if (terms.size() > kMaxTerms) return unknown();
  std::size_t degree = 0;
  for (const auto& [m, c] : terms) degree = std::max(degree, m.size());
  if (degree > kMaxDegree) return unknown();
  if (terms.size() == 1) {
    const auto& [m, c] = *terms.begin();
    if (m.empty()) return constant(c);
    if (m.size() == 1 && c == 1) return symbol(m.front());
  }
  DimExpr d;
  d.kind_ = Kind::Polynomial;
  d.terms_ = std::make_unique<Terms>(std::move(terms));
  return d;
}

DimExpr DimExpr::add_signed(const DimExpr& a, const DimExpr& b, bool negate) {
  if (a.is_unknown() || b.is_unknown()) return unknown();
  if (a.kind_ == Kind::Constant && b.kind_ == Kind::Constant) {
    std::int64_t r = 0;
    const bool overflow = negate ? __builtin_sub_overflow(a.value_, b.value_, &r)
                                 : __builtin_add_overflow(a.value_, b.value_, &r);
    return overflow ? unknown() : constant(r);
  }
  if (b.is_zero()) return a;
  Terms r = a.terms();
  for (const auto& [m, c] : b.terms()) {
    std::int64_t& slot = r[m];
    const bool overflow = negate ? __builtin_sub_overflow(slot, c, &slot) : __builtin_add_overflow(slot, c, &slot);
    if (overflow) return unknown();
  }
  return from_terms(std::move(r));
}

DimExpr DimExpr::add(const DimExpr& a, const DimExpr& b) { return add_signed(a, b, false); }
DimExpr DimExpr::sub(const DimExpr& a, const DimExpr& b) { return add_signed(a, b, true); }

DimExpr DimExpr::mul(const DimExpr& a, const DimExpr& b) {
  if (a.is_unknown() || b.is_unknown()) return unknown();
  if (a.is_zero() || b.is_zero()) return DimExpr{};
  if (a.kind_ == Kind::Constant && b.kind_ == Kind::Constant) {
    std::int64_t r = 0;
    return __builtin_mul_overflow(a.value_, b.value_, &r) ? unknown() : constant(r);
  }
  if (a.as_constant() == 1) return b;
  if (b.as_constant() == 1) return a;
  // Over the integers the degree of a product is the sum of the degrees, so a product past the
  // bound is known before any term is formed.
  if (a.degree() + b.degree() > kMaxDegree) return unknown();
  const Terms ta = a.terms();
  const Terms tb = b.terms();
  Terms r;
  for (const auto& [m1, c1] : ta) {
    for (const auto& [m2, c2] : tb) {
      Monomial m = m1;
      m.insert(m.end(), m2.begin(), m2.end());
      std::sort(m.begin(), m.end());
      std::int64_t product = 0;
      if (__builtin_mul_overflow(c1, c2, &product)) return unknown();
      std::int64_t& slot = r[m];
      if (__builtin_add_overflow(slot, product, &slot)) return unknown();
    }
  }
  return from_terms(std::move(r));
}

std::optional<DimExpr> DimExpr::div_exact(const DimExpr& a, const DimExpr& b) {
  if (a.is_unknown() || b.is_unknown()) return std::nullopt;
  if (a.is_zero()) return DimExpr{};
  if (b.is_zero() || (b.kind_ == Kind::Polynomial && b.terms_->size() != 1)) return std::nullopt;
  if (a.kind_ == Kind::Constant && b.kind_ == Kind::Constant) {
    if (b.value_ == -1 && a.value_ == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    if (a.value_ % b.value_ != 0) return std::nullopt;
    return constant(a.value_ / b.value_);
  }
  if (b.as_constant() == 1) return a;
  const Terms tb = b.terms();
  const auto& [mb, e] = *tb.begin();
  Terms r;
  for (const auto& [m, c] : a.terms()) {
    if (e == -1 && c == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    if (c % e != 0) return std::nullopt;
    Monomial q = m;
    for (const ir::SymbolId s : mb) {
      const auto it = std::find(q.begin(), q.end(), s);
      if (it == q.end()) return std::nullopt;
      q.erase(it);
    }
    r[q] = c / e;
  }
  return from_terms(std::move(r));
}

std::optional<DimExpr> DimExpr::fold_constants(const DimExpr& a, const DimExpr& b,
                                               const std::function<std::int64_t(std::int64_t, std::int64_t)>& f) {
  const auto va = a.as_constant();
  const auto vb = b.as_constant();
  if (!va || !vb) return std::nullopt;
  return constant(f(*va, *vb));
}

std::optional<std::vector<std::int64_t>> known_integers(std::span<const DimExpr> dims) {
  std::vector<std::int64_t> out;
  out.reserve(dims.size());
  for (const DimExpr& d : dims) {
    const auto v = d.as_constant();
    if (!v) return std::nullopt;
    out.push_back(*v);
  }
  return out;
}

DimExpr dim_product(std::span<const DimExpr> dims) {
  DimExpr p = DimExpr::constant(1);
  for (const DimExpr& d : dims) p = DimExpr::mul(p, d);
  return p;
}

}  // namespace corvane::onnx::shape_inference
