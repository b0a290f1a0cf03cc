// The capped runs that memory bounds are tested in: each call gives its own body's result,
// however many calls a test makes, and the room under a cap does not depend on what earlier
// tests left in the process's heap.

#include "memory_limit.h"

#include "child_process.h"

#include <gtest/gtest.h>
#include <link.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvane::test_support {
namespace {

// Allocates `bytes` in blocks small enough to come from the heap (not mapped one by one), so
// that freed blocks stay in it. 1 when it got them all, 0 when it ran out first.
int allocate_in_blocks(std::size_t bytes, std::vector<std::unique_ptr<char[]>>& held) {
  constexpr std::size_t kBlock = std::size_t{64} << 10;
  held.reserve(held.size() + bytes / kBlock);
  try {
    for (std::size_t total = 0; total < bytes; total += kBlock) {
      held.emplace_back(new char[kBlock]);
      *static_cast<volatile char*>(held.back().get()) = 1;
    }
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return 1;
}

int allocate_in_blocks(std::size_t bytes) {
  std::vector<std::unique_ptr<char[]>> held;
  return allocate_in_blocks(bytes, held);
}

TEST(MemoryLimit, EachCappedCallGivesItsOwnResult) {
  if (!kMemoryLimitWorks) GTEST_SKIP() << "address-space limits do not work under AddressSanitizer";
  struct Case {
    const char* what;
    std::function<int()> body;
    int expected;
  };
  const Case cases[] = {
      {"a result", [] { return 7; }, 7},
      {"an exception", []() -> int { throw std::runtime_error("thrown"); }, kExceptionEscaped},
      {"a signal", []() -> int { return ::raise(SIGUSR1) == 0 ? 1 : 2; }, -SIGUSR1},
      {"more than the room", [] { return allocate_in_blocks(std::size_t{1} << 30); }, 0},
      {"a result after them", [] { return 9; }, 9},
  };
  for (const auto& c : cases) EXPECT_EQ(run_with_memory_headroom(std::size_t{64} << 20, c.body), c.expected) << c.what;
}

// A forked body that waits for ever uses no CPU time: its deadline ends it.
TEST(ResourceLimit, ABodyThatOutlivesItsDeadlineIsEnded) {
  const auto waits = [] {
    ::pause();
    return 0;
  };
  EXPECT_EQ(run_with_resource_limit(RLIMIT_CPU, 10, std::chrono::seconds(1), waits), kTimedOut);
}

// The two tests of this suite run in this order in a process of their own (below): the first
// leaves much freed memory behind, in the main heap and in the arenas of threads that have
// ended, as a test process's earlier tests do; the second still finds only its cap's room.
std::vector<std::unique_ptr<char[]>> g_kept;

TEST(DISABLED_AfterAHeapLeftBehind, TheFirstTestFreesMuch) {
  std::vector<std::unique_ptr<char[]>> freed;
  ASSERT_EQ(allocate_in_blocks(std::size_t{256} << 20, freed), 1);
  // A block above them keeps the heap from shrinking once they are freed.
  ASSERT_EQ(allocate_in_blocks(std::size_t{64} << 10, g_kept), 1);
  freed.clear();
  std::vector<std::thread> threads;
  std::vector<int> got(4, 0);
  for (int& g : got) threads.emplace_back([&g] { g = allocate_in_blocks(std::size_t{32} << 20); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(got, std::vector<int>(4, 1));
}

TEST(DISABLED_AfterAHeapLeftBehind, TheNextFindsOnlyItsCapsRoom) {
  EXPECT_EQ(run_with_memory_headroom(std::size_t{32} << 20, [] { return allocate_in_blocks(std::size_t{256} << 20); }), 0)
      << "256 MB were allocated under a cap 32 MB beyond what the child maps";
}

// Runs the tests of this binary that `filter` selects in a process of their own, started by
// `launcher` (a program that runs the binary it is given, or nothing) from the binary's folder.
// The run follows none of the gtest settings given to this one (colour among them), so its
// output reads the same wherever this test runs.
ChildRun run_alone(const std::string& launcher, const std::string& filter) {
  const std::string binary = test_binary();
  const std::size_t slash = binary.rfind('/');
  std::vector<std::string> argv;
  if (!launcher.empty()) argv.push_back(launcher);
  argv.insert(argv.end(), {"./" + binary.substr(slash + 1), "--gtest_filter=" + filter, "--gtest_also_run_disabled_tests",
                           "--gtest_color=no", "--gtest_brief=0"});
  const auto environment = environment_without({"GTEST_"});
  ChildOptions options;
  options.working_dir = binary.substr(0, slash);
  options.merge_error = true;
  options.environment = &environment;
  return run_child(argv, options);
}

TEST(MemoryLimit, ACapLeavesTheSameRoomAfterTestsThatFreedMuch) {
  if (!kMemoryLimitWorks) GTEST_SKIP() << "address-space limits do not work under AddressSanitizer";
  const ChildRun run = run_alone("", "DISABLED_AfterAHeapLeftBehind.*");
  EXPECT_EQ(run.status, ChildStatus::exited(0)) << run.out;
  // gtest exits with 0 when the filter matches nothing too.
  EXPECT_NE(run.out.find("[  PASSED  ] 2 tests."), std::string::npos) << run.out;
}

// The dynamic loader this binary was linked to run under.
std::string program_interpreter() {
  std::string found;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type == PT_INTERP) {
            *static_cast<std::string*>(out) = reinterpret_cast<const char*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
          }
        }
        return 1;  // the program comes first
      },
      &found);
  return found;
}

