/*
 * Replaces each call to a model-local function with a renamed copy of that function's body,
 * producing a new ModelProto whose graph holds the expanded nodes. inline_model_functions builds a
 * table keyed by domain, name and overload, seeds a FunctionInliner with every name the model's
 * graph already uses, and has it copy the graph. Each node that matches the table is expanded, and
 * the nodes of that expansion are inlined again, so calls inside bodies and inside graph
 * attributes expand too. Every copy is charged before it is made, to the run's node and byte
 * bounds and, when one is given, to the load's budget, and freed copies give their bytes back.
 * Finally the opset imports of the model and of its functions are merged into the result.
 */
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

// Identifies a function by the three fields a call node must match exactly.
struct FunctionKey {
  std::string domain;
  std::string name;
  std::string overload;
  bool operator==(const FunctionKey&) const = default;
};

struct FunctionKeyHash {
  common::KeyedHash h;
  std::size_t operator()(const FunctionKey& k) const noexcept {
    // Rotating the name and overload hashes by different amounts keeps equal fields from
    // cancelling in the XOR. Without it, ("a","a","") and ("b","b","") would both hash to h("").
    return h(k.domain) ^ std::rotl(h(k.name), 21) ^ std::rotl(h(k.overload), 42);
  }
};

using FunctionTable = std::unordered_map<FunctionKey, const FunctionProto*, FunctionKeyHash>;
using RenameMap = common::KeyedStringMap<std::string>;

// What a copy of `list` holds: no spare room, so its source's held bytes bound it.
template <typename T>
std::uint64_t held_by_copy(const std::vector<T>& list) {
  // Counts the list's element slots plus what each element holds beyond its own size.
  std::uint64_t bytes = list.size() * sizeof(T);
  for (const T& item : list) bytes += proto::held_bytes(item);
  return bytes;
}

// Shows an empty domain as ai.onnx and adds the overload after a colon only when there is one, as
// in custom::Gelu or custom::Gelu:v2.
std::string function_label(const FunctionKey& k) {
  const std::string_view domain = k.domain.empty() ? std::string_view("ai.onnx") : k.domain;
  if (k.overload.empty()) return fmt::format("{}::{}", common::excerpt(domain), common::excerpt(k.name));
  return fmt::format("{}::{}:{}", common::excerpt(domain), common::excerpt(k.name), common::excerpt(k.overload));
}

std::string call_label(const NodeProto& node) {
  if (!node.name.empty()) return common::excerpt(node.name);
  return fmt::format("<{}::{} (unnamed)>", common::excerpt(node.domain), common::excerpt(node.op_type));
}

// A node counts as one plus every node in the graphs of its attributes, at any depth. The node
// bound is charged this much for each copied body node and each rebound attribute.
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

// Holds the state of one inlining run: the function table it reads, the names already taken, the
// stack of functions being expanded, the nesting depth and the running charges. use_names_of must
// run before inline_graph so fresh names avoid every existing one, and forget_used_names gives the
// names' charge back at the end.
class FunctionInliner {
 public:
  FunctionInliner(const FunctionTable& table, InlineBudget budget) : table_(table), budget_(budget) {}

  const InlineWork& work() const { return work_; }

  // Takes every value name of `graph` and of its subgraphs as used, so fresh names avoid them.
  std::expected<void, LoadError> use_names_of(const GraphProto& graph) {
    // After the first failed charge, later names are skipped rather than added.
    std::expected<void, LoadError> ok{};
    auto add = [&](const std::string& n) {
      if (ok && !n.empty() && !used_names_.contains(n)) ok = use_name(n);
    };
    for (const auto& v : graph.input) add(v.name);
    for (const auto& v : graph.output) add(v.name);
    for (const auto& t : graph.initializer) add(t.name);
    for (const auto& sparse : graph.sparse_initializer) {
      if (sparse.values) add(sparse.values->name);
    }
    for (const auto& v : graph.value_info) add(v.name);
    for (const auto& n : graph.node) {
      for (const auto& i : n.input) add(i);
      for (const auto& o : n.output) add(o);
    }
    for (const auto& n : graph.node) {
      for (const auto& a : n.attribute) {
        if (ok && a.g) ok = use_names_of(*a.g);
        for (const auto& g : a.graphs) {
          if (ok) ok = use_names_of(g);
        }
      }
    }
    return ok;
  }

