// Model bytes from anywhere: decoded as a binary model and, when they read as protobuf text,
// converted and loaded as a text-format model. Every outcome must be a value, never a crash.
// External data resolves against a real model directory (made once per process, removed at
// exit) holding data files, symbolic links inside and out of it, and a FIFO:
//   w.bin  4 KiB of data          sub/w.bin   the same in a subdirectory
//   inner.bin -> w.bin            escape.bin  -> ../outside.bin (a file out of the directory)
//   outside -> .. (a directory)   empty.bin   0 bytes            fifo   a named pipe

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>

#include "onnx/loader/loader.h"
#include "onnx/loader/text_format.h"

namespace {

namespace fs = std::filesystem;

fs::path g_base;

void remove_base() {
  std::error_code ec;
  fs::remove_all(g_base, ec);
}

fs::path model_directory() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "corvane-onnx-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    g_base = pattern;
    std::atexit(remove_base);
    const fs::path model = g_base / "model";
    fs::create_directories(model / "sub");
    std::string data(4096, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    std::ofstream(model / "w.bin", std::ios::binary) << data;
    std::ofstream(model / "sub" / "w.bin", std::ios::binary) << data;
    std::ofstream(g_base / "outside.bin", std::ios::binary) << data;
    std::ofstream(model / "empty.bin", std::ios::binary);
    fs::create_symlink("w.bin", model / "inner.bin");
    fs::create_symlink("../outside.bin", model / "escape.bin");
    fs::create_directory_symlink("..", model / "outside");
    ::mkfifo((model / "fifo").c_str(), 0600);
    return model;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::onnx;
  const fs::path& dir = model_directory();
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto loaded = loader::load_model(bytes, dir)) {
    (void)loaded->graph.topological_order();
    for (const auto& [id, tensor] : loaded->graph.initializers) (void)loaded->weight_store->initializer_bytes(tensor);
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto converted = loader::textproto_to_model_bytes(text)) {
    (void)loader::load_model(*converted, dir);
  }
  return 0;
}
