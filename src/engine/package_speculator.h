#pragma once

#include <filesystem>
#include <optional>

namespace corvane::engine {

// The package's speculative-decoding set-up as the metadata loader validates it from
// "inference_metadata.*" or the speculator section of "config.json". Placeholder until the
// metadata module provides metadata_loader::load_speculator_spec and its SpeculatorSpec; this
// seam is then forwarded to it.
struct SpeculatorSpec {};

// None when the package has no speculative-decoding configuration. Never fails. For now no
// package yields one.
std::optional<SpeculatorSpec> load_speculator_spec(const std::filesystem::path& model_dir);

}  // namespace corvane::engine
