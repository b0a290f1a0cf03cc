#pragma once

// The schema's value types with rules of their own: free-text enumerations with aliases, the
// fixed enumerations of wire names, the two untagged values and the presence key.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "metadata/json_value.h"

namespace corvane::metadata {

// ---- Free-text enumerations: an unrecognised name is kept in `Other`, never refused.

struct ProposalType {
  enum class Kind : std::uint8_t { Eagle3, PEagle, Mtp, DFlash, SharedKv, Other };
  Kind kind = Kind::Other;
  std::string other;  // the text as written, for Kind::Other only

  // Matched after ASCII lower-casing; `Other` keeps the text as written.
  static ProposalType from_name(std::string text);
  bool operator==(const ProposalType&) const = default;
};

struct RunOn {
  enum class Kind : std::uint8_t { PromptOnly, EveryStep, FinalOnly, OnDemand, Other };
  Kind kind = Kind::Other;
  std::string other;

  static RunOn from_name(std::string text);  // exact, case-sensitive
  bool operator==(const RunOn&) const = default;
};

struct PipelineStrategyKind {
  enum class Kind : std::uint8_t {
    Autoregressive,
    Iterative,
    SinglePass,
    Composite,
    NestedAutoregressive,
    Other
  };
  Kind kind = Kind::Other;
  std::string other;

  static PipelineStrategyKind from_name(std::string text);  // exact, case-sensitive
  bool operator==(const PipelineStrategyKind&) const = default;
};

// ---- Fixed enumerations: exactly one of their wire names, case-sensitive, no aliases.

enum class MtpHiddenLayout : std::uint8_t { Bsh, Bshc };
enum class MtpKvMode : std::uint8_t { ProposalLocal, AcceptedPrefix };
enum class KvOwnership : std::uint8_t { Owned, Shared };
enum class SequenceLengthScalarBroadcast : std::uint8_t { UnitBatch };
enum class MtpWeightSource : std::uint8_t { TargetInitializer };
enum class AbsentInputKind : std::uint8_t { Zeros };
enum class SequenceInputKind : std::uint8_t { TokenIds, InputsEmbeds };

// Wire names in variant order (index = enumerator value).
template <class E>
struct UnitEnumNames;

#define CORVANE_METADATA_UNIT_ENUM(E, N, ...)                           \
  template <>                                                           \
  struct UnitEnumNames<E> {                                             \
    static constexpr std::array<std::string_view, N> wire{__VA_ARGS__}; \
  };
CORVANE_METADATA_UNIT_ENUM(MtpHiddenLayout, 2, "BSH", "BSHC")
CORVANE_METADATA_UNIT_ENUM(MtpKvMode, 2, "proposal_local", "accepted_prefix")
CORVANE_METADATA_UNIT_ENUM(KvOwnership, 2, "owned", "shared")
CORVANE_METADATA_UNIT_ENUM(SequenceLengthScalarBroadcast, 1, "unit_batch")
CORVANE_METADATA_UNIT_ENUM(MtpWeightSource, 1, "target_initializer")
CORVANE_METADATA_UNIT_ENUM(AbsentInputKind, 1, "zeros")
CORVANE_METADATA_UNIT_ENUM(SequenceInputKind, 2, "token_ids", "inputs_embeds")
#undef CORVANE_METADATA_UNIT_ENUM

template <class E>
concept UnitEnum = requires { UnitEnumNames<E>::wire; };

// "unknown variant `x`, expected `a` or `b`" (one name alone; more as "one of `a`, `b`, `c`").
std::string unknown_variant_message(std::string_view found,
                                    std::span<const std::string_view> names);

template <UnitEnum E>
std::optional<E> unit_enum_from_wire(std::string_view name) {
  const auto& wire = UnitEnumNames<E>::wire;
  for (std::size_t i = 0; i < wire.size(); ++i) {
    if (wire[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

// ---- Untagged values.

// One tensor dimension: a fixed non-negative length or a non-empty symbol.
struct Representation {
  enum class Kind : std::uint8_t { Fixed, Symbol };
  Kind kind = Kind::Fixed;
  std::int64_t fixed = 0;  // Kind::Fixed only
  std::string symbol;      // Kind::Symbol only

  static Representation of_fixed(std::int64_t length) { return {Kind::Fixed, length, {}}; }
  static Representation of_symbol(std::string name) { return {Kind::Symbol, 0, std::move(name)}; }
  bool operator==(const Representation&) const = default;
};

// An image size: one number, or a width and a height.
struct ImageSizeSpec {
  struct Scalar {
    std::uint32_t value = 0;
    bool operator==(const Scalar&) const = default;
  };
  struct Dimensions {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Dimensions&) const = default;
  };
  std::variant<Scalar, Dimensions> value;
  bool operator==(const ImageSizeSpec&) const = default;
};

// A presence key: a name that must not be empty.
struct PresenceKey {
  std::string value;
  bool operator==(const PresenceKey&) const = default;
};

inline constexpr std::string_view kEmptyPresenceKey = "presence keys must not be empty";

// Decisions on an already buffered value, shared by the readers that buffer JSON. Each returns
// the value or the message of the refusal.
std::expected<Representation, std::string> representation_from_json(const JsonValue& value);
// `duplicate_dimension_key`: the buffered object named "width" or "height" twice (a JSON object
// value keeps one member per key, so the reader that buffered it says so).
std::expected<ImageSizeSpec, std::string> image_size_from_json(const JsonValue& value,
                                                               bool duplicate_dimension_key);

// ---- Descriptions of found values in messages ("integer `3`", "string \"x\"", ...).

// The shortest round-trip decimal digits of a finite, non-zero value: its sign, the digits
// without a point, and the decimal exponent of the first digit (1.25e3: "125", 3).
struct DecimalDigits {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};
DecimalDigits shortest_digits(double value);
// The digits laid out without an exponent, ".0" added when there is no fraction ("1250.0",
// "0.00125"); the sign is not written.
std::string positional_text(const DecimalDigits& d);

// The shortest decimal text that reads back as `value`, always with a point or an exponent:
// plain for magnitudes from 1e-5 up to 1e16 ("2.0", "0.00012"), else with an exponent whose sign
// is always written ("1e+16", "2.5e-6"); "-0.0" for negative zero.
std::string format_float(double value);
// "floating point `X`".
std::string describe_float(double value);
// "string \"...\"" with quotes, backslashes and control characters escaped.
std::string describe_string(std::string_view text);

}  // namespace corvane::metadata
