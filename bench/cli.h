#pragma once

// The command line of the benchmarks that race corvane against the hand-written loop: flag
// reading, checked numbers, model directory checks, and a main that turns failures into exit
// statuses.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace corvane::bench {

// A refusal of the command line or of the model: printed with a pointer to --help, exit status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

template <typename T, typename E>
T must(std::expected<T, E> r, const char* what) {
  if (!r) throw std::runtime_error(fmt::format("{}: {}", what, r.error().to_string()));
  return std::move(*r);
}

// The value of a count flag, 1 to 2^24.
std::size_t positive(const std::string& flag, const std::string& text);
// The value of --threads, 1 to 1024.
int thread_count(const std::string& flag, const std::string& text);

// The flags of a generation benchmark: the model package, the prompt's length, the tokens
// generated after it, the timed repeats and the runtime's threads.
struct RunFlags {
  std::filesystem::path model;
  std::size_t prompt = 0;
  std::size_t steps = 0;
  std::size_t repeats = 0;
  int threads = 1;
};

// Takes one flag of the command line, reading its value with `value()`; false for a flag it
// does not know.
using FlagReader = std::function<bool(const std::string& flag, const std::function<std::string()>& value)>;

// A FlagReader's part for RunFlags.
bool read_run_flag(RunFlags& flags, const std::string& flag, const std::function<std::string()>& value);

// The benchmark's main: reads the flags, then runs `body`; --help or -h prints `usage` instead.
// A UsageError exits with status 2, any other exception with status 1.
int cli_main(const char* name, const char* usage, int argc, char** argv, const FlagReader& on_flag,
             const std::function<int()>& body);

// Refuses a model directory that is missing or lacks one of `files`; `is_default` adds how the
// build makes the default one.
void require_model_files(const std::filesystem::path& dir, std::initializer_list<const char*> files,
                         bool is_default);

// Prints the engine's timing spans gathered over all runs (when CORVANE_PROFILE turned them on).
void print_profile();

}  // namespace corvane::bench
