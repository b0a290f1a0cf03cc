#pragma once

// Single stages of the reference tokenizer library, run through node for the stage tests
// (reference_stages.js describes the requests).

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tokenizer/corpus_support.h"

namespace corvane::tokenizer::testing {

// One answer per request, or a null document with `error` set when node could not run.
inline nlohmann::json run_reference_stages(const nlohmann::json& requests, std::string& error) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("corvane-tokenizer-stages-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto requests_path = dir / "requests.json";
  std::ofstream(requests_path) << requests.dump(-1, ' ', false,
                                                nlohmann::json::error_handler_t::strict);
  const ChildRun run = run_child({"node", (source_dir() / "tests/tokenizer/reference_stages.js").string(),
                                  reference_binding_dir().string(), requests_path.string()});
  const std::string& output = run.out;
  if (run.status != test_support::ChildStatus::exited(0)) error = reference_failure(run);
  std::filesystem::remove_all(dir);
  if (!error.empty()) return nullptr;
  auto doc = nlohmann::json::parse(output, nullptr, false);
  if (!doc.is_array() || doc.size() != requests.size()) {
    error = "the reference answered " + output.substr(0, 200);
    return nullptr;
  }
  return doc;
}

}  // namespace corvane::tokenizer::testing
