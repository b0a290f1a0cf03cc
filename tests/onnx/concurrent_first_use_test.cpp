// Its own executable, so that the schema is still unbuilt when the threads start.
#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "onnx/loader/text_format.h"
#include "onnx/std/schema.h"
#include "onnx/std/text_format.h"

namespace corvane::onnx {
namespace {

// Four threads wait at a barrier and then convert the same textproto together. Even-numbered
// threads use textproto_to_binary and odd-numbered ones use loader::textproto_to_model_bytes, so
// both paths' first use of the descriptor pool can race.
TEST(TextFormatConcurrency, SimultaneousFirstConversionsBothSucceed) {
  std::ifstream in(std::filesystem::path(CORVANE_ONNX_TEXT_MODELS) / "helper_model.textproto");
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(text.empty());

  constexpr int kThreads = 4;
  std::barrier start(kThreads);
  std::vector<std::vector<std::uint8_t>> results(kThreads);
  std::vector<std::string> errors(kThreads);
  std::vector<const void*> pools(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // No thread begins converting until all four have arrived, which makes the first uses
      // overlap.
      start.arrive_and_wait();
      if (t % 2 == 0) {
        auto bytes = textproto_to_binary(text);
        if (bytes) results[t] = std::move(*bytes); else errors[t] = bytes.error().to_string();
        // Records the pool's address, so the threads can be shown to share one instance.
        pools[t] = &descriptor_pool();
      } else {
        auto bytes = loader::textproto_to_model_bytes(text);
        if (bytes) results[t] = std::move(*bytes); else errors[t] = bytes.error().to_string();
        pools[t] = &loader::descriptor_pool();
      }
    });
  }
  // All threads are joined before their per-thread slots are read, so the unsynchronized vectors
  // are written and read without overlap.
  for (auto& thread : threads) thread.join();

  // Every thread must succeed, produce the same non-empty bytes as thread 0, and see the same
  // descriptor pool object, whichever of the two functions it called.
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(errors[t], "") << t;
    EXPECT_FALSE(results[t].empty()) << t;
    EXPECT_EQ(results[t], results[0]) << t;
    EXPECT_EQ(pools[t], pools[0]) << t;
  }
}

}  // namespace
}  // namespace corvane::onnx
