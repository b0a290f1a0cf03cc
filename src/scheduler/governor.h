#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

// The resource governor: turns the memory limits of VRAM, host RAM and an optional disk spill
// tier into byte ceilings, derives how many KV pages fit under the VRAM ceiling, and owns the
// host ledger that admitted requests reserve KV bytes from.
namespace corvane::scheduler {

// The governor's error (the "Resource Governor" of the messages).
class GovernorError {
 public:
  enum class Kind : std::uint8_t {
    LoweredLimitUnsatisfiable,  // a: requested, b: required, text: reason
    InvalidFraction,            // text: tier label, detail: fraction
    DiskSpillWithoutProvider,
    BudgetOverflow,             // text: what, detail: why
    InvalidHostPageRequest,     // text: detail
    HostQuotaDenied,            // a: requested, b: budget
    PressureMailboxFull,        // a: slot count
    PressureTicketTimedOut,     // a: ticket
    PressureTicketInvalidated,  // a: ticket, b: admitted generation, c: current generation
    HostLedgerArithmetic,       // text: operation, detail: detail
  };

  static GovernorError lowered_limit_unsatisfiable(std::uint64_t requested, std::uint64_t required,
                                                   std::string reason);
  static GovernorError invalid_fraction(std::string_view tier, float fraction);
  static GovernorError disk_spill_without_provider();
  static GovernorError budget_overflow(std::string what, std::string why);
  static GovernorError invalid_host_page_request(std::string detail);
  static GovernorError host_quota_denied(std::uint64_t requested, std::uint64_t budget);
  static GovernorError pressure_mailbox_full(std::uint64_t slots);
  static GovernorError pressure_ticket_timed_out(std::uint64_t ticket);
  static GovernorError pressure_ticket_invalidated(std::uint64_t ticket, std::uint64_t admitted,
                                                   std::uint64_t current);
  static GovernorError host_ledger_arithmetic(std::string operation, std::string detail);

  Kind kind() const { return kind_; }
  std::uint64_t requested() const { return a_; }
  std::uint64_t required() const { return b_; }
  const std::string& text() const { return text_; }
  const std::string& detail() const { return detail_; }
  std::string to_string() const;

  bool operator==(const GovernorError&) const = default;

 private:
  explicit GovernorError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::uint64_t a_ = 0;
  std::uint64_t b_ = 0;
  std::uint64_t c_ = 0;
  std::string text_;
  std::string detail_;
};

// One memory tier's capacity.
class CapacityProvider {
 public:
  virtual ~CapacityProvider() = default;
  virtual std::uint64_t total_bytes() const = 0;
  virtual std::uint64_t available_bytes() const = 0;
};

using CapacityProviderHandle = std::shared_ptr<const CapacityProvider>;

// A provider whose figures never change.
class FixedCapacity final : public CapacityProvider {
 public:
  FixedCapacity(std::uint64_t total, std::uint64_t available)
      : total_(total), available_(available) {}
  std::uint64_t total_bytes() const override { return total_; }
  std::uint64_t available_bytes() const override { return available_; }

 private:
  std::uint64_t total_;
  std::uint64_t available_;
};

// This machine's memory: the smaller of the physical memory and the memory limit of the
// process's control group, and what of it is available now (MemAvailable, bounded the same way).
class SystemMemory final : public CapacityProvider {
 public:
  std::uint64_t total_bytes() const override;
  std::uint64_t available_bytes() const override;
};

struct ResourceLimit {
  enum class Kind : std::uint8_t { Bytes, Fraction, Auto };
  Kind kind = Kind::Auto;
  std::uint64_t bytes = 0;  // for Bytes
  float fraction = 0.0f;    // for Fraction: valid when finite and within [0, 1]

  static ResourceLimit absolute(std::uint64_t b) { return {Kind::Bytes, b, 0.0f}; }
  static ResourceLimit of_total(float f) { return {Kind::Fraction, 0, f}; }
  static ResourceLimit automatic() { return {Kind::Auto, 0, 0.0f}; }

  // The ceiling against a tier of `total` bytes; `tier` names it in errors and picks the Auto
  // fraction ("vram" 0.9, "host RAM" 0.25, anything else 1.0).
  std::expected<std::uint64_t, GovernorError> resolve(std::string_view tier,
                                                      std::uint64_t total) const;
  bool operator==(const ResourceLimit&) const = default;
};

struct ResourceLimits {
  ResourceLimit vram_limit = ResourceLimit::of_total(0.9f);
  ResourceLimit host_ram_limit = ResourceLimit::of_total(0.25f);
  std::optional<ResourceLimit> disk_spill_limit;
  bool operator==(const ResourceLimits&) const = default;
};

// VRAM held outside the KV cache.
struct FixedReservations {
  std::uint64_t model_weights = 0;
  std::uint64_t activations = 0;
  std::uint64_t runtime_overhead = 0;
};

struct KvPageBudget {
  std::uint64_t kv_budget_bytes = 0;
  std::uint64_t pages = 0;
  std::uint64_t tokens = 0;
  std::uint64_t fixed_bytes = 0;
  bool operator==(const KvPageBudget&) const = default;
};

struct HostLedgerDenial {
  std::uint64_t requested = 0;
  std::uint64_t used = 0;
  std::uint64_t capacity = 0;
  std::uint64_t available = 0;
  std::uint64_t shortfall = 0;
  bool operator==(const HostLedgerDenial&) const = default;
};

// The KV bytes admitted requests hold, shared by the governor and the request scheduler.
class HostLedger {
 public:
  explicit HostLedger(std::uint64_t capacity) : capacity_(capacity) {}

