/*
 * Implements checked integer polynomial arithmetic over dimensions. Constants, single symbols and
 * the unknown dimension are held inline; every other polynomial sits in a reference-counted term
 * map that its copies share. Arithmetic works on fixed-size flat term arrays sorted by degree,
 * then by symbols. Addition and subtraction merge two sorted lists, multiplication draws the least
 * head from a heap of rows, and exact division strips a one-term divisor from every term. Results
 * go through from_flat, which folds one-term results back to the inline forms and charges each new
 * map to the thread's innermost TermCharges scope.
 */
#include "onnx/shape_inference/dim_expr.h"

#include <algorithm>
#include <limits>
#include <utility>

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
  // Precondition: a dimension with no known value carries a symbol id.
  return symbol(*d.symbol_id());
}

namespace {

// The innermost TermCharges scope of this thread.
thread_local TermCharges* t_charges = nullptr;

// What one heap allocation of `bytes` costs beyond them, roughly: the allocator's header and
// rounding.
constexpr std::uint64_t kAllocation = 16;

}  // namespace

// Each scope makes itself the thread's innermost and keeps the previous one. Scopes must end in
// reverse order of creation, or the chain is restored wrongly.
TermCharges::TermCharges(common::Budget* budget) : budget_(budget), outer_(std::exchange(t_charges, this)) {}

TermCharges::~TermCharges() { t_charges = outer_; }

void DimExpr::drop() noexcept {
  if (terms_ == nullptr) return;
  // The last holder returns the bytes to the budget recorded at build time, which stays right
  // after the charging scope has ended.
  if (--terms_->refs == 0) {
    if (terms_->budget != nullptr) terms_->budget->release(terms_->charged);
    delete terms_;
  }
  terms_ = nullptr;
}

DimExpr::Terms DimExpr::terms() const {
  switch (kind_) {
    case Kind::Constant:
      // Zero has no terms; any other constant is one term with the empty monomial.
      if (value_ == 0) return {};
      return Terms{{Monomial{}, value_}};
    case Kind::Symbol:
      return Terms{{Monomial{ir::SymbolId{static_cast<std::uint32_t>(value_)}}, 1}};
    case Kind::Polynomial:
      return terms_->terms;
    case Kind::Unknown:
      break;
  }
  return {};
}

std::size_t DimExpr::term_count() const {
  switch (kind_) {
    case Kind::Constant:
      return value_ != 0;
    case Kind::Symbol:
      return 1;
    case Kind::Polynomial:
      return terms_->terms.size();
    case Kind::Unknown:
      break;
  }
  return 0;
}

std::size_t DimExpr::degree() const {
  switch (kind_) {
    case Kind::Symbol:
      return 1;
    case Kind::Polynomial: {
      std::size_t d = 0;
      for (const auto& [m, c] : terms_->terms) d = std::max(d, m.size());
      return d;
    }
    case Kind::Constant:
    case Kind::Unknown:
      break;
  }
  return 0;
}

std::strong_ordering DimExpr::compare(const FlatTerm& a, const FlatTerm& b) {
  // Degree first, then symbol by symbol. With ids x < y, the order is: constant, then x, then y,
  // then x*x, then x*y.
  if (a.degree != b.degree) return a.degree <=> b.degree;
  for (std::size_t i = 0; i < a.degree; ++i) {
    if (a.symbols[i] != b.symbols[i]) return a.symbols[i] <=> b.symbols[i];
  }
  return std::strong_ordering::equal;
}

