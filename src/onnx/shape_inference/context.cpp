/*
 * Builds the view a shape-inference handler gets of one node, the allocator that hands out fresh
 * dimension symbols, and the broadcasting rules. Charging happens wherever something is kept. The
 * allocator charges each symbol's future table record and its own lists. The context charges the
 * outputs it keeps, and its TermCharges member charges polynomials built while it lives. A failed
 * charge is sticky in both classes: nothing more is charged or kept afterwards.
 */
#include "onnx/shape_inference/context.h"

#include <algorithm>

#include <fmt/format.h>

#include "onnx/shape_inference/shape_data.h"

namespace corvane::onnx::shape_inference {

ShapeData ShapeData::scalar(ir::DataType dtype, DimExpr value) {
  return ShapeData{{}, {std::move(value)}, std::nullopt, dtype};
}

ShapeData ShapeData::vector(ir::DataType dtype, std::vector<DimExpr> values) {
  const auto n = static_cast<std::int64_t>(values.size());
  return ShapeData{{n}, std::move(values), std::nullopt, dtype};
}

std::uint64_t ShapeData::held_bytes() const {
  // make_shared keeps the counts beside the record, in one block.
  constexpr std::uint64_t kCounts = 2 * sizeof(long);
  // Capacities are counted, not sizes, because that room is held. Polynomial term maps inside
  // values are left out, since TermCharges charged them when they were built.
  return sizeof(ShapeData) + kCounts + dims.capacity() * sizeof(std::int64_t) + values.capacity() * sizeof(DimExpr) +
         (floats ? floats->capacity() * sizeof(double) : 0);
}

SymbolAllocator::SymbolAllocator(std::uint32_t largest_used, common::Budget* budget)
    : next_(std::uint64_t{std::max<std::uint32_t>(largest_used, 2147483647u)} + 1), budget_(budget) {}

SymbolAllocator::~SymbolAllocator() {
  // Only bytes charged with kept false are given back here; symbol records stay charged for the
  // graph's table.
  if (budget_ != nullptr) budget_->release(held_);
}

bool SymbolAllocator::charge(std::uint64_t bytes, bool kept) {
  // After one failed charge, every later one fails without touching the budget. Without a budget
  // nothing is counted, so held_ stays zero.
  if (refused_) return false;
  if (budget_ == nullptr) return true;
  if (!budget_->charge(bytes)) {
    refused_ = true;
    return false;
  }
  if (!kept) held_ += bytes;
  return true;
}

ir::SymbolId SymbolAllocator::fresh() {
  constexpr std::uint64_t kLast = 0xFFFFFFFFu;
  if (next_ > kLast) {
    exhausted_ = true;
    return ir::SymbolId{static_cast<std::uint32_t>(kLast)};
  }
  // The graph keeps the record. The list's new room is charged while its old room is still held.
  if (!charge(kRecordBytes, true)) return ir::SymbolId{static_cast<std::uint32_t>(kLast)};
  // Capacity grows 0, 8, 16, 32 and so on. If this charge fails, no id is handed out. After
  // reserve, the old buffer's bytes go back to the budget and off held_.
  if (created_.size() == created_.capacity()) {
    const std::size_t old = created_.capacity();
    const std::size_t grown = std::max<std::size_t>(2 * old, 8);
    if (!charge(grown * sizeof(ir::SymbolId), false)) return ir::SymbolId{static_cast<std::uint32_t>(kLast)};
    created_.reserve(grown);
    if (budget_ != nullptr) {
      budget_->release(old * sizeof(ir::SymbolId));
      held_ -= old * sizeof(ir::SymbolId);
    }
  }
  const ir::SymbolId id{static_cast<std::uint32_t>(next_++)};
  created_.push_back(id);
  return id;
}

ir::Dim SymbolAllocator::to_dim(const DimExpr& d) {
  // An unknown or negative dimension cannot be a known IR dimension, so each one gets its own new
  // symbol. An equal composite polynomial, such as N*M in two outputs, gets one shared symbol
  // through interned_.
  if (d.is_unknown()) return ir::Dim::symbol(fresh());
  if (const auto c = d.as_constant()) return *c >= 0 ? ir::Dim::known(*c) : ir::Dim::symbol(fresh());
  if (const auto s = d.as_symbol()) return ir::Dim::symbol(*s);
  if (const auto it = interned_.find(d); it != interned_.end()) return ir::Dim::symbol(it->second);
  const ir::SymbolId s = fresh();
  // The entry shares the expression's terms, which are charged already.
  if (!charge(4 * sizeof(void*) + sizeof(std::pair<const DimExpr, ir::SymbolId>) + 16, false)) return ir::Dim::symbol(s);
  interned_.emplace(d, s);
  return ir::Dim::symbol(s);
}

InferenceContext::InferenceContext(const ir::Node& node, std::vector<InputFacts> inputs,
                                   std::size_t output_count, const OpsetMap& opset,
                                   SymbolAllocator& symbols, bool strict_broadcast, common::Budget* budget)
    : node_(node),
      inputs_(std::move(inputs)),
      outputs_(output_count),
      opset_(opset),
      symbols_(symbols),
      strict_broadcast_(strict_broadcast),
      budget_(budget),
      terms_(budget) {}

InferenceContext::InferenceContext(const ir::Node& node, std::vector<ValueFacts> inputs,
                                   std::size_t output_count, const OpsetMap& opset,
                                   SymbolAllocator& symbols, bool strict_broadcast, common::Budget* budget)
    : InferenceContext(node, std::vector<InputFacts>{}, output_count, opset, symbols, strict_broadcast, budget) {
  owned_inputs_ = std::move(inputs);
  inputs_.reserve(owned_inputs_.size());
  // inputs_ points into owned_inputs_, so owned_inputs_ must not change size after this loop. An
  // input without a type gets a null type pointer.
  for (const ValueFacts& f : owned_inputs_) inputs_.push_back({f.type ? &*f.type : nullptr, &f.data});
}

bool InferenceContext::charge(std::uint64_t bytes) {
  if (refused_) return false;
  if (budget_ != nullptr && !budget_->charge(bytes)) refused_ = true;
  return !refused_;
}

const InferredType* InferenceContext::input_type(std::size_t i) const {
  return i < inputs_.size() ? inputs_[i].type : nullptr;
}

const ShapeData* InferenceContext::input_data(std::size_t i) const {
  // Null both when the slot has no pointer and when its shared handle is empty.
  return i < inputs_.size() && inputs_[i].data ? inputs_[i].data->get() : nullptr;
}

void InferenceContext::set_output(std::size_t index, InferredType type) {
  // An index past the outputs or a refused charge drops the type; only the budget case shows
  // through refused().
  if (index >= outputs_.size() || !charge(type.dims.capacity() * sizeof(DimExpr))) return;
  outputs_[index].type = std::move(type);
}

void InferenceContext::set_output_data(std::size_t index, ShapeData data) {
  // Larger contents are not kept, so they are not charged either.
  if (index >= outputs_.size() || data.count() > shape_data::kMaxElements || !charge(data.held_bytes())) return;
  outputs_[index].data = std::make_shared<const ShapeData>(std::move(data));
}

void InferenceContext::share_input_data(std::size_t index, std::size_t input) {
  if (index < outputs_.size() && input < inputs_.size() && inputs_[input].data) {
    // Only the handle is copied, so nothing is charged: the buffer was charged when it was made.
    outputs_[index].data = *inputs_[input].data;
  }
}

std::int64_t InferenceContext::opset_version(std::string_view domain) const {
  // Both spellings of the default domain use the empty key. A domain the model never imported
  // reads as version 1.
  if (domain == "ai.onnx") domain = "";
  const auto it = opset_.find(domain);
  return it == opset_.end() ? 1 : static_cast<std::int64_t>(it->second);
}

DimExpr InferenceContext::fresh_dim() { return DimExpr::symbol(symbols_.fresh()); }

std::vector<DimExpr> InferenceContext::fresh_dims(std::size_t n) {
  std::vector<DimExpr> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(fresh_dim());
  return out;
}

std::vector<ValueFacts> InferenceContext::into_outputs() && {
  // The input views are cleared first, since the ones into owned_inputs_ dangle once it is
  // cleared.
  inputs_.clear();
  owned_inputs_.clear();
  return std::move(outputs_);
}

std::expected<DimExpr, ShapeInferenceError> broadcast_dim(InferenceContext& ctx, const DimExpr& a,
                                                          const DimExpr& b) {
  const auto ca = a.as_constant();
  const auto cb = b.as_constant();
  // A 1 on either side stretches to the other: (1, N) gives N. A constant against a symbol gives
  // the constant, because the symbol must be 1 or equal to it: (3, N) gives 3. Two unknowns
  // compare equal and stay unknown.
  if (ca == 1) return b;
  if (cb == 1) return a;
  if (a == b) return a;
  if (ca && !cb) return a;
  if (cb && !ca) return b;
  // Different constants, neither 1, such as 3 and 4, cannot broadcast. Strict mode rejects the
  // node; otherwise the axis becomes a fresh symbol.
  if (ca && cb) {
    if (ctx.strict_broadcast()) {
      return std::unexpected(ShapeInferenceError::Invalid{
          ctx.node().op_type, fmt::format("incompatible broadcast dims {} and {}", *ca, *cb)});
    }
    return ctx.fresh_dim();
  }
  // Two different symbols, neither known to be 1: either may be 1 at run time, so the result
  // is neither of them.
  return ctx.fresh_dim();
}

std::expected<std::vector<DimExpr>, ShapeInferenceError> broadcast_shapes(InferenceContext& ctx,
                                                                          std::span<const DimExpr> a,
                                                                          std::span<const DimExpr> b) {
  // Shapes align at the right, and the shorter one gets leading 1s. For example, [3,1] against
  // [2,3,4] becomes [1,3,1] and gives [2,3,4]. The first failing axis ends the walk.
  const std::size_t n = std::max(a.size(), b.size());
  const std::size_t pad_a = n - a.size();
  const std::size_t pad_b = n - b.size();
  const DimExpr one = DimExpr::constant(1);
  std::vector<DimExpr> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const DimExpr& x = i < pad_a ? one : a[i - pad_a];
    const DimExpr& y = i < pad_b ? one : b[i - pad_b];
    auto d = broadcast_dim(ctx, x, y);
    if (!d) return std::unexpected(std::move(d.error()));
    out.push_back(std::move(*d));
  }
  return out;
}

}  // namespace corvane::onnx::shape_inference