  // The used names are only needed while inlining: what they held goes back.
  void forget_used_names() {
    used_names_ = {};
    // Only names_bytes_ went to the load through use_name, so only that much is given back here.
    if (budget_.load != nullptr) budget_.load->release(names_bytes_);
    names_bytes_ = 0;
  }

  bool needs_default_opset() const { return needs_default_opset_; }

  // Copies `graph` with every call inlined. Each copy is charged before it is made, at what the
  // source holds: a copy holds no more (its texts and lists have no spare room).
  std::expected<GraphProto, LoadError> inline_graph(const GraphProto& graph) {
    // Graph copies and call expansions share one depth count, so both kinds of nesting together
    // stop at kMaxNesting.
    if (nesting_ >= kMaxNesting) return std::unexpected(too_deep());
    // Covers the lists copied as they are, plus exactly graph.node.size() node slots. Slots beyond
    // that, needed when calls expand into several nodes, are charged by make_room.
    const std::uint64_t lists = proto::held_bytes(graph.name) + held_by_copy(graph.initializer) +
                                held_by_copy(graph.sparse_initializer) + held_by_copy(graph.input) +
                                held_by_copy(graph.output) + held_by_copy(graph.value_info) +
                                graph.node.size() * sizeof(NodeProto);
    // Zero nodes: the node bound counts only what inlining adds, namely body copies, aliases and
    // rebound attributes, not the model's own nodes.
    if (auto ok = charge(0, lists); !ok) return std::unexpected(ok.error());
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
        // The depth is restored on the failing path as well, so the count stays balanced.
        --nesting_;
        return std::unexpected(done.error());
      }
    }
    --nesting_;
    return copy;
  }

  // Inlines a node of the model's own graphs, which stay as they are.
  std::expected<void, LoadError> inline_call(const NodeProto& node, std::vector<NodeProto>& sink) {
    // A call is replaced by its expanded body; any other node is copied and charged at what it
    // holds.
    if (is_call(node)) return expand_call(node, sink);
    if (auto ok = charge(0, proto::held_bytes(node)); !ok) return ok;
    NodeProto copy = node;
    return place(std::move(copy), sink);
  }

  // Inlines a node this inliner made: it is moved, not copied again.
  std::expected<void, LoadError> inline_owned(NodeProto&& node, std::vector<NodeProto>& sink) {
    if (is_call(node)) return expand_call(node, sink);
    return place(std::move(node), sink);
  }

  bool is_call(const NodeProto& node) const {
    // The lookup uses the node's own domain, op_type and overload, unchanged.
    return table_.contains(FunctionKey{node.domain, node.op_type, node.overload});
  }

  // Inlines the graph attributes of `node` and appends it to `sink`.
  std::expected<void, LoadError> place(NodeProto node, std::vector<NodeProto>& sink) {
    for (auto& attr : node.attribute) {
      // The node's charge, from its copy or its expansion, already includes the old subgraph. Once
      // the separately charged inlined copy takes its place, the old subgraph's bytes are released
      // so they are not counted twice.
      auto replace = [&](GraphProto& g) -> std::expected<void, LoadError> {
        auto inlined = inline_graph(g);
        if (!inlined) return std::unexpected(inlined.error());
        release(proto::held_bytes(g));
        g = std::move(*inlined);
        return {};
      };
      if (attr.g) {
        if (auto ok = replace(*attr.g); !ok) return ok;
      }
      for (auto& g : attr.graphs) {
        if (auto ok = replace(g); !ok) return ok;
      }
    }
    // The slot is charged before the push, so the vector never grows behind the budget's back.
    if (auto ok = make_room(sink); !ok) return ok;
    sink.push_back(std::move(node));
    return {};
  }

  // Room for one more node in `sink`, charged before the list grows: the new room while the
  // old is still held, then only the new.
  std::expected<void, LoadError> make_room(std::vector<NodeProto>& sink) {
    if (sink.size() < sink.capacity()) return {};
    // Grows by doubling, from no less than four: capacity 0 asks for 4, 4 for 8, 8 for 16.
    const std::size_t grown = std::max<std::size_t>(2 * sink.capacity(), 4);
    if (auto ok = charge(0, grown * sizeof(NodeProto)); !ok) return ok;
    const std::size_t old = sink.capacity();
    sink.reserve(grown);
    // Releases the old capacity only after reserve has moved the nodes into the new storage.
    release(old * sizeof(NodeProto));
    return {};
  }

  std::expected<void, LoadError> expand_call(const NodeProto& node, std::vector<NodeProto>& sink) {
    // is_call has already matched this key, so the lookup finds it.
    const auto found = table_.find(FunctionKey{node.domain, node.op_type, node.overload});
    const FunctionProto& f = *found->second;
    const FunctionKey key{f.domain, f.name, f.overload};

    // A function already on the call stack would expand without end, so the error lists the chain,
    // as in d::A -> d::B -> d::A.
    if (std::find(call_stack_.begin(), call_stack_.end(), key) != call_stack_.end()) {
      std::vector<std::string> calls;
      calls.reserve(call_stack_.size() + 1);
      for (const auto& k : call_stack_) calls.push_back(function_label(k));
      calls.push_back(function_label(key));
      std::string chain = common::join_bounded(calls, " -> ");
      return std::unexpected(LoadError::RecursiveFunction{function_label(key), std::move(chain)});
    }
    // A call may pass fewer inputs or outputs than the function declares, leaving the rest
    // omitted, but never more.
    if (node.input.size() > f.input.size()) {
      return std::unexpected(LoadError::FunctionArityMismatch{function_label(key), call_label(node), "input",
                                                              f.input.size(), node.input.size()});
    }
    if (node.output.size() > f.output.size()) {
      return std::unexpected(LoadError::FunctionArityMismatch{function_label(key), call_label(node), "output",
                                                              f.output.size(), node.output.size()});
    }
    if (nesting_ >= kMaxNesting) return std::unexpected(too_deep());
    // Each expansion gets its own number, which prefixes its fresh names and node names, so
    // expansions of the same function get distinct names.
    const std::uint64_t instance = next_instance_++;

    // The names the body writes, used to tell an output the body produces from one it passes
    // through from an input.
    common::KeyedStringSet produced;
    for (const auto& body : f.node) {
      for (const auto& out : body.output) {
        if (!out.empty()) produced.insert(out);
      }
    }
    RenameMap rename;
    // Formal inputs map to the caller's actual names. An omitted trailing input maps to the empty
    // name, which marks an absent input.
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
        // An output the body neither writes nor takes as input keeps the caller's name, which may
        // be empty.
        rename.emplace(formal, actual);
      }
    }
    std::expected<void, LoadError> named{};
    // Gives each body name not yet bound to the caller a name unused anywhere so far. With
    // instance 3 and name t this is __fn3_t, or __fn3_t__1 if that is taken. It stops at the first
    // failed charge.
    auto fresh = [&](const std::string& name) {
      if (!named || name.empty() || rename.contains(name)) return;
      std::string candidate = fmt::format("__fn{}_{}", instance, name);
      for (std::uint64_t k = 1; used_names_.contains(candidate); ++k) {
        candidate = fmt::format("__fn{}_{}__{}", instance, name, k);
      }
      named = use_name(candidate);
      if (named) rename.emplace(name, std::move(candidate));
    };
    for (const auto& body : f.node) {
      for (const auto& in : body.input) fresh(in);
      for (const auto& out : body.output) fresh(out);
    }
    if (!named) return named;

    // Pushed only after every check has passed, and popped on every path below, so the stack
    // mirrors the expansions in progress.
    call_stack_.push_back(key);
    ++nesting_;
    auto expanded = expand(node, f, key, instance, rename, aliases);
    std::expected<void, LoadError> status{};
    if (!expanded) {
      status = std::unexpected(expanded.error());
    } else {
      // The body's nodes go straight to `sink`: on failure the whole copy is dropped anyway.
      for (auto& body : *expanded) {
        status = inline_owned(std::move(body), sink);
        if (!status) break;
      }
      // The expansion's list is freed once its nodes have moved out, so the slot storage charged
      // in expand is given back; the nodes' own bytes stay charged, now held in sink.
      release(expanded->capacity() * sizeof(NodeProto));
    }
    --nesting_;
    call_stack_.pop_back();
    return status;
  }

 private:
  // Adds `name` to the used names, charged before the set holds it: an entry of the set (its
  // node and bucket) and the text's own room. The charge goes to the load alone: the inline
  // bound caps what the result holds, and every fresh name stands in a copy it already counts.
  std::expected<void, LoadError> use_name(std::string name) {
    const std::uint64_t bytes =
        2 * sizeof(void*) + sizeof(std::string) + sizeof(std::size_t) + 16 + proto::held_bytes(name);
    // A failed load charge leaves the set and names_bytes_ unchanged.
    if (budget_.load != nullptr && !budget_.load->charge(bytes)) return std::unexpected(past_load_bound());
    names_bytes_ += bytes;
    used_names_.insert(std::move(name));
    return {};
  }

  static LoadError too_deep() {
    return LoadError::GraphBuild{fmt::format(
        "model-local function calls and their graph attributes nest deeper than {} levels", kMaxNesting)};
  }

  // Charges what a copy will hold before it is made, to this run's own bounds and to the load's.
  std::expected<void, LoadError> charge(std::uint64_t nodes, std::uint64_t bytes) {
    // The work counters grow even when a bound is passed, so work() reports what was asked for.
    work_.nodes += nodes;
    work_.bytes += bytes;
    // The load is charged first; when the run's own bound is also passed, that is the error
    // returned.
    const bool within_load = budget_.load == nullptr || budget_.load->charge(bytes);
    if (!budget_.bytes.charge(bytes) || work_.nodes > budget_.nodes) {
      return std::unexpected(LoadError::GraphBuild{fmt::format(
          "inlining model-local functions expands the model past {} nodes or {} bytes", budget_.nodes,
          budget_.bytes.limit())});
    }
    if (!within_load) return std::unexpected(past_load_bound());
    return {};
  }
  LoadError past_load_bound() const {
    return LoadError::GraphBuild{fmt::format(
        "inlining model-local functions would take the model's load past its bound of {} bytes", budget_.load->limit())};
  }
  // Gives back what a freed copy held.
  void release(std::uint64_t bytes) {
    // Clamped to what the run has charged, so work_.bytes never drops below zero.
    bytes = std::min(bytes, work_.bytes);
    work_.bytes -= bytes;
    budget_.bytes.release(bytes);
    if (budget_.load != nullptr) budget_.load->release(bytes);
  }

  std::expected<std::vector<NodeProto>, LoadError> expand(
      const NodeProto& call, const FunctionProto& f, const FunctionKey& key, std::uint64_t instance,
      const RenameMap& rename, const std::vector<std::pair<std::string, std::string>>& aliases) {
    std::vector<NodeProto> expanded;
    // The slot storage for the body nodes and the alias nodes, reserved in one go.
    if (auto ok = charge(0, (f.node.size() + aliases.size()) * sizeof(NodeProto)); !ok) {
      return std::unexpected(ok.error());
    }
    expanded.reserve(f.node.size() + aliases.size());
    for (std::size_t idx = 0; idx < f.node.size(); ++idx) {
      if (auto ok = charge(node_count(f.node[idx]), proto::held_bytes(f.node[idx])); !ok) {
        return std::unexpected(ok.error());
      }
      // Measured before the copy is changed, so its charge can be adjusted afterwards by the
      // difference.
      const std::uint64_t before = proto::held_bytes(f.node[idx]);
      NodeProto copy = f.node[idx];
      // Node names take the instance prefix too: in instance 2, a nameless third body node becomes
      // __fn2_n2 and a node named mul becomes __fn2_mul.
      copy.name = copy.name.empty() ? fmt::format("__fn{}_n{}", instance, idx)
                                    : fmt::format("__fn{}_{}", instance, copy.name);
      if (auto bound = bind_node_attributes(copy, call, f, key); !bound) return std::unexpected(bound.error());
      // Once fresh has run, every non-empty body name is in rename; the empty name is left as it
      // is.
      for (auto* names : {&copy.input, &copy.output}) {
        for (auto& name : *names) {
          if (const auto it = rename.find(name); it != rename.end()) name = it->second;
        }
      }
      // Graph attributes may read body values from the enclosing scope, so those references are
      // renamed as well.
      for (auto& attr : copy.attribute) {
        if (attr.g) rename_subgraph_references(*attr.g, rename);
        for (auto& g : attr.graphs) rename_subgraph_references(g, rename);
      }
      // The new names and bound attributes, beyond what the source held: one node's worth.
      const std::uint64_t after = proto::held_bytes(copy);
      if (after > before) {
        if (auto ok = charge(0, after - before); !ok) return std::unexpected(ok.error());
      } else {
        // A copy that now holds less than its source gives the difference back.
        release(before - after);
      }
      expanded.push_back(std::move(copy));
    }
    for (std::size_t j = 0; j < aliases.size(); ++j) {
      // Identity is in the default domain, so the result must import that domain.
      needs_default_opset_ = true;
      NodeProto alias;
      alias.op_type = "Identity";
      alias.input.push_back(aliases[j].first);
      alias.output.push_back(aliases[j].second);
      alias.name = fmt::format("__fn{}_alias{}", instance, j);
      // Each alias counts as one added node.
      if (auto ok = charge(1, proto::held_bytes(alias)); !ok) return std::unexpected(ok.error());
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
      // A reference that neither the caller nor the function supplies and the function does not
      // require drops the attribute.
      if (!*result) continue;
      AttributeProto& a = **result;
      // References inside the bound attribute's own graphs are bound against the same call,
      // recursively.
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
    // An attribute without a reference is kept as it is.
    if (ref.empty()) return attr;
    // Charged before the copy is made: the caller's attribute may be far larger than the
    // reference it replaces, and it is copied once per reference.
    auto rebind = [&](const AttributeProto& source) -> std::expected<std::optional<AttributeProto>, LoadError> {
      if (auto ok = charge(node_count(source), proto::held_bytes(source)); !ok) return std::unexpected(ok.error());
      AttributeProto out = source;
      out.name = attr.name;
      out.ref_attr_name.clear();
      return std::optional<AttributeProto>(std::move(out));
    };
    // The caller's attribute is preferred over the function's default; both are matched by name.
    for (const auto& a : call.attribute) {
      if (a.name == ref) return rebind(a);
    }
    for (const auto& a : f.attribute_proto) {
      if (a.name == ref) return rebind(a);
    }
    // A name listed in f.attribute with no value in either place is a required attribute the call
    // left out.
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
    // The work count grows with each subgraph, each defined name and each reference walked, which
    // is the cost the header comment bounds.
    ++work_.rename_steps;
    std::vector<std::string> hides;
    auto hide = [&](const std::string& name) {
      ++work_.rename_steps;
      // Only names rename would change need hiding.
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
      // A name hidden by this subgraph, or by one around it, keeps its own meaning.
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
    // Restores the counts, so names hidden here stop being hidden for sibling subgraphs.
    for (const auto& name : hides) --hidden_.find(name)->second;
  }

  const FunctionTable& table_;
  std::uint64_t next_instance_ = 0;
  // The functions being expanded, outermost first.
  std::vector<FunctionKey> call_stack_;
  common::KeyedStringSet used_names_;
  std::uint64_t names_bytes_ = 0;  // charged for `used_names_`
  bool needs_default_opset_ = false;
  std::size_t nesting_ = 0;
  // For each renamed name, how many of the subgraphs being walked define it.
  common::KeyedStringMap<std::uint32_t> hidden_;
  InlineBudget budget_;
  InlineWork work_;
};

// Merges opset imports. "" and "ai.onnx" share one key, the highest version of each key is kept,
// and order keeps each key's first appearance. default_form records how the model itself first
// spelled the default domain.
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

// The node bound is fixed. The byte bound is built from what the model itself holds, with
// kInlineGrowth and kMinInlinedBytes, and no load budget is attached.
InlineBudget InlineBudget::for_model(const ModelProto& model) {
  return InlineBudget{kMaxInlinedNodes,
                      common::Budget::proportional(sizeof(model) + proto::held_bytes(model), kInlineGrowth,
                                                   kMinInlinedBytes),
                      nullptr};
}

std::expected<InlinedModel, LoadError> inline_model_functions(const ModelProto& model) {
  // With no functions there is no call to expand.
  if (model.functions.empty()) return InlinedModel::same(model);
  return inline_model_functions(model, InlineBudget::for_model(model), nullptr);
}

std::expected<InlinedModel, LoadError> inline_model_functions(const ModelProto& model, InlineBudget budget,
                                                             InlineWork* work) {
  if (model.functions.empty()) return InlinedModel::same(model);
  FunctionTable table;
  // When several functions share a key, the last one listed is used.
  for (const auto& f : model.functions) table.insert_or_assign(FunctionKey{f.domain, f.name, f.overload}, &f);
  if (!model.graph) return std::unexpected(LoadError::GraphBuild{"ModelProto has no graph"});

  FunctionInliner inliner(table, budget);
  // Names are taken before the copy begins, so no fresh name can match any name in the model's
  // graph or its subgraphs.
  auto graph = [&]() -> std::expected<GraphProto, LoadError> {
    if (auto ok = inliner.use_names_of(*model.graph); !ok) return std::unexpected(ok.error());
    return inliner.inline_graph(*model.graph);
  }();
  // Runs after success and failure alike, so the load always gets the names' bytes back; work is
  // reported even when inlining failed.
  inliner.forget_used_names();
  if (work != nullptr) *work = inliner.work();
  if (!graph) return std::unexpected(graph.error());

  // Only the IR version, the inlined graph and the merged opset imports are set on the result.
  ModelProto result;
  result.ir_version = model.ir_version;
  result.graph.emplace() = std::move(*graph);

  OpsetMerge merge;
  // Model imports come first, so they lead the order and fix the default domain's spelling;
  // function imports can only raise versions or add domains.
  for (const auto& o : model.opset_import) merge.add(o.domain, o.version, true);
  for (const auto& f : model.functions) {
    for (const auto& o : f.opset_import) merge.add(o.domain, o.version, false);
  }
  bool has_default = false;
  for (const auto& key : merge.order) {
    proto::OperatorSetIdProto entry;
    // The default key is written back in the model's own spelling, or as the empty domain when
    // only functions imported it.
    entry.domain = key.empty() ? merge.default_form.value_or(std::string()) : key;
    entry.version = merge.versions.at(key);
    has_default = has_default || key.empty();
    result.opset_import.push_back(std::move(entry));
  }
  // An Identity alias needs the default domain imported; when neither the model nor its functions
  // import it, an import is added.
  if (inliner.needs_default_opset() && !has_default) {
    proto::OperatorSetIdProto entry;
    entry.version = 17;
    result.opset_import.push_back(std::move(entry));
  }
  return InlinedModel::owned(std::move(result));
}

}  // namespace corvane::onnx::loader::function_inline