std::size_t DimExpr::flatten(std::span<FlatTerm, kMaxTerms> out) const {
  switch (kind_) {
    case Kind::Constant:
      if (value_ == 0) return 0;
      out[0] = FlatTerm{{}, 0, value_};
      return 1;
    case Kind::Symbol:
      out[0] = FlatTerm{{ir::SymbolId{static_cast<std::uint32_t>(value_)}}, 1, 1};
      return 1;
    case Kind::Polynomial: {
      std::size_t n = 0;
      for (const auto& [m, c] : terms_->terms) {
        FlatTerm& t = out[n++];
        std::copy(m.begin(), m.end(), t.symbols.begin());
        t.degree = static_cast<std::uint8_t>(m.size());
        t.coefficient = c;
      }
      // The map orders monomials lexicographically, which puts x*x before y, so the copy is sorted
      // again into degree-first order. from_flat keeps every map within kMaxTerms terms, so out is
      // never overrun.
      std::sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n),
                [](const FlatTerm& a, const FlatTerm& b) { return compare(a, b) < 0; });
      return n;
    }
    case Kind::Unknown:
      break;
  }
  return 0;
}

DimExpr DimExpr::from_flat(std::span<const FlatTerm> terms) {
  // One term of degree 0 becomes a constant, and 1*x becomes a symbol, so each value has the
  // single form that operator== relies on. By contrast, 2*x still needs a map.
  if (terms.empty()) return DimExpr{};
  if (terms.size() > kMaxTerms) return unknown();
  for (const FlatTerm& t : terms) {
    if (t.degree > kMaxDegree) return unknown();
  }
  if (terms.size() == 1) {
    const FlatTerm& t = terms.front();
    if (t.degree == 0) return constant(t.coefficient);
    if (t.degree == 1 && t.coefficient == 1) return symbol(t.symbols[0]);
  }
  // A map node per term and the symbols of each monomial apart, beside the shared block.
  std::uint64_t bytes = sizeof(SharedTerms) + kAllocation;
  for (const FlatTerm& t : terms) {
    bytes += 4 * sizeof(void*) + sizeof(Terms::value_type) + kAllocation;
    if (t.degree > 0) bytes += t.degree * sizeof(ir::SymbolId) + kAllocation;
  }
  // With no scope on the thread nothing is charged. In a refused scope, every later map is refused
  // without asking the budget, and the result is unknown.
  common::Budget* budget = t_charges != nullptr ? t_charges->budget_ : nullptr;
  if (budget != nullptr) {
    if (t_charges->refused_ || !budget->charge(bytes)) {
      t_charges->refused_ = true;
      return unknown();
    }
  }
  DimExpr d;
  // If the allocation throws, the bytes just charged are given back before the exception moves on.
  try {
    d.terms_ = new SharedTerms;
  } catch (...) {
    if (budget != nullptr) budget->release(bytes);
    throw;
  }
  d.kind_ = Kind::Polynomial;
  // The map keeps its budget and charge so drop returns exactly these bytes.
  d.terms_->budget = budget;
  d.terms_->charged = bytes;
  for (const FlatTerm& t : terms) {
    d.terms_->terms.emplace(Monomial(t.symbols.begin(), t.symbols.begin() + t.degree), t.coefficient);
  }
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
  // Adding or subtracting zero returns a as it is, sharing its map. A zero on the left still goes
  // through the merge.
  if (b.is_zero()) return a;
  std::array<FlatTerm, kMaxTerms> x;
  std::array<FlatTerm, kMaxTerms> y;
  const std::size_t nx = a.flatten(x);
  const std::size_t ny = b.flatten(y);
  // Both lists are in order, so each sum term is final when it is made: past kMaxTerms the
  // result is unknown without going further.
  std::array<FlatTerm, kMaxTerms> out;
  std::size_t n = 0;
  std::size_t i = 0;
  std::size_t j = 0;
  // A term only in x is copied. A term only in y starts at coefficient 0 and then has c added or
  // subtracted, so in a - b it comes out negated. Equal monomials combine. Example (x+2) - (x+1):
  // constants give 2-1 = 1, and the x terms give 0 and are dropped, so the result is the constant
  // 1.
  while (i < nx || j < ny) {
    const auto order = i == nx ? std::strong_ordering::greater
                       : j == ny ? std::strong_ordering::less
                                 : compare(x[i], y[j]);
    FlatTerm t = order <= 0 ? x[i] : y[j];
    if (order > 0) t.coefficient = 0;
    if (order >= 0) {
      const std::int64_t c = y[j++].coefficient;
      const bool overflow = negate ? __builtin_sub_overflow(t.coefficient, c, &t.coefficient)
                                   : __builtin_add_overflow(t.coefficient, c, &t.coefficient);
      if (overflow) return unknown();
    }
    if (order <= 0) ++i;
    if (t.coefficient == 0) continue;
    if (n == kMaxTerms) return unknown();
    out[n++] = t;
  }
  return from_flat(std::span(out).first(n));
}

