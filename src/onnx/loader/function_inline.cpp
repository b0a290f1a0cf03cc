#include "onnx/loader/function_inline.h"

#include <algorithm>
#include <bit>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "common/checked.h"
#include "common/excerpt.h"
#include "onnx/ir/graph.h"

namespace corvane::onnx::loader::function_inline {
namespace {

using proto::AttributeProto;
using proto::FunctionProto;
using proto::GraphProto;
using proto::ModelProto;
using proto::NodeProto;

struct FunctionKey {
  std::string domain;
  std::string name;
  std::string overload;
  bool operator==(const FunctionKey&) const = default;
};

struct FunctionKeyHash {
  common::KeyedHash h;
  std::size_t operator()(const FunctionKey& k) const noexcept {
    return h(k.domain) ^ std::rotl(h(k.name), 21) ^ std::rotl(h(k.overload), 42);
  }
};

using FunctionTable = std::unordered_map<FunctionKey, const FunctionProto*, FunctionKeyHash>;
using RenameMap = common::KeyedStringMap<std::string>;

std::string function_label(const FunctionKey& k) {
  const std::string_view domain = k.domain.empty() ? std::string_view("ai.onnx") : k.domain;
  if (k.overload.empty()) return fmt::format("{}::{}", common::excerpt(domain), common::excerpt(k.name));
  return fmt::format("{}::{}:{}", common::excerpt(domain), common::excerpt(k.name), common::excerpt(k.overload));
}

std::string call_label(const NodeProto& node) {
  if (!node.name.empty()) return common::excerpt(node.name);
  return fmt::format("<{}::{} (unnamed)>", common::excerpt(node.domain), common::excerpt(node.op_type));
}

// What copying a message allocates, roughly but never less than its payload: every string,
// list and nested message counts, so a copy cannot cost more than it is charged.
std::uint64_t copy_bytes(const GraphProto& g);
std::uint64_t copy_bytes(const proto::TensorProto& t);
std::uint64_t copy_bytes(const proto::SparseTensorProto& s);
std::uint64_t copy_bytes(const proto::TypeProto& t);
std::uint64_t copy_bytes(const proto::ValueInfoProto& v);
std::uint64_t copy_bytes(const AttributeProto& a);
std::uint64_t copy_bytes(const NodeProto& n);
std::uint64_t copy_bytes(const std::string& s) { return sizeof(std::string) + s.size(); }
std::uint64_t copy_bytes(const std::vector<std::string>& list) {
  std::uint64_t total = 0;
  for (const auto& s : list) total += copy_bytes(s);
  return total;
}
template <typename T>
  requires std::is_arithmetic_v<T>
std::uint64_t copy_bytes(const std::vector<T>& list) {
  return sizeof(T) * list.size();
}
template <typename T>
std::uint64_t copy_bytes(const std::vector<T>& list) {
  std::uint64_t total = 0;
  for (const auto& item : list) total += copy_bytes(item);
  return total;
}

std::uint64_t copy_bytes(const proto::TensorProto& t) {
  std::uint64_t total = sizeof(t) + copy_bytes(t.dims) + copy_bytes(t.float_data) + copy_bytes(t.int32_data) +
                        copy_bytes(t.string_data) + copy_bytes(t.int64_data) + copy_bytes(t.name) +
                        copy_bytes(t.raw_data) + copy_bytes(t.double_data) + copy_bytes(t.uint64_data);
  for (const auto& e : t.external_data) total += copy_bytes(e.key) + copy_bytes(e.value);
  return total;
}

std::uint64_t copy_bytes(const proto::SparseTensorProto& s) {
  return sizeof(s) + (s.values ? copy_bytes(*s.values) : 0) + (s.indices ? copy_bytes(*s.indices) : 0) +
         copy_bytes(s.dims);
}

std::uint64_t copy_bytes(const proto::TypeProto& t) {
  std::uint64_t total = sizeof(t);
  if (t.shape) {
    for (const auto& d : t.shape->dim) total += sizeof(d) + d.dim_param.size();
  }
  if (t.elem) total += copy_bytes(*t.elem);
  return total;
}

std::uint64_t copy_bytes(const proto::ValueInfoProto& v) {
  return sizeof(v) + v.name.size() + (v.type ? copy_bytes(*v.type) : 0);
}

std::uint64_t copy_bytes(const AttributeProto& a) {
  return sizeof(a) + a.name.size() + a.ref_attr_name.size() + a.s.size() + (a.t ? copy_bytes(*a.t) : 0) +
         (a.g ? copy_bytes(*a.g) : 0) + (a.sparse_tensor ? copy_bytes(*a.sparse_tensor) : 0) +
         (a.tp ? copy_bytes(*a.tp) : 0) + copy_bytes(a.floats) + copy_bytes(a.ints) + copy_bytes(a.strings) +
         copy_bytes(a.tensors) + copy_bytes(a.graphs) + copy_bytes(a.sparse_tensors) + copy_bytes(a.type_protos);
}

std::uint64_t copy_bytes(const NodeProto& n) {
  return sizeof(n) + copy_bytes(n.input) + copy_bytes(n.output) + n.name.size() + n.op_type.size() +
         n.domain.size() + n.overload.size() + copy_bytes(n.attribute) + n.doc_string.size();
}

// A graph copied here is built into a graph of the IR afterwards, so that record counts too:
// thousands of empty branches copied per call are not free.
std::uint64_t copy_bytes(const GraphProto& g) {
  return sizeof(g) + sizeof(ir::Graph) + copy_bytes(g.node) + g.name.size() + copy_bytes(g.initializer) +
         copy_bytes(g.sparse_initializer) + copy_bytes(g.input) + copy_bytes(g.output) + copy_bytes(g.value_info);
}

std::uint64_t copy_bytes(const ModelProto& m) {
  std::uint64_t total = sizeof(m) + (m.graph ? copy_bytes(*m.graph) : 0);
  for (const auto& f : m.functions) {
    total += sizeof(f) + copy_bytes(f.input) + copy_bytes(f.output) + copy_bytes(f.attribute) +
             copy_bytes(f.attribute_proto) + copy_bytes(f.node);
  }
  return total;
}

std::uint64_t node_count(const GraphProto& graph);
std::uint64_t node_count(const AttributeProto& a) {
  std::uint64_t total = a.g ? node_count(*a.g) : 0;
  for (const auto& g : a.graphs) total += node_count(g);
  return total;
}
std::uint64_t node_count(const NodeProto& node) {
  std::uint64_t total = 1;
  for (const auto& a : node.attribute) total += node_count(a);
  return total;
}
std::uint64_t node_count(const GraphProto& graph) {
  std::uint64_t total = 0;
  for (const auto& n : graph.node) total += node_count(n);
  return total;
}

class FunctionInliner {
 public:
  FunctionInliner(const FunctionTable& table, common::KeyedStringSet used, InlineBudget budget)
      : table_(table), used_names_(std::move(used)), budget_(budget) {}

