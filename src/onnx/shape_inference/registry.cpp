/*
 * Keeps a list of handlers for each normalised domain and operator type, sorted by the opset
 * version each one starts at. Registration inserts into that list or replaces an entry in place.
 * Lookup returns the last entry that is not past the requested version. The default set comes from
 * calling each operator family's registration function in turn.
 */
#include "onnx/shape_inference/registry.h"

#include <algorithm>

namespace corvane::onnx::shape_inference {
namespace {

// Treats "ai.onnx" and the empty domain as one key, so a handler registered under either is found
// by a node that names the other.
std::string_view normalise_domain(std::string_view domain) { return domain == "ai.onnx" ? "" : domain; }

}  // namespace

HandlerRegistry HandlerRegistry::with_defaults() {
  HandlerRegistry r;
  r.register_defaults();
  return r;
}

void HandlerRegistry::register_handler(std::string_view domain, std::string_view op_type,
                                       std::uint64_t since_version, ShapeHandler handler) {
  auto& list = table_[{std::string(normalise_domain(domain)), std::string(op_type)}];
  // operator[] above creates an empty list for a new key; lower_bound finds the first entry at or
  // past since_version, so inserting there keeps the list ascending.
  const auto it = std::lower_bound(list.begin(), list.end(), since_version,
                                   [](const HandlerEntry& e, std::uint64_t v) { return e.since_version < v; });
  // The same version registered twice replaces the handler instead of adding a second entry.
  if (it != list.end() && it->since_version == since_version) {
    it->handler = handler;
    return;
  }
  list.insert(it, HandlerEntry{since_version, handler});
}

ShapeHandler HandlerRegistry::lookup(std::string_view domain, std::string_view op_type,
                                     std::uint64_t version) const {
  const auto it = table_.find(KeyView(normalise_domain(domain), op_type));
  if (it == table_.end()) return nullptr;
  const auto& list = it->second;
  // upper_bound finds the first entry starting after `version`, and the entry before it is the
  // newest that applies; with entries at 1, 7 and 13 and version 11, `after` points at 13, so the
  // handler of 7 is returned.
  const auto after = std::upper_bound(list.begin(), list.end(), version,
                                      [](std::uint64_t v, const HandlerEntry& e) { return v < e.since_version; });
  // A version older than every entry has no handler.
  if (after == list.begin()) return nullptr;
  return std::prev(after)->handler;
}

std::size_t HandlerRegistry::entry_count() const {
  std::size_t n = 0;
  for (const auto& [key, list] : table_) n += list.size();
  return n;
}

// Operator families are added here in this order; later families keep their place in it
// (custom operators, elementwise, linear algebra, normalisation, movement, the data operators
// with quantisation, convolution, pooling and Pad, selection, then Tile, Range and CumSum).
void HandlerRegistry::register_defaults() {
  custom_ops::register_handlers(*this);
  elementwise::register_handlers(*this);
  linalg::register_handlers(*this);
  norm::register_handlers(*this);
  movement::register_handlers(*this);
  scatter::register_handlers(*this);
  depth_space::register_handlers(*this);
  resize::register_handlers(*this);
  data_ops::register_handlers(*this);
  quantization::register_handlers(*this);
  pooling::register_handlers(*this);
  selection::register_handlers(*this);
  tile_range::register_handlers(*this);
}

}  // namespace corvane::onnx::shape_inference