DimExpr DimExpr::add(const DimExpr& a, const DimExpr& b) { return add_signed(a, b, false); }
DimExpr DimExpr::sub(const DimExpr& a, const DimExpr& b) { return add_signed(a, b, true); }

DimExpr DimExpr::mul(const DimExpr& a, const DimExpr& b) {
  if (a.is_unknown() || b.is_unknown()) return unknown();
  // Unknown is tested first, so 0 times unknown is unknown.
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
  std::array<FlatTerm, kMaxTerms> x;
  std::array<FlatTerm, kMaxTerms> y;
  const std::size_t nx = a.flatten(x);
  const std::size_t ny = b.flatten(y);
  // Row i is x[i] times y[0], y[1], ..., rising; the least head of all rows is the next product
  // in order, so each product term is final once a larger one comes, and the walk stops at the
  // first term past kMaxTerms instead of forming all nx * ny products.
  const auto times = [&](std::size_t i, std::size_t j) {
    // Merging two ascending symbol lists gives an ascending product monomial. The loop computes
    // the coefficient, with an overflow check.
    FlatTerm t;
    const FlatTerm& p = x[i];
    const FlatTerm& q = y[j];
    std::merge(p.symbols.begin(), p.symbols.begin() + p.degree, q.symbols.begin(), q.symbols.begin() + q.degree,
               t.symbols.begin());
    t.degree = static_cast<std::uint8_t>(p.degree + q.degree);
    return t;
  };
  std::array<FlatTerm, kMaxTerms> head;
  std::array<std::size_t, kMaxTerms> next{};
  for (std::size_t i = 0; i < nx; ++i) head[i] = times(i, 0);
  // The rows by their heads, least first.
  std::array<std::size_t, kMaxTerms> rows;
  std::size_t live = nx;
  for (std::size_t i = 0; i < nx; ++i) rows[i] = i;
  // std heaps keep the largest under their comparator on top, so comparing by "later" puts the row
  // with the least head at rows[0].
  const auto later = [&](std::size_t r, std::size_t q) { return compare(head[r], head[q]) > 0; };
  std::make_heap(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(live), later);
  std::array<FlatTerm, kMaxTerms> out;
  std::size_t n = 0;
  FlatTerm pending;
  bool has_pending = false;
  const auto settle = [&] {
    // A coefficient that cancelled to zero is dropped. A seventeenth distinct term makes the
    // product unknown.
    if (!has_pending || pending.coefficient == 0) return true;
    if (n == kMaxTerms) return false;
    out[n++] = pending;
    return true;
  };
  // Example (x+1)*(x+1): the rows are 1, x and x, x*x. The heap yields 1, then x from each row
  // (pending sums to 2), then x*x, giving 1 + 2x + x*x. Equal monomials always come out back to
  // back, so one pending term suffices.
  while (live > 0) {
    const std::size_t least = rows[0];
    std::int64_t c = 0;
    if (__builtin_mul_overflow(x[least].coefficient, y[next[least]].coefficient, &c)) return unknown();
    if (has_pending && compare(pending, head[least]) == 0) {
      if (__builtin_add_overflow(pending.coefficient, c, &pending.coefficient)) return unknown();
    } else {
      if (!settle()) return unknown();
      pending = head[least];
      pending.coefficient = c;
      has_pending = true;
    }
    const auto end = rows.begin() + static_cast<std::ptrdiff_t>(live);
    // pop_heap moves the least row to end-1. If that row has another product, it gets its new head
    // there and push_heap takes it back; otherwise the heap shrinks by one.
    std::pop_heap(rows.begin(), end, later);
    if (++next[least] < ny) {
      head[least] = times(least, next[least]);
      std::push_heap(rows.begin(), end, later);
    } else {
      --live;
    }
  }
  if (!settle()) return unknown();
  return from_flat(std::span(out).first(n));
}