  const InlineWork& work() const { return work_; }

  bool needs_default_opset() const { return needs_default_opset_; }

  std::expected<GraphProto, LoadError> inline_graph(const GraphProto& graph) {
    if (nesting_ >= kMaxNesting) return std::unexpected(too_deep());
    ++nesting_;
    GraphProto copy;
    copy.name = graph.name;
    copy.initializer = graph.initializer;
    copy.sparse_initializer = graph.sparse_initializer;
    copy.input = graph.input;
    copy.output = graph.output;
    copy.value_info = graph.value_info;
    copy.node.reserve(graph.node.size());
    for (const auto& node : graph.node) {
      if (auto done = inline_call(node, copy.node); !done) {
        --nesting_;
        return std::unexpected(done.error());
      }
    }
    --nesting_;
    return copy;
  }

  std::expected<void, LoadError> inline_call(const NodeProto& node, std::vector<NodeProto>& sink) {
    const FunctionKey lookup{node.domain, node.op_type, node.overload};
    const auto found = table_.find(lookup);
    if (found == table_.end()) {
      NodeProto copy = node;
      for (auto& attr : copy.attribute) {
        if (attr.g) {
          auto inlined = inline_graph(*attr.g);
          if (!inlined) return std::unexpected(inlined.error());
          *attr.g = std::move(*inlined);
        }
        for (auto& g : attr.graphs) {
          auto inlined = inline_graph(g);
          if (!inlined) return std::unexpected(inlined.error());
          g = std::move(*inlined);
        }
      }
      sink.push_back(std::move(copy));
      return {};
    }
    const FunctionProto& f = *found->second;
    const FunctionKey key{f.domain, f.name, f.overload};

    if (std::find(call_stack_.begin(), call_stack_.end(), key) != call_stack_.end()) {
      std::vector<std::string> calls;
      calls.reserve(call_stack_.size() + 1);
      for (const auto& k : call_stack_) calls.push_back(function_label(k));
      calls.push_back(function_label(key));
      std::string chain = common::join_bounded(calls, " -> ");
      return std::unexpected(LoadError::RecursiveFunction{function_label(key), std::move(chain)});
    }
    if (node.input.size() > f.input.size()) {
      return std::unexpected(LoadError::FunctionArityMismatch{function_label(key), call_label(node), "input",
                                                              f.input.size(), node.input.size()});
    }
    if (node.output.size() > f.output.size()) {
      return std::unexpected(LoadError::FunctionArityMismatch{function_label(key), call_label(node), "output",
                                                              f.output.size(), node.output.size()});
    }
    if (nesting_ >= kMaxNesting) return std::unexpected(too_deep());
    const std::uint64_t instance = next_instance_++;

    common::KeyedStringSet produced;
    for (const auto& body : f.node) {
      for (const auto& out : body.output) {
        if (!out.empty()) produced.insert(out);
      }
    }
    RenameMap rename;
    for (std::size_t i = 0; i < f.input.size(); ++i) {
      if (f.input[i].empty()) continue;
      rename.insert_or_assign(f.input[i], i < node.input.size() ? node.input[i] : std::string());
    }
    std::vector<std::pair<std::string, std::string>> aliases;
    for (std::size_t i = 0; i < f.output.size(); ++i) {
      const std::string& formal = f.output[i];
      if (formal.empty()) continue;
      const std::string actual = i < node.output.size() ? node.output[i] : std::string();
      if (produced.contains(formal)) {
        // An omitted output keeps a fresh name of its own, so body nodes that read it still
        // see its value.
        if (!actual.empty()) rename.insert_or_assign(formal, actual);
      } else if (const auto it = rename.find(formal); it != rename.end()) {
        if (!actual.empty() && actual != it->second) aliases.emplace_back(it->second, actual);
      } else {
        rename.emplace(formal, actual);
      }
    }
    auto fresh = [&](const std::string& name) {
      if (name.empty() || rename.contains(name)) return;
      std::string candidate = fmt::format("__fn{}_{}", instance, name);
      for (std::uint64_t k = 1; used_names_.contains(candidate); ++k) {
        candidate = fmt::format("__fn{}_{}__{}", instance, name, k);
      }
      used_names_.insert(candidate);
      rename.emplace(name, std::move(candidate));
    };
    for (const auto& body : f.node) {
      for (const auto& in : body.input) fresh(in);
      for (const auto& out : body.output) fresh(out);
    }

    call_stack_.push_back(key);
    ++nesting_;
    auto expanded = expand(node, f, key, instance, rename, aliases);
    std::vector<NodeProto> result;
    std::expected<void, LoadError> status{};
    if (!expanded) {
      status = std::unexpected(expanded.error());
    } else {
      for (const auto& body : *expanded) {
        status = inline_call(body, result);
        if (!status) break;
      }
    }
    --nesting_;
    call_stack_.pop_back();
    if (!status) return status;
    for (auto& n : result) sink.push_back(std::move(n));
    return {};
  }

