// corvane-shape-infer MODEL...: loads each ONNX model as the library's loader does (the same
// steps, checks, memory bound and exception boundary) and prints, one JSON object per line, the
// element type and dimensions of every named value of the main graph that has a type (declared
// or inferred). Known dimensions print as numbers, named symbols as their name, other symbols as
// "?" and their id (one id, one dimension); a value whose element type is known but not its shape
// prints "dims": null. A model the loader refuses prints its error. The reference harness
// compares this with ONNX's own inference and with the shapes of real outputs.

#include <algorithm>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"
#include "common/file.h"
#include "common/utf8.h"
#include "onnx/loader/loader.h"
#include "onnx/shape_inference/infer.h"
#include "onnx/std/text_format.h"

namespace {

using namespace corvane;

// The letter JSON escapes `c` with after a backslash, if it has one.
char short_escape(char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\f': return 'f';
    case '\r': return 'r';
    default: return '\0';
  }
}

// Passes `text` to `put` (piece by piece) as a JSON string; ill-formed UTF-8 shows as U+FFFD.
// Allocates nothing itself, so the line written when memory has run out uses it too.
template <typename Put>
void json_string(std::string_view text, Put&& put) {
  put("\"");
  std::size_t pos = 0;
  std::size_t plain = 0;  // start of the run not written yet
  while (pos < text.size()) {
    const std::size_t at = pos;
    const auto cp = common::next_code_point(text, pos);
    const char c = text[at];
    if (cp && *cp >= 0x20 && c != '"' && c != '\\') continue;
    put(text.substr(plain, at - plain));
    if (!cp) {
      put("\xEF\xBF\xBD");  // U+FFFD
      pos = at + 1;
    } else if (const char letter = short_escape(c); letter != '\0') {
      const char escaped[] = {'\\', letter};
      put(std::string_view(escaped, sizeof escaped));
    } else {
      constexpr char kHex[] = "0123456789abcdef";
      const char escaped[] = {'\\', 'u', '0', '0', kHex[(c >> 4) & 0xF], kHex[c & 0xF]};
      put(std::string_view(escaped, sizeof escaped));
    }
    plain = pos;
  }
  put(text.substr(plain));
  put("\"");
}

void append_json_string(std::string& out, std::string_view text) {
  json_string(text, [&](std::string_view piece) { out.append(piece); });
}

// The line of a loaded model: {"model": ..., "values": {name: {"dims": ..., "dtype": ...}}},
// the values in the byte order of their names.
std::string values_line(std::string_view path, const onnx::ir::Graph& g,
                        const onnx::shape_inference::InferenceReport& report) {
  const std::unordered_set<onnx::ir::ValueId> untyped(report.unresolved.begin(), report.unresolved.end());
  std::unordered_map<onnx::ir::SymbolId, std::string_view> names;
  for (const auto& [name, id] : g.symbol_names) names.emplace(id, name);
  std::vector<const onnx::ir::Value*> values;
  // Newest first, so that of two values of one name the later one is shown.
  for (auto it = g.values.slots.rbegin(); it != g.values.slots.rend(); ++it) {
    const auto& slot = *it;
    if (!slot || !slot->name) continue;
    if (untyped.contains(slot->id) && !g.has_declared_dtype(slot->id)) continue;
    values.push_back(&*slot);
  }
  std::stable_sort(values.begin(), values.end(), [](const auto* a, const auto* b) { return *a->name < *b->name; });
  values.erase(std::unique(values.begin(), values.end(), [](const auto* a, const auto* b) { return *a->name == *b->name; }),
               values.end());

  std::string line = "{\"model\":";
  append_json_string(line, path);
  line += ",\"values\":{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    const onnx::ir::Value& value = *values[i];
    if (i != 0) line += ',';
    append_json_string(line, *value.name);
    line += ":{\"dims\":";
    if (!untyped.contains(value.id) || g.has_declared_shape(value.id)) {
      line += '[';
      for (std::size_t k = 0; k < value.dims.size(); ++k) {
        if (k != 0) line += ',';
        const auto& d = value.dims[k];
        if (const auto known = d.known_value()) {
          fmt::format_to(std::back_inserter(line), "{}", *known);
        } else if (const auto n = names.find(*d.symbol_id()); n != names.end()) {
          append_json_string(line, n->second);
        } else {
          fmt::format_to(std::back_inserter(line), "\"?{}\"", d.symbol_id()->index);
        }
      }
      line += ']';
    } else {
      line += "null";
    }
    fmt::format_to(std::back_inserter(line), ",\"dtype\":{}}}", static_cast<int>(value.dtype));
  }
  line += "}}\n";
  return line;
}

void put(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// {"error": ..., "model": ...}, written piece by piece without allocating: it also reports that
// memory ran out.
void write_error_line(std::string_view path, std::string_view error) {
  put("{\"error\":");
  json_string(error, put);
  put(",\"model\":");
  json_string(path, put);
  put("}\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: corvane-shape-infer MODEL...\n", stderr);
    return 2;
  }
  // A buffer of its own, so writing never waits on an allocation.
  static char out_buffer[1 << 16];
  std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
  // 1 when any model could not be read or inferred; every model still gets its line.
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view path = argv[i];
    // The loader has its own boundary; this one covers reading the file and forming the line,
    // so running out of memory there is reported too.
    const auto line = common::catch_exceptions(
        [&]() -> std::expected<std::string, std::string> {
          const auto bytes = common::read_regular_file(std::filesystem::path(path), onnx::kMaxModelFileBytes);
          if (!bytes) return std::unexpected(bytes.error().message());
          const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
          onnx::shape_inference::InferenceReport report;
          const auto loaded =
              onnx::loader::load_model({data, bytes->size()}, std::filesystem::path(path).parent_path(), &report);
          if (!loaded) return std::unexpected(loaded.error().to_string());
          return values_line(path, loaded->graph, report);
        },
        [](std::string_view what) -> std::expected<std::string, std::string> { return std::unexpected(std::string(what)); },
        []() noexcept -> std::expected<std::string, std::string> { return std::unexpected(std::string(common::kOutOfMemory)); });
    if (line) {
      put(*line);
    } else {
      write_error_line(path, line.error());
      status = 1;
    }
    std::fflush(stdout);
  }
  return status;
}
