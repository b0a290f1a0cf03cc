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
  const std::string command =
      "node \"" + (source_dir() / "tests/tokenizer/reference_stages.js").string() + "\" \"" +
      reference_binding_dir().string() + "\" \"" + requests_path.string() + "\"";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[1 << 16];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    if (const int status = ::pclose(pipe); status != 0)
      error = "reference run failed (status " + std::to_string(status) + "): " + command;
  } else {
    error = "cannot run node";
  }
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