 private:
  static LoadError too_deep() {
    return LoadError::GraphBuild{fmt::format(
        "model-local function calls and their graph attributes nest deeper than {} levels", kMaxNesting)};
  }

  std::expected<void, LoadError> charge(std::uint64_t nodes, std::uint64_t bytes) {
    work_.nodes += nodes;
    work_.bytes += bytes;
    if (!budget_.bytes.charge(bytes) || work_.nodes > budget_.nodes) {
      return std::unexpected(LoadError::GraphBuild{fmt::format(
          "inlining model-local functions expands the model past {} nodes or {} bytes", budget_.nodes,
          budget_.bytes.limit())});
    }
    return {};
  }

  std::expected<std::vector<NodeProto>, LoadError> expand(
      const NodeProto& call, const FunctionProto& f, const FunctionKey& key, std::uint64_t instance,
      const RenameMap& rename, const std::vector<std::pair<std::string, std::string>>& aliases) {
    std::vector<NodeProto> expanded;
    expanded.reserve(f.node.size() + aliases.size());
    for (std::size_t idx = 0; idx < f.node.size(); ++idx) {
      if (auto ok = charge(node_count(f.node[idx]), copy_bytes(f.node[idx])); !ok) return std::unexpected(ok.error());
      NodeProto copy = f.node[idx];
      copy.name = copy.name.empty() ? fmt::format("__fn{}_n{}", instance, idx)
                                    : fmt::format("__fn{}_{}", instance, copy.name);
      if (auto bound = bind_node_attributes(copy, call, f, key); !bound) return std::unexpected(bound.error());
      for (auto* names : {&copy.input, &copy.output}) {
        for (auto& name : *names) {
          if (const auto it = rename.find(name); it != rename.end()) name = it->second;
        }
      }
      for (auto& attr : copy.attribute) {
        if (attr.g) rename_subgraph_references(*attr.g, rename);
        for (auto& g : attr.graphs) rename_subgraph_references(g, rename);
      }
      expanded.push_back(std::move(copy));
    }
    for (std::size_t j = 0; j < aliases.size(); ++j) {
      needs_default_opset_ = true;
      NodeProto alias;
      alias.op_type = "Identity";
      alias.input.push_back(aliases[j].first);
      alias.output.push_back(aliases[j].second);
      alias.name = fmt::format("__fn{}_alias{}", instance, j);
      if (auto ok = charge(1, copy_bytes(alias)); !ok) return std::unexpected(ok.error());
      expanded.push_back(std::move(alias));
    }
    return expanded;
  }

