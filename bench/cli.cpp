/*
 * Parses and checks the benchmarks' command line. Count flags go through positive, which
 * thread_count narrows further, and read_run_flag maps the shared flags onto RunFlags. cli_main
 * walks argv, hands each flag to the caller's reader with a value getter, runs the body, and turns
 * exceptions into exit statuses 2 or 1.
 */
#include "cli.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>

#include "ort/timing.h"

namespace corvane::bench {

std::size_t positive(const std::string& flag, const std::string& text) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars on an unsigned type takes no sign, and the end check refuses trailing text: "12x"
  // stops at 'x' and fails. The upper limit 1u << 24 is 16,777,216.
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > (1u << 24)) {
    throw UsageError(fmt::format("{} needs an integer from 1 to {}, got '{}'", flag, 1u << 24, text));
  }
  return value;
}

int thread_count(const std::string& flag, const std::string& text) {
  const std::size_t threads = positive(flag, text);
  // A value such as 5000 passes positive, then fails here with a message naming 1024.
  if (threads > 1024) throw UsageError(fmt::format("{} needs an integer from 1 to 1024, got '{}'", flag, text));
  return static_cast<int>(threads);
}

bool read_run_flag(RunFlags& flags, const std::string& flag, const std::function<std::string()>& value) {
  // Each value() is called only in a matched branch, so an unknown flag never consumes the
  // argument after it.
  if (flag == "--model") {
    flags.model = value();
  } else if (flag == "--prompt") {
    flags.prompt = positive(flag, value());
  } else if (flag == "--steps") {
    flags.steps = positive(flag, value());
  } else if (flag == "--repeats") {
    flags.repeats = positive(flag, value());
  } else if (flag == "--threads") {
    flags.threads = thread_count(flag, value());
  } else {
    return false;
  }
  return true;
}

int cli_main(const char* name, const char* usage, int argc, char** argv, const FlagReader& on_flag,
             const std::function<int()>& body) {
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--help" || arg == "-h") {
        std::fputs(usage, stdout);
        return 0;
      }
      // Calling value advances i past the consumed argument, so the loop skips it. At the end of
      // argv it throws a UsageError instead.
      const std::function<std::string()> value = [&]() -> std::string {
        if (i + 1 >= argc) throw UsageError(arg + " needs a value");
        return argv[++i];
      };
      if (!on_flag(arg, value)) throw UsageError("unknown argument " + arg);
    }
    return body();
  } catch (const UsageError& e) {
    std::fprintf(stderr, "%s: %s\n(%s --help shows the usage)\n", name, e.what(), name);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    return 1;
  }
}

void require_model_files(const std::filesystem::path& dir, std::initializer_list<const char*> files,
                         bool is_default) {
  // The build hint appears only when the caller is using the default directory.
  const char* hint = is_default ? "; generate it first with `ninja -C build corvane_fixtures_large`" : "";
  if (!std::filesystem::is_directory(dir)) throw UsageError(fmt::format("{} is not a directory{}", dir.string(), hint));
  for (const char* file : files) {
    if (!std::filesystem::is_regular_file(dir / file)) {
      throw UsageError(fmt::format("{} has no {}{}", dir.string(), file, hint));
    }
  }
}

void print_profile() {
  const auto stats = ort::phase_stats_snapshot();
  if (stats.empty()) return;
  std::printf("\nengine timing spans (CORVANE_PROFILE, all runs):\n");
  for (const auto& [name, stat] : stats) {
    const double ms = static_cast<double>(stat.total_nanos) / 1e6;
    // A count of 0 is raised to 1 so the division stays finite. For example, 2,500,000 ns over 10
    // calls prints 2.5 ms and 250.0 us/call.
    const double calls = static_cast<double>(std::max<std::uint64_t>(stat.count, 1));
    std::printf("  %-32s %10.1f ms %8llu calls %9.1f us/call\n", name.c_str(), ms,
                static_cast<unsigned long long>(stat.count), ms * 1e3 / calls);
  }
}

}  // namespace corvane::bench
