#pragma once

// Test data shared by the tokenizer suites: the corpus of hard cases, the license texts, the
// real tokenizer.json files, and the reference tokenizer run through node.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/child_process.h"

namespace corvane::tokenizer::testing {

using test_support::ChildRun;
using test_support::run_child;

// Why a run of the reference failed, with the start of what it printed.
inline std::string reference_failure(const ChildRun& run) {
  return "reference run failed (" + run.status.to_string() + "): " + run.err.substr(0, 2000) +
         (run.out.empty() ? "" : "\n[standard output]\n" + run.out.substr(0, 2000));
}

inline std::filesystem::path deps_dir() { return CORVANE_DEPS_DIR; }
inline std::filesystem::path source_dir() { return CORVANE_SOURCE_DIR; }

inline std::filesystem::path reference_binding_dir() {
  return deps_dir() / "reference-tokenizer/node_modules/@anush008/tokenizers";
}

inline const std::vector<std::string>& real_tokenizer_names() {
  static const std::vector<std::string> names = {"qwen3", "llama3", "gemma3", "gpt4o", "llama2"};
  return names;
}

inline std::filesystem::path real_tokenizer_path(const std::string& name) {
  return deps_dir() / "tokenizers" / name / "tokenizer.json";
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct CorpusText {
  std::string name;  // where it comes from, for messages
  std::string text;
};

// The hard cases (one JSON string per line) followed by the license texts.
inline std::vector<CorpusText> load_corpus() {
  std::vector<CorpusText> out;
  std::ifstream in(source_dir() / "tests/tokenizer/corpus/hard_cases.jsonl");
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.empty()) continue;
    out.push_back({"hard_cases.jsonl:" + std::to_string(n), nlohmann::json::parse(line)});
  }
  const std::filesystem::path licenses = "/usr/share/common-licenses";
  std::vector<std::filesystem::path> files;
  if (std::filesystem::is_directory(licenses)) {
    for (const auto& entry : std::filesystem::directory_iterator(licenses))
      if (entry.is_regular_file() && !entry.is_symlink()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) out.push_back({f.string(), read_file(f)});
  return out;
}

// What the reference gives for one text.
struct ReferenceResult {
  std::optional<std::string> error;      // set when the reference cannot encode the text
  std::vector<std::uint32_t> ids;        // with special tokens
  std::vector<std::uint32_t> plain_ids;  // without
  std::string decoded;                   // decode of `ids`, special tokens kept
  std::string decoded_skip;              // decode of `ids`, special tokens skipped
};

// Runs the reference over `texts`; an empty result with `error` set when it could not run.
inline std::vector<ReferenceResult> run_reference(const std::filesystem::path& tokenizer_json,
                                                  const std::vector<CorpusText>& texts,
                                                  std::string& error) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("corvane-tokenizer-parity-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto texts_path = dir / "texts.json";
  {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& t : texts) list.push_back(t.text);
    std::ofstream(texts_path) << list.dump();
  }
  const ChildRun run = run_child({"node", (source_dir() / "tests/tokenizer/reference_tokenize.js").string(),
                                  reference_binding_dir().string(), tokenizer_json.string(), texts_path.string()});
  const std::string output = run.out;
  if (run.status != test_support::ChildStatus::exited(0)) error = reference_failure(run);
  std::filesystem::remove_all(dir);
  std::vector<ReferenceResult> results;
  if (!error.empty()) return results;
  const auto doc = nlohmann::json::parse(output, nullptr, false);
  if (!doc.is_array() || doc.size() != texts.size()) {
    error = "reference output is not one entry per text";
    return results;
  }
  for (const auto& r : doc) {
    if (r.contains("error")) {
      results.push_back({r.at("error").get<std::string>(), {}, {}, {}, {}});
      continue;
    }
    results.push_back({std::nullopt, r.at("ids").get<std::vector<std::uint32_t>>(),
                       r.at("plain_ids").get<std::vector<std::uint32_t>>(),
                       r.at("decoded").get<std::string>(),
                       r.at("decoded_skip").get<std::string>()});
  }
  return results;
}

// Small tokenizer.json files that the reference builds and saves (the script writes them into
// the folder it is given), made once per test process and removed at its end.
inline const std::vector<std::filesystem::path>& reference_built_tokenizers() {
  struct Built {
    std::filesystem::path dir;
    std::vector<std::filesystem::path> files;
    Built() {
      const auto script = source_dir() / "tests/tokenizer/make_reference_tokenizers.js";
      if (!std::filesystem::exists(script)) return;
      dir = std::filesystem::temp_directory_path() /
            ("corvane-reference-tokenizers-" + std::to_string(::getpid()));
      std::filesystem::create_directories(dir);
      const ChildRun run = run_child({"node", script.string(), reference_binding_dir().string(), dir.string()});
      if (run.status != test_support::ChildStatus::exited(0)) {
        ADD_FAILURE() << "building tokenizer files: " << reference_failure(run);
        return;
      }
      for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".json") files.push_back(entry.path());
      std::sort(files.begin(), files.end());
    }
    ~Built() {
      std::error_code ignored;
      if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }
  };
  static const Built built;
  return built.files;
}

}  // namespace corvane::tokenizer::testing