  std::expected<void, LoadError> bind_node_attributes(NodeProto& copy, const NodeProto& call,
                                                      const FunctionProto& f, const FunctionKey& key) {
    std::vector<AttributeProto> bound;
    bound.reserve(copy.attribute.size());
    for (const auto& attr : copy.attribute) {
      auto result = bind_attribute(attr, call, f, key);
      if (!result) return std::unexpected(result.error());
      if (!*result) continue;
      AttributeProto& a = **result;
      auto bind_graph = [&](GraphProto& g) -> std::expected<void, LoadError> {
        for (auto& n : g.node) {
          if (auto ok = bind_node_attributes(n, call, f, key); !ok) return ok;
        }
        return {};
      };
      if (a.g) {
        if (auto ok = bind_graph(*a.g); !ok) return ok;
      }
      for (auto& g : a.graphs) {
        if (auto ok = bind_graph(g); !ok) return ok;
      }
      bound.push_back(std::move(a));
    }
    copy.attribute = std::move(bound);
    return {};
  }

  std::expected<std::optional<AttributeProto>, LoadError> bind_attribute(const AttributeProto& attr,
                                                                         const NodeProto& call,
                                                                         const FunctionProto& f,
                                                                         const FunctionKey& key) {
    const std::string& ref = attr.ref_attr_name;
    if (ref.empty()) return attr;
    // Charged before the copy is made: the caller's attribute may be far larger than the
    // reference it replaces, and it is copied once per reference.
    auto rebind = [&](const AttributeProto& source) -> std::expected<std::optional<AttributeProto>, LoadError> {
      if (auto ok = charge(node_count(source), copy_bytes(source)); !ok) return std::unexpected(ok.error());
      AttributeProto out = source;
      out.name = attr.name;
      out.ref_attr_name.clear();
      return std::optional<AttributeProto>(std::move(out));
    };
    for (const auto& a : call.attribute) {
      if (a.name == ref) return rebind(a);
    }
    for (const auto& a : f.attribute_proto) {
      if (a.name == ref) return rebind(a);
    }
    if (std::find(f.attribute.begin(), f.attribute.end(), ref) != f.attribute.end()) {
      return std::unexpected(
          LoadError::MissingRequiredFunctionAttribute{function_label(key), call_label(call), common::excerpt(ref)});
    }
    return std::optional<AttributeProto>();
  }

  // Gives the names of `graph` that refer to values of the enclosing body their targets in
  // `rename`. A name the subgraph (or a subgraph around it) defines itself hides the body's
  // value: such names are counted in `hidden_` while their subgraph is walked, so the work is
  // what the subgraphs hold, not the size of `rename` once per subgraph.
  void rename_subgraph_references(GraphProto& graph, const RenameMap& rename) {
    ++work_.rename_steps;
    std::vector<std::string> hides;
    auto hide = [&](const std::string& name) {
      ++work_.rename_steps;
      if (name.empty() || !rename.contains(name)) return;
      ++hidden_[name];
      hides.push_back(name);
    };
    for (const auto& v : graph.input) hide(v.name);
    for (const auto& t : graph.initializer) hide(t.name);
    for (const auto& sparse : graph.sparse_initializer) {
      if (sparse.values) hide(sparse.values->name);
    }
    for (const auto& n : graph.node) {
      for (const auto& out : n.output) hide(out);
    }
    auto rename_one = [&](std::string& name) {
      ++work_.rename_steps;
      const auto it = rename.find(name);
      if (it == rename.end()) return;
      if (const auto h = hidden_.find(name); h != hidden_.end() && h->second > 0) return;
      name = it->second;
    };
    for (auto& n : graph.node) {
      for (auto& name : n.input) rename_one(name);
      for (auto& name : n.output) rename_one(name);
      for (auto& attr : n.attribute) {
        if (attr.g) rename_subgraph_references(*attr.g, rename);
        for (auto& g : attr.graphs) rename_subgraph_references(g, rename);
      }
    }
    for (auto& out : graph.output) rename_one(out.name);
    for (const auto& name : hides) --hidden_.find(name)->second;
  }

