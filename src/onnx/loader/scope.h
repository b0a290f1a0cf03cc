#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/name_index.h"
#include "onnx/ir/graph.h"

namespace corvane::onnx::loader {

// Value name to ValueId within one graph while it is built and its weights are read; subgraphs
// get their own. Each name is kept once, in the order it came, and found through a flat index:
// a graph of millions of names costs no allocation per name.
class Scope {
  struct NameOf {
    const std::vector<std::string>* names;
    std::string_view operator()(std::uint32_t k) const { return (*names)[k]; }
  };

 public:
  // Room for `names` more names before anything grows.
  void reserve(std::size_t names) {
    names_.reserve(names_.size() + names);
    ids_.reserve(ids_.size() + names);
    index_ = rebuilt(names_.size() + names);
  }

  std::optional<ir::ValueId> find(std::string_view name) const {
    const auto k = index_.find(name, name_of());
    if (!k) return std::nullopt;
    return ids_[*k];
  }
  ir::ValueId at(std::string_view name) const {
    if (const auto id = find(name)) return *id;
    throw std::out_of_range("no value of that name in the scope");
  }
  bool contains(std::string_view name) const { return find(name).has_value(); }
  void prefetch(std::string_view name) const { index_.prefetch(name); }

  // Adds `name` for `id` unless the name is there: the id the name holds, and whether it was
  // added.
  std::pair<ir::ValueId, bool> insert(std::string_view name, ir::ValueId id) {
    const auto [k, added] = place(name, id);
    return {ids_[k], added};
  }
  // Adds `name` for `id`, or points the name at `id` when it is there.
  void insert_or_assign(std::string_view name, ir::ValueId id) { ids_[place(name, id).first] = id; }

  // What one name costs the scope besides its text: its places in the lists and the index.
  static constexpr std::uint64_t kBytesPerName =
      sizeof(std::string) + sizeof(ir::ValueId) + common::NameIndex::kMostBytesPerName;

  std::size_t size() const { return names_.size(); }
  bool empty() const { return names_.empty(); }
  const std::vector<std::string>& names() const { return names_; }
  // The most index slots one lookup of a held name visits.
  std::size_t longest_probe() const { return index_.longest_probe(name_of()); }

 private:
  NameOf name_of() const { return NameOf{&names_}; }
  // The name's number, and whether it was added (with `id`).
  std::pair<std::uint32_t, bool> place(std::string_view name, ir::ValueId id) {
    // The index may only hold numbers of kept names, so the name goes in first and comes out
    // again when the index has it already or cannot take it.
    const auto k = static_cast<std::uint32_t>(names_.size());
    names_.emplace_back(name);
    std::pair<std::uint32_t, bool> placed;
    try {
      ids_.push_back(id);
      placed = index_.insert(name, k, name_of());
    } catch (...) {
      names_.resize(k);
      ids_.resize(k);
      throw;
    }
    if (!placed.second) {
      names_.pop_back();
      ids_.pop_back();
    }
    return placed;
  }

  common::NameIndex rebuilt(std::size_t room) const {
    common::NameIndex index(room);
    for (std::size_t k = 0; k < names_.size(); ++k) index.insert(names_[k], static_cast<std::uint32_t>(k), name_of());
    return index;
  }

  std::vector<std::string> names_;
  std::vector<ir::ValueId> ids_;
  common::NameIndex index_;
};

}  // namespace corvane::onnx::loader