// The capped run starts this binary, not the program that started it (the loader here; valgrind
// does the same).
TEST(MemoryLimit, CappedCallsWorkWhenTheBinaryIsStartedThroughTheLoader) {
  if (!kMemoryLimitWorks) GTEST_SKIP() << "address-space limits do not work under AddressSanitizer";
  const std::string loader = program_interpreter();
  ASSERT_FALSE(loader.empty());
  const ChildRun run = run_alone(loader, "MemoryLimit.EachCappedCallGivesItsOwnResult");
  EXPECT_EQ(run.status, ChildStatus::exited(0)) << run.out;
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test."), std::string::npos) << run.out;
}

// The two tests above read what their own runs print: they pass with colour asked for in the
// environment, and in a folder whose name a shell would need quoted. The copies are made in the
// temporary folder: the binary's own may be read-only.
TEST(MemoryLimit, RunsAloneReadTheSameWhateverTheColourSettingAndTheBinarysFolder) {
  if (!kMemoryLimitWorks) GTEST_SKIP() << "address-space limits do not work under AddressSanitizer";
  namespace fs = std::filesystem;
  const fs::path binary = test_binary();
  struct Folder {
    std::string path;
    ~Folder() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } made{(fs::temp_directory_path() / "memory-limit-copies-XXXXXX").string()};
  ASSERT_NE(::mkdtemp(made.path.data()), nullptr) << made.path << ": " << std::strerror(errno);
  struct statvfs mount {};
  if (::statvfs(made.path.c_str(), &mount) == 0 && (mount.f_flag & ST_NOEXEC) != 0)
    GTEST_SKIP() << "the temporary folder is mounted noexec: copies of the binary cannot run from it";
  struct Case {
    const char* folder;
    bool colour;
  };
  for (const Case c : {Case{"plain", true}, Case{"it's a \"folder\" $HOME", false}}) {
    const fs::path copy = fs::path(made.path) / c.folder / binary.filename();
    fs::create_directories(copy.parent_path());
    fs::copy_file(binary, copy);
    auto environment = environment_without({"GTEST_"});
    if (c.colour) environment.emplace_back("GTEST_COLOR=yes");
    ChildOptions options;
    options.working_dir = copy.parent_path().string();
    options.merge_error = true;
    options.environment = &environment;
    const ChildRun run = run_child({copy.string(),
                                    "--gtest_filter=MemoryLimit.ACapLeavesTheSameRoomAfterTestsThatFreedMuch:"
                                    "MemoryLimit.CappedCallsWorkWhenTheBinaryIsStartedThroughTheLoader",
                                    "--gtest_color=no"},
                                   options);
    EXPECT_EQ(run.status, ChildStatus::exited(0)) << c.folder << (c.colour ? ", GTEST_COLOR=yes\n" : "\n") << run.out;
    EXPECT_NE(run.out.find("[  PASSED  ] 2 tests."), std::string::npos) << c.folder << "\n" << run.out;
  }
}

}  // namespace
}  // namespace corvane::test_support