std::optional<DimExpr> DimExpr::div_exact(const DimExpr& a, const DimExpr& b) {
  if (a.is_unknown() || b.is_unknown()) return std::nullopt;
  // A zero dividend gives zero before the divisor is checked. The divisor must be exactly one
  // term, so zero, with no terms, and sums are refused.
  if (a.is_zero()) return DimExpr{};
  if (b.term_count() != 1) return std::nullopt;
  if (a.kind_ == Kind::Constant && b.kind_ == Kind::Constant) {
    // INT64_MIN / -1 would overflow, so it counts as not dividing; the same guard is repeated for
    // each term below.
    if (b.value_ == -1 && a.value_ == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    if (a.value_ % b.value_ != 0) return std::nullopt;
    return constant(a.value_ / b.value_);
  }
  if (b.as_constant() == 1) return a;
  std::array<FlatTerm, kMaxTerms> x;
  std::array<FlatTerm, kMaxTerms> y;
  const std::size_t nx = a.flatten(x);
  b.flatten(y);
  const FlatTerm& divisor = y[0];
  const std::int64_t e = divisor.coefficient;
  // Example (6*x*y + 4*x) / (2*x): each coefficient must be a multiple of 2, giving 3 and 2.
  // Removing x from each monomial gives 3*y + 2. A term lacking a divisor symbol, as in 6 / x,
  // fails.
  for (std::size_t i = 0; i < nx; ++i) {
    FlatTerm& t = x[i];
    if (e == -1 && t.coefficient == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    if (t.coefficient % e != 0) return std::nullopt;
    t.coefficient /= e;
    // Both monomials are ascending: the divisor's symbols are taken out in one pass.
    std::size_t kept = 0;
    std::size_t k = 0;
    for (std::size_t m = 0; m < t.degree; ++m) {
      if (k < divisor.degree && t.symbols[m] == divisor.symbols[k]) {
        ++k;
      } else {
        // A divisor symbol smaller than the current one was never matched and cannot appear later
        // in the ascending list.
        if (k < divisor.degree && divisor.symbols[k] < t.symbols[m]) return std::nullopt;
        t.symbols[kept++] = t.symbols[m];
      }
    }
    if (k < divisor.degree) return std::nullopt;
    t.degree = static_cast<std::uint8_t>(kept);
  }
  return from_flat(std::span(x).first(nx));
}

std::optional<DimExpr> DimExpr::fold_constants(const DimExpr& a, const DimExpr& b,
                                               const std::function<std::int64_t(std::int64_t, std::int64_t)>& f) {
  const auto va = a.as_constant();
  const auto vb = b.as_constant();
  if (!va || !vb) return std::nullopt;
  // Only two constants fold; the result is whatever f returns.
  return constant(f(*va, *vb));
}

std::optional<std::vector<std::int64_t>> known_integers(std::span<const DimExpr> dims) {
  std::vector<std::int64_t> out;
  out.reserve(dims.size());
  for (const DimExpr& d : dims) {
    const auto v = d.as_constant();
    // Any symbolic or unknown entry gives nothing; an empty span gives an empty list.
    if (!v) return std::nullopt;
    out.push_back(*v);
  }
  return out;
}

DimExpr dim_product(std::span<const DimExpr> dims) {
  DimExpr p = DimExpr::constant(1);
  // An empty span yields 1. Any unknown entry makes the product unknown, even after a zero,
  // because mul tests unknown first.
  for (const DimExpr& d : dims) p = DimExpr::mul(p, d);
  return p;
}

}  // namespace corvane::onnx::shape_inference
