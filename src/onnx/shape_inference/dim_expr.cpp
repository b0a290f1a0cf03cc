#include "onnx/shape_inference/dim_expr.h"

#include <algorithm>
#include <limits>

namespace corvane::onnx::shape_inference {

DimExpr DimExpr::constant(std::int64_t n) {
  DimExpr d;
  if (n != 0) d.terms_.emplace(Monomial{}, n);
  return d;
}

DimExpr DimExpr::symbol(ir::SymbolId s) {
  DimExpr d;
  d.terms_.emplace(Monomial{s}, 1);
  return d;
}

DimExpr DimExpr::unknown() {
  DimExpr d;
  d.unknown_ = true;
  return d;
}

DimExpr DimExpr::from_dim(const ir::Dim& d) {
  if (const auto v = d.known_value()) return constant(*v);
  return symbol(*d.symbol_id());
}

std::optional<std::int64_t> DimExpr::as_constant() const {
  if (unknown_) return std::nullopt;
  if (terms_.empty()) return 0;
  if (terms_.size() == 1 && terms_.begin()->first.empty()) return terms_.begin()->second;
  return std::nullopt;
}

std::optional<ir::SymbolId> DimExpr::as_symbol() const {
  if (unknown_ || terms_.size() != 1) return std::nullopt;
  const auto& [m, c] = *terms_.begin();
  if (c != 1 || m.size() != 1) return std::nullopt;
  return m.front();
}

std::size_t DimExpr::degree() const {
  std::size_t d = 0;
  for (const auto& [m, c] : terms_) d = std::max(d, m.size());
  return d;
}

void DimExpr::normalise() {
  std::erase_if(terms_, [](const auto& t) { return t.second == 0; });
  unknown_ = false;
  if (terms_.size() > kMaxTerms || degree() > kMaxDegree) *this = unknown();
}

DimExpr DimExpr::add_signed(const DimExpr& a, const DimExpr& b, bool negate) {
  if (a.unknown_ || b.unknown_) return unknown();
  DimExpr r = a;
  for (const auto& [m, c] : b.terms_) {
    std::int64_t& slot = r.terms_[m];
    const bool overflow = negate ? __builtin_sub_overflow(slot, c, &slot) : __builtin_add_overflow(slot, c, &slot);
    if (overflow) return unknown();
  }
  r.normalise();
  return r;
}

DimExpr DimExpr::add(const DimExpr& a, const DimExpr& b) { return add_signed(a, b, false); }
DimExpr DimExpr::sub(const DimExpr& a, const DimExpr& b) { return add_signed(a, b, true); }

DimExpr DimExpr::mul(const DimExpr& a, const DimExpr& b) {
  if (a.unknown_ || b.unknown_) return unknown();
  if (a.is_zero() || b.is_zero()) return DimExpr{};
  // Over the integers the degree of a product is the sum of the degrees, so a product past the
  // bound is known before any term is formed.
  if (a.degree() + b.degree() > kMaxDegree) return unknown();
  DimExpr r;
  for (const auto& [m1, c1] : a.terms_) {
    for (const auto& [m2, c2] : b.terms_) {
      Monomial m = m1;
      m.insert(m.end(), m2.begin(), m2.end());
      std::sort(m.begin(), m.end());
      std::int64_t product = 0;
      if (__builtin_mul_overflow(c1, c2, &product)) return unknown();
      std::int64_t& slot = r.terms_[m];
      if (__builtin_add_overflow(slot, product, &slot)) return unknown();
    }
  }
  r.normalise();
  return r;
}

std::optional<DimExpr> DimExpr::div_exact(const DimExpr& a, const DimExpr& b) {
  if (a.unknown_ || b.unknown_) return std::nullopt;
  if (a.is_zero()) return DimExpr{};
  if (b.terms_.size() != 1) return std::nullopt;
  const auto& [mb, e] = *b.terms_.begin();
  if (e == 0) return std::nullopt;
  DimExpr r;
  for (const auto& [m, c] : a.terms_) {
    if (e == -1 && c == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    if (c % e != 0) return std::nullopt;
    Monomial q = m;
    for (const ir::SymbolId s : mb) {
      const auto it = std::find(q.begin(), q.end(), s);
      if (it == q.end()) return std::nullopt;
      q.erase(it);
    }
    r.terms_[q] = c / e;
  }
  r.normalise();
  return r;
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
