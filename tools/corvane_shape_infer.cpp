// corvane-shape-infer MODEL...: loads each ONNX model as the library's loader does (the same
// steps, checks, memory bound and exception boundary) and prints, one JSON object per line, the
// element type and dimensions of every named value of the main graph that has a type (declared
// or inferred). Known dimensions print as numbers, named symbols as their name, other symbols as
// "?" and their id (one id, one dimension); a value whose element type is known but not its shape
// prints "dims": null. A model the loader refuses prints its error. The reference harness
// compares this with ONNX's own inference and with the shapes of real outputs.

#include <cstdio>
#include <string>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/file.h"
#include "onnx/loader/loader.h"
#include "onnx/shape_inference/infer.h"
#include "onnx/std/text_format.h"

namespace {

using namespace corvane;

struct Inferred {
  onnx::loader::LoadedModel model;
  onnx::shape_inference::InferenceReport report;
};

std::expected<Inferred, std::string> infer(std::span<const std::uint8_t> bytes, const std::filesystem::path& dir) {
  onnx::shape_inference::InferenceReport report;
  auto loaded = onnx::loader::load_model(bytes, dir, &report);
  if (!loaded) return std::unexpected(loaded.error().to_string());
  return Inferred{std::move(*loaded), std::move(report)};
}

nlohmann::json describe(const onnx::ir::Graph& g, const onnx::shape_inference::InferenceReport& report) {
  const std::unordered_set<onnx::ir::ValueId> untyped(report.unresolved.begin(), report.unresolved.end());
  std::unordered_map<onnx::ir::SymbolId, std::string> names;
  for (const auto& [name, id] : g.symbol_names) names.emplace(id, name);
  nlohmann::json values = nlohmann::json::object();
  for (const auto& slot : g.values.slots) {
    if (!slot || !slot->name) continue;
    const auto id = slot->id;
    const bool typed = !untyped.contains(id);
    if (!typed && !g.has_declared_dtype(id)) continue;
    nlohmann::json v;
    v["dtype"] = static_cast<int>(slot->dtype);
    if (typed || g.has_declared_shape(id)) {
      nlohmann::json dims = nlohmann::json::array();
      for (const auto& d : slot->dims) {
        if (const auto k = d.known_value()) {
          dims.push_back(*k);
        } else if (const auto n = names.find(*d.symbol_id()); n != names.end()) {
          dims.push_back(n->second);
        } else {
          dims.push_back(fmt::format("?{}", d.symbol_id()->index));
        }
      }
      v["dims"] = std::move(dims);
    } else {
      v["dims"] = nullptr;
    }
    values[*slot->name] = std::move(v);
  }
  return values;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: corvane-shape-infer MODEL...\n", stderr);
    return 2;
  }
  // 1 when any model could not be read or inferred; every model still gets its line.
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string path = argv[i];
    nlohmann::json out;
    out["model"] = path;
    // The loader has its own boundary; this one covers reading the file and writing the line,
    // so running out of memory there is reported too.
    const auto done = common::catch_exceptions(
        [&]() -> std::expected<void, std::string> {
          const auto bytes = common::read_regular_file(path, onnx::kMaxModelFileBytes);
          if (!bytes) return std::unexpected(bytes.error().message());
          const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
          const auto result = infer({data, bytes->size()}, std::filesystem::path(path).parent_path());
          if (!result) return std::unexpected(result.error());
          out["values"] = describe(result->model.graph, result->report);
          return {};
        },
        [](std::string_view what) -> std::expected<void, std::string> { return std::unexpected(std::string(what)); },
        []() noexcept -> std::expected<void, std::string> { return std::unexpected(std::string(common::kOutOfMemory)); });
    if (!done) {
      out.erase("values");
      out["error"] = done.error();
      status = 1;
    }
    std::puts(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    std::fflush(stdout);
  }
  return status;
}
