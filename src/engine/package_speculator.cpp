/*
 * Returns no speculative-decoding configuration for any model directory.
 */
#include "engine/package_speculator.h"

namespace corvane::engine {

std::optional<SpeculatorSpec> load_speculator_spec(const std::filesystem::path& /*model_dir*/) {
  return std::nullopt;
}

}  // namespace corvane::engine