  // Takes `bytes` when they fit in what is left; otherwise nothing changes.
  std::expected<void, HostLedgerDenial> try_reserve(std::uint64_t bytes);
  // Gives bytes back; `used` stops at 0.
  void release(std::uint64_t bytes);

  std::uint64_t used() const;
  std::uint64_t capacity() const;
  std::uint64_t available() const;
  // used and capacity read together.
  std::pair<std::uint64_t, std::uint64_t> used_and_capacity() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t capacity_;
  std::uint64_t used_ = 0;
};

struct ResourceSnapshot {
  std::optional<std::uint64_t> disk_spill_limit_bytes;
  std::uint64_t vram_limit_bytes = 0;
  std::uint64_t host_ram_limit_bytes = 0;
  ResourceLimits limits;
  KvPageBudget budget;
  std::uint64_t host_ledger_used = 0;
  std::uint64_t host_ledger_capacity = 0;
  std::uint64_t host_ledger_available = 0;
  std::uint64_t host_ram_in_use_by_others = 0;
  std::uint64_t host_ram_headroom = 0;
  struct Disk {
    std::uint64_t in_use_by_others = 0;
    std::uint64_t limit_bytes = 0;
    std::uint64_t headroom = 0;
    bool operator==(const Disk&) const = default;
  };
  std::optional<Disk> disk;
};

class ResourceGovernor {
 public:
  // Resolves the tiers (disk spill, VRAM, host RAM, stopping at the first error), derives the
  // page budget against the VRAM ceiling and opens a ledger of the KV budget's bytes.
  // The tier whose ceiling the KV page budget (and with it the ledger) is derived from.
  enum class KvTier : std::uint8_t { Vram, HostRam };

  static std::expected<std::unique_ptr<ResourceGovernor>, GovernorError> create(
      const ResourceLimits& limits, CapacityProviderHandle vram, CapacityProviderHandle host_ram,
      CapacityProviderHandle disk_spill, FixedReservations reservations,
      std::uint64_t page_bytes, std::uint64_t tokens_per_page, KvTier kv_tier = KvTier::Vram);

  // How many whole pages of `page_bytes` fit under the VRAM ceiling once the fixed
  // reservations are taken off.
  static std::expected<KvPageBudget, GovernorError> derive_page_budget(
      std::uint64_t vram_ceiling, const FixedReservations& reservations, std::uint64_t page_bytes,
      std::uint64_t tokens_per_page);

  ResourceSnapshot snapshot() const;
  KvTier kv_tier() const { return kv_tier_; }
  const std::shared_ptr<HostLedger>& host_ledger() const { return ledger_; }
  std::uint64_t page_bytes() const { return page_bytes_; }
  std::uint64_t tokens_per_page() const { return tokens_per_page_; }

 private:
  ResourceGovernor() = default;

  CapacityProviderHandle vram_;
  CapacityProviderHandle host_ram_;
  CapacityProviderHandle disk_spill_;
  std::shared_ptr<HostLedger> ledger_;
  FixedReservations reservations_;
  std::uint64_t page_bytes_ = 0;
  std::uint64_t tokens_per_page_ = 1;
  KvTier kv_tier_ = KvTier::Vram;

  mutable std::mutex mutex_;  // taken before the ledger's
  std::optional<std::uint64_t> disk_limit_bytes_;
  std::uint64_t vram_limit_bytes_ = 0;
  std::uint64_t host_ram_limit_bytes_ = 0;
  ResourceLimits limits_;
  KvPageBudget budget_;
};

// --- Sizing one KV page for the governor ---

struct KvLayerShape {
  std::uint64_t num_kv_heads = 0;
  std::uint64_t head_dim = 0;
};

struct KvPageSize {
  std::uint64_t page_bytes = 0;
  std::uint64_t tokens_per_page = 0;
  bool operator==(const KvPageSize&) const = default;
};

enum class PageBytesError : std::uint8_t {
  ValueCountOverflow,
  ByteSizeOverflow,
  ScaleSizeOverflow,
  TotalByteSizeOverflow,
};

std::string_view to_string(PageBytesError error);

// Bytes of one KV page across all layers, keys and values: f32 values, or one byte per value
// plus one f32 scale per row when quantised. Without a layer list a page counts one byte per
// token; page_bytes is at least 1 and tokens_per_page is max(page_size, 1).
std::expected<KvPageSize, PageBytesError> kv_page_bytes(
    std::optional<std::span<const KvLayerShape>> layers, std::uint64_t page_size, bool quantized);

// The engine's governor: fixed providers of 8 GiB VRAM, 16 GiB host RAM and, only when a disk
// limit is set, 16 GiB disk spill; no fixed reservations.
std::expected<std::unique_ptr<ResourceGovernor>, GovernorError> build_resource_governor(
    const ResourceLimits& limits, std::uint64_t page_bytes, std::uint64_t tokens_per_page);

// The governor of an engine without a GPU, whose KV pages live in host memory: host RAM is
// `host_ram` (the machine's memory in the engine), the KV budget derives from the host RAM
// ceiling, and there is no VRAM; a disk tier, when a limit is set, has the fixed 16 GiB.
std::expected<std::unique_ptr<ResourceGovernor>, GovernorError> build_host_resource_governor(
    const ResourceLimits& limits, CapacityProviderHandle host_ram, std::uint64_t page_bytes,
    std::uint64_t tokens_per_page);

}  // namespace corvane::scheduler
