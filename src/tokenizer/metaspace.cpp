/*
 * Reads the Metaspace prepend scheme from a component's JSON config and accepts the older
 * add_prefix_space flag only when it agrees with that scheme.
 */
#include "tokenizer/metaspace.h"

#include <fmt/format.h>

#include "tokenizer/json_fields.h"

namespace corvane::tokenizer {

namespace jf = json_fields;
using nlohmann::json;

std::expected<PrependScheme, std::string> parse_prepend_scheme(const json& config) {
  // An absent or null "prepend_scheme" leaves this default in place.
  PrependScheme scheme = PrependScheme::Always;
  const json* declared = jf::find(config, "prepend_scheme");
  if (declared != nullptr) {
    if (!declared->is_string()) {
      return std::unexpected(std::string("\"prepend_scheme\" must be a string"));
    }
    // Names are matched exactly and with case, so "Always" is rejected.
    const auto& name = declared->get_ref<const std::string&>();
    if (name == "always") {
      scheme = PrependScheme::Always;
    } else if (name == "first") {
      scheme = PrependScheme::First;
    } else if (name == "never") {
      scheme = PrependScheme::Never;
    } else {
      return std::unexpected(
          fmt::format("unknown prepend_scheme \"{}\" (expected always, first or never)", name));
    }
  }
  // Older files say add_prefix_space instead; false only goes with the scheme "never".
  if (jf::find(config, "add_prefix_space") != nullptr) {
    auto add_prefix_space = jf::get_bool(config, "add_prefix_space");
    if (!add_prefix_space) return std::unexpected(add_prefix_space.error());
    // A true flag fits any scheme. A false flag fails whenever the scheme is not "never",
    // including when prepend_scheme is left at its default Always.
    if (!*add_prefix_space && scheme != PrependScheme::Never) {
      return std::unexpected(
          std::string("add_prefix_space false does not match the prepend_scheme"));
    }
  }
  return scheme;
}

}  // namespace corvane::tokenizer
