/*
 * Declares the table that maps a (domain, operator type) pair to a list of versioned handler
 * entries, together with the registration function of each operator family that fills the default
 * set. Callers build it through with_defaults or register_handler and then query it with lookup.
 */
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "onnx/shape_inference/context.h"

namespace corvane::onnx::shape_inference {

// Types the outputs of one node; fails only on a contradiction it can show.
using ShapeHandler = std::expected<void, ShapeInferenceError> (*)(InferenceContext&);

// A handler and the first opset version it serves; within a key's list the entries stay in
// ascending since_version, with no two equal.
struct HandlerEntry {
  std::uint64_t since_version = 0;
  ShapeHandler handler = nullptr;
};

// Shape handlers by (domain, operator type), each valid from an opset version on.
class HandlerRegistry {
 public:
  static HandlerRegistry with_defaults();

  void register_handler(std::string_view domain, std::string_view op_type, std::uint64_t since_version,
                        ShapeHandler handler);
  // The handler of the latest entry not newer than `version`.
  ShapeHandler lookup(std::string_view domain, std::string_view op_type, std::uint64_t version) const;
  void register_defaults();

  // key_count counts distinct (domain, operator type) pairs, while entry_count sums the versioned
  // entries across all of them.
  std::size_t key_count() const { return table_.size(); }
  std::size_t entry_count() const;

 private:
  // Lookups take views of the node's texts, so finding a handler copies nothing.
  using Key = std::pair<std::string, std::string>;
  using KeyView = std::pair<std::string_view, std::string_view>;
  // is_transparent lets table_.find take a KeyView directly, and both overloads hash the same way,
  // so a Key and a view of the same texts land in the same bucket.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(const KeyView& k) const noexcept {
      // Combines the two hashes as (first times 31) XOR second, since multiplication binds tighter
      // than XOR.
      return std::hash<std::string_view>{}(k.first) * 31 ^ std::hash<std::string_view>{}(k.second);
    }
    std::size_t operator()(const Key& k) const noexcept { return (*this)(KeyView(k.first, k.second)); }
  };
  struct KeyEqual {
    using is_transparent = void;
    static KeyView view(const Key& k) { return {k.first, k.second}; }
    static KeyView view(const KeyView& k) { return k; }
    // Turns both operands into views before comparing, so a stored Key matches a lookup KeyView
    // with equal texts.
    bool operator()(const auto& a, const auto& b) const { return view(a) == view(b); }
  };
  std::unordered_map<Key, std::vector<HandlerEntry>, KeyHash, KeyEqual> table_;
};

namespace elementwise {
void register_handlers(HandlerRegistry& registry);
}
namespace data_ops {
void register_handlers(HandlerRegistry& registry);
}
namespace custom_ops {
void register_handlers(HandlerRegistry& registry);
}
namespace linalg {
void register_handlers(HandlerRegistry& registry);
}
namespace norm {
void register_handlers(HandlerRegistry& registry);
}
namespace movement {
void register_handlers(HandlerRegistry& registry);
}
namespace quantization {
void register_handlers(HandlerRegistry& registry);
}
namespace selection {
void register_handlers(HandlerRegistry& registry);
}
namespace tile_range {
void register_handlers(HandlerRegistry& registry);
}
namespace scatter {
void register_handlers(HandlerRegistry& registry);
}
namespace pooling {
void register_handlers(HandlerRegistry& registry);
}
namespace depth_space {
void register_handlers(HandlerRegistry& registry);
}
namespace resize {
void register_handlers(HandlerRegistry& registry);
}

}  // namespace corvane::onnx::shape_inference