  const FunctionTable& table_;
  std::uint64_t next_instance_ = 0;
  std::vector<FunctionKey> call_stack_;
  common::KeyedStringSet used_names_;
  bool needs_default_opset_ = false;
  std::size_t nesting_ = 0;
  common::KeyedStringMap<std::uint32_t> hidden_;
  InlineBudget budget_;
  InlineWork work_;
};

struct OpsetMerge {
  std::optional<std::string> default_form;
  common::KeyedStringMap<std::int64_t> versions;
  std::vector<std::string> order;

  void add(const std::string& domain, std::int64_t version, bool from_model) {
    if (from_model && (domain.empty() || domain == "ai.onnx") && !default_form) default_form = domain;
    const std::string key = domain == "ai.onnx" ? std::string() : domain;
    const auto it = versions.find(key);
    if (it != versions.end()) {
      it->second = std::max(it->second, version);
    } else {
      versions.emplace(key, version);
      order.push_back(key);
    }
  }
};

}  // namespace

void collect_value_names(const GraphProto& graph, common::KeyedStringSet& names) {
  auto add = [&](const std::string& n) {
    if (!n.empty()) names.insert(n);
  };
  for (const auto& v : graph.input) add(v.name);
  for (const auto& v : graph.output) add(v.name);
  for (const auto& t : graph.initializer) add(t.name);
  for (const auto& s : graph.sparse_initializer) {
    if (s.values) add(s.values->name);
  }
  for (const auto& v : graph.value_info) add(v.name);
  for (const auto& n : graph.node) {
    for (const auto& i : n.input) add(i);
    for (const auto& o : n.output) add(o);
  }
  for (const auto& n : graph.node) {
    for (const auto& a : n.attribute) {
      if (a.g) collect_value_names(*a.g, names);
      for (const auto& g : a.graphs) collect_value_names(g, names);
    }
  }
}

InlineBudget InlineBudget::for_model(const ModelProto& model) {
  return InlineBudget{kMaxInlinedNodes, common::Budget::proportional(copy_bytes(model), kInlineGrowth, kMinInlinedBytes)};
}

std::expected<InlinedModel, LoadError> inline_model_functions(const ModelProto& model) {
  if (model.functions.empty()) return InlinedModel::same(model);
  return inline_model_functions(model, InlineBudget::for_model(model), nullptr);
}

std::expected<InlinedModel, LoadError> inline_model_functions(const ModelProto& model, InlineBudget budget,
                                                             InlineWork* work) {
  if (model.functions.empty()) return InlinedModel::same(model);
  FunctionTable table;
  for (const auto& f : model.functions) table.insert_or_assign(FunctionKey{f.domain, f.name, f.overload}, &f);
  if (!model.graph) return std::unexpected(LoadError::GraphBuild{"ModelProto has no graph"});

  common::KeyedStringSet used;
  collect_value_names(*model.graph, used);
  FunctionInliner inliner(table, std::move(used), budget);
  auto graph = inliner.inline_graph(*model.graph);
  if (work != nullptr) *work = inliner.work();
  if (!graph) return std::unexpected(graph.error());

  ModelProto result;
  result.ir_version = model.ir_version;
  result.graph.emplace() = std::move(*graph);

  OpsetMerge merge;
  for (const auto& o : model.opset_import) merge.add(o.domain, o.version, true);
  for (const auto& f : model.functions) {
    for (const auto& o : f.opset_import) merge.add(o.domain, o.version, false);
  }
  bool has_default = false;
  for (const auto& key : merge.order) {
    proto::OperatorSetIdProto entry;
    entry.domain = key.empty() ? merge.default_form.value_or(std::string()) : key;
    entry.version = merge.versions.at(key);
    has_default = has_default || key.empty();
    result.opset_import.push_back(std::move(entry));
  }
  if (inliner.needs_default_opset() && !has_default) {
    proto::OperatorSetIdProto entry;
    entry.version = 17;
    result.opset_import.push_back(std::move(entry));
  }
  return InlinedModel::owned(std::move(result));
}

}  // namespace corvane::onnx::loader::function_inline
