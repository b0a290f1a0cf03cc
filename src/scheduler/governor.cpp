/*
 * Resolves memory limits for VRAM, host RAM and an optional disk spill tier against their capacity
 * providers into byte ceilings, then splits the chosen KV tier's ceiling, less the fixed
 * reservations, into whole KV pages. ResourceGovernor::create runs these steps once, stops at the
 * first GovernorError, and opens a HostLedger holding the KV budget for admitted requests to
 * reserve from. snapshot later rereads the providers and the ledger without changing either.
 * kv_page_bytes sizes the page that create is given, and SystemMemory reads host capacity from
 * /proc/meminfo and the cgroup memory.max on every call.
 */
#include "scheduler/governor.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <string>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include "common/checked.h"

namespace corvane::scheduler {
namespace {

using common::checked_add;
using common::checked_mul;

// 2^30 bytes; the engine builders size their fixed providers in multiples of it.
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// Clamps at 0 instead of wrapping when b ≥ a, so headroom and availability figures stay 0 when use
// reaches or passes a ceiling.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Shortest decimal form that reads back as the same f32.
std::string fraction_text(float f) {
  // fmt would spell a NaN in lowercase; the message names it "NaN".
  if (std::isnan(f)) return "NaN";
  return fmt::format("{}", f);
}

// total × f in double precision, rounded half away from zero, saturated to the u64 range.
std::uint64_t scaled(std::uint64_t total, float f) {
  // The float is widened exactly, so 0.9f acts as 0.89999997615814208984375: the Auto VRAM ceiling
  // of an 8 GiB provider is 8589934592 × that = 7730940928 B, not 7730941133.
  const double product = std::round(static_cast<double>(total) * static_cast<double>(f));
  // Written as a negated comparison so a NaN product, as well as zero or a negative one, yields 0.
  if (!(product > 0.0)) return 0;
  // 2^64 is the first double past the u64 range; anything at or above it saturates instead of
  // reaching an out-of-range conversion.
  if (product >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(product);
}

}  // namespace

// --- GovernorError ---

GovernorError GovernorError::lowered_limit_unsatisfiable(std::uint64_t requested,
                                                         std::uint64_t required,
                                                         std::string reason) {
  GovernorError e(Kind::LoweredLimitUnsatisfiable);
  e.a_ = requested;
  e.b_ = required;
  e.text_ = std::move(reason);
  return e;
}

GovernorError GovernorError::invalid_fraction(std::string_view tier, float fraction) {
  GovernorError e(Kind::InvalidFraction);
  e.text_ = std::string(tier);
  // The fraction is kept as text, so two such errors compare equal, and print, by that shortest
  // decimal form.
  e.detail_ = fraction_text(fraction);
  return e;
}

GovernorError GovernorError::disk_spill_without_provider() {
  return GovernorError(Kind::DiskSpillWithoutProvider);
}

GovernorError GovernorError::budget_overflow(std::string what, std::string why) {
  GovernorError e(Kind::BudgetOverflow);
  e.text_ = std::move(what);
  e.detail_ = std::move(why);
  return e;
}

GovernorError GovernorError::invalid_host_page_request(std::string detail) {
  GovernorError e(Kind::InvalidHostPageRequest);
  e.text_ = std::move(detail);
  return e;
}

GovernorError GovernorError::host_quota_denied(std::uint64_t requested, std::uint64_t budget) {
  GovernorError e(Kind::HostQuotaDenied);
  e.a_ = requested;
  e.b_ = budget;
  return e;
}

GovernorError GovernorError::pressure_mailbox_full(std::uint64_t slots) {
  GovernorError e(Kind::PressureMailboxFull);
  e.a_ = slots;
  return e;
}

GovernorError GovernorError::pressure_ticket_timed_out(std::uint64_t ticket) {
  GovernorError e(Kind::PressureTicketTimedOut);
  e.a_ = ticket;
  return e;
}

GovernorError GovernorError::pressure_ticket_invalidated(std::uint64_t ticket,
                                                         std::uint64_t admitted,
                                                         std::uint64_t current) {
  GovernorError e(Kind::PressureTicketInvalidated);
  e.a_ = ticket;
  e.b_ = admitted;
  e.c_ = current;
  return e;
}

GovernorError GovernorError::host_ledger_arithmetic(std::string operation, std::string detail) {
  GovernorError e(Kind::HostLedgerArithmetic);
  e.text_ = std::move(operation);
  e.detail_ = std::move(detail);
  return e;
}

// Each message takes its figures from the fields its kind's factory filled;
// LoweredLimitUnsatisfiable repeats the required bytes as the advised new limit.
std::string GovernorError::to_string() const {
  switch (kind_) {
    case Kind::LoweredLimitUnsatisfiable:
      return fmt::format(
          "cannot satisfy lowered resource limit: requested {} B, but at least {} B is required; "
          "{}; raise the limit to at least {} B or reduce the model's fixed memory/KV page "
          "requirements",
          a_, b_, text_, b_);
    case Kind::InvalidFraction:
      return fmt::format(
          "invalid {} resource fraction {}: expected a finite value in [0, 1]; use "
          "ResourceLimit::Bytes, a valid fraction, or ResourceLimit::Auto",
          text_, detail_);
    case Kind::DiskSpillWithoutProvider:
      return "disk spill was enabled but no disk capacity provider was supplied; provide a "
             "filesystem capacity provider or set disk_spill_limit to None";
    case Kind::BudgetOverflow:
      return fmt::format(
          "cannot derive a valid resource budget because {} overflowed u64; {}; reduce the "
          "configured ceiling, fixed reservations, KV page size, or tokens per page",
          text_, detail_);
    case Kind::InvalidHostPageRequest:
      return fmt::format(
          "host page request is invalid: {}; request a non-zero extent no larger than the "
          "reclaimable host budget",
          text_);
    case Kind::HostQuotaDenied:
      return fmt::format(
          "host quota denied: requested {} B but the machine-wide reclaimable host budget is only "
          "{} B; this request can never be satisfied even after full reclaim",
          a_, b_);
    case Kind::PressureMailboxFull:
      return fmt::format(
          "host pressure mailbox is full: all {} cancellation slots are reserved; retry after an "
          "outstanding ticket resolves",
          a_);
    case Kind::PressureTicketTimedOut:
      return fmt::format("host pressure ticket {} timed out before it could be granted or claimed",
                         a_);
    case Kind::PressureTicketInvalidated:
      return fmt::format(
          "host pressure ticket {} was invalidated by HostGovernor reconfiguration (admitted under "
          "generation {}, current generation {})",
          a_, b_, c_);
    case Kind::HostLedgerArithmetic:
      return fmt::format(
          "host ledger arithmetic error during {}: {}; overflow, negative headroom, duplicate "
          "physical identity, or a snapshot mismatch is a hard conformance failure",
          text_, detail_);
  }
  // Reached only when kind_ holds a value outside the enumerators.
  return "unknown resource governor error";
}

// --- Limits ---

std::expected<std::uint64_t, GovernorError> ResourceLimit::resolve(std::string_view tier,
                                                                   std::uint64_t total) const {
  switch (kind) {
    case Kind::Bytes:
      // Bytes is capped at the tier total: 20 GiB against a 16 GiB tier resolves to 16 GiB.
      return std::min(total, bytes);
    case Kind::Fraction:
      // Rejects NaN, infinities and values outside [0, 1] before scaling; 0 and 1 themselves pass,
      // giving 0 or the whole total.
      if (!std::isfinite(fraction) || fraction < 0.0f || fraction > 1.0f) {
        return std::unexpected(GovernorError::invalid_fraction(tier, fraction));
      }
      return scaled(total, fraction);
    case Kind::Auto: {
      // The label picks the fraction by exact match, so any other spelling gets the whole total;
      // Auto host RAM of 16 GiB is 17179869184 × 0.25 = 4294967296 B.
      const float f = tier == "vram" ? 0.9f : tier == "host RAM" ? 0.25f : 1.0f;
      return scaled(total, f);
    }
  }
  // Only reached for a kind outside the three enumerators; it reports the fraction field as
  // invalid.
  return std::unexpected(GovernorError::invalid_fraction(tier, fraction));
}

// --- HostLedger ---

std::expected<void, HostLedgerDenial> HostLedger::try_reserve(std::uint64_t bytes) {
  // Check and update share one lock, so concurrent reservers cannot both pass against the same
  // free bytes; since bytes never exceeds available, used_ stays within capacity_ and the addition
  // cannot overflow. A request of 0 always succeeds.
  std::lock_guard lock(mutex_);
  const std::uint64_t available = saturating_sub(capacity_, used_);
  if (available < bytes) {
    // shortfall is positive here: capacity 100, used 70, request 50 gives available 30 and
    // shortfall 20.
    return std::unexpected(HostLedgerDenial{bytes, used_, capacity_, available, bytes - available});
  }
  used_ += bytes;
  return {};
}

void HostLedger::release(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  // Giving back more than is held leaves used_ at 0 instead of wrapping.
  used_ = saturating_sub(used_, bytes);
}

std::uint64_t HostLedger::used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

std::uint64_t HostLedger::capacity() const {
  std::lock_guard lock(mutex_);
  return capacity_;
}

// Both values come from one lock, so they belong to one moment; separate used() and capacity()
// calls could straddle a reservation.
std::pair<std::uint64_t, std::uint64_t> HostLedger::used_and_capacity() const {
  std::lock_guard lock(mutex_);
  return {used_, capacity_};
}

std::uint64_t HostLedger::available() const {
  std::lock_guard lock(mutex_);
  return saturating_sub(capacity_, used_);
}

// --- ResourceGovernor ---

std::expected<KvPageBudget, GovernorError> ResourceGovernor::derive_page_budget(
    std::uint64_t vram_ceiling, const FixedReservations& reservations, std::uint64_t page_bytes,
    std::uint64_t tokens_per_page) {
  // The three reservations are summed with checked additions; the second runs only if the first
  // fit.
  auto fixed = checked_add(reservations.model_weights, reservations.activations);
  if (fixed) fixed = checked_add(*fixed, reservations.runtime_overhead);
  if (!fixed) {
    return std::unexpected(GovernorError::budget_overflow(
        "summing model weights, activations, and runtime overhead",
        "the fixed VRAM reservations exceed the representable byte range"));
  }
  // The smallest workable ceiling is the fixed bytes plus one page; its overflow is reported
  // before the zero-page and ceiling tests use it.
  const auto minimum = checked_add(*fixed, page_bytes);
  if (!minimum) {
    return std::unexpected(GovernorError::budget_overflow(
        "adding one KV page to the fixed VRAM reservations",
        "even the one-page minimum exceeds the representable byte range"));
  }
  const std::string fixed_reason =
      fmt::format("fixed model weights, activations, and runtime overhead reserve {} B", *fixed);
  // A zero-byte page would divide by zero below; it is reported against the fixed bytes, with the
  // fixed reason when the ceiling misses even those.
  if (page_bytes == 0) {
    return std::unexpected(GovernorError::lowered_limit_unsatisfiable(
        vram_ceiling, *fixed,
        vram_ceiling < *fixed
            ? fixed_reason
            : "the model reports a zero-byte KV page, so no valid page budget can be derived"));
  }
  // Ceiling 8000, fixed 6000, page 3000 gives minimum 9000, required 9000 and "the remaining 2000
  // B cannot hold one 3000 B KV page"; that subtraction runs only when the ceiling covers the
  // fixed bytes.
  if (vram_ceiling < *minimum) {
    return std::unexpected(GovernorError::lowered_limit_unsatisfiable(
        vram_ceiling, *minimum,
        vram_ceiling < *fixed ? fixed_reason
                              : fmt::format("the remaining {} B cannot hold one {} B KV page",
                                            vram_ceiling - *fixed, page_bytes)));
  }
  KvPageBudget budget;
  budget.fixed_bytes = *fixed;
  // The KV budget keeps the part too small for a page: ceiling 10000, fixed 6000, page 3000 gives
  // 4000 B, 1 page and 1 × tokens_per_page tokens.
  budget.kv_budget_bytes = vram_ceiling - *fixed;
  budget.pages = budget.kv_budget_bytes / page_bytes;
  // A tokens_per_page of 0 gives 0 tokens without error.
  const auto tokens = checked_mul(budget.pages, tokens_per_page);
  if (!tokens) {
    return std::unexpected(GovernorError::budget_overflow(
        "multiplying KV pages by tokens per page",
        fmt::format("{} pages at {} tokens per page exceed the representable token range",
                    budget.pages, tokens_per_page)));
  }
  budget.tokens = *tokens;
  return budget;
}

std::expected<std::unique_ptr<ResourceGovernor>, GovernorError> ResourceGovernor::create(
    const ResourceLimits& limits, CapacityProviderHandle vram, CapacityProviderHandle host_ram,
    CapacityProviderHandle disk_spill, FixedReservations reservations, std::uint64_t page_bytes,
    std::uint64_t tokens_per_page, KvTier kv_tier) {
  std::optional<std::uint64_t> disk_limit;
  if (limits.disk_spill_limit) {
    // A disk limit needs a provider; a provider without a limit is stored but never read, and
    // snapshot omits disk.
    if (!disk_spill) return std::unexpected(GovernorError::disk_spill_without_provider());
    auto resolved = limits.disk_spill_limit->resolve("disk spill", disk_spill->total_bytes());
    if (!resolved) return std::unexpected(resolved.error());
    disk_limit = *resolved;
  }
  // vram and host_ram are dereferenced unconditionally, so both must be non-null even though only
  // one carries the KV budget.
  const auto vram_limit = limits.vram_limit.resolve("vram", vram->total_bytes());
  if (!vram_limit) return std::unexpected(vram_limit.error());
  const auto host_limit = limits.host_ram_limit.resolve("host RAM", host_ram->total_bytes());
  if (!host_limit) return std::unexpected(host_limit.error());
  // Only the KV tier's ceiling feeds the page budget; the other tier is still resolved, so an
  // invalid fraction there fails create too.
  auto budget = derive_page_budget(kv_tier == KvTier::Vram ? *vram_limit : *host_limit, reservations,
                                   page_bytes, tokens_per_page);
  if (!budget) return std::unexpected(budget.error());

  std::unique_ptr<ResourceGovernor> governor(new ResourceGovernor());
  governor->vram_ = std::move(vram);
  governor->host_ram_ = std::move(host_ram);
  governor->disk_spill_ = std::move(disk_spill);
  // The ledger's capacity is the whole KV budget, remainder included, not pages × page_bytes.
  governor->ledger_ = std::make_shared<HostLedger>(budget->kv_budget_bytes);
  governor->reservations_ = reservations;
  governor->page_bytes_ = page_bytes;
  governor->tokens_per_page_ = tokens_per_page;
  governor->kv_tier_ = kv_tier;
  governor->disk_limit_bytes_ = disk_limit;
  governor->vram_limit_bytes_ = *vram_limit;
  governor->host_ram_limit_bytes_ = *host_limit;
  governor->limits_ = limits;
  governor->budget_ = *budget;
  return governor;
}

ResourceSnapshot ResourceGovernor::snapshot() const {
  // The governor's lock is taken before the ledger's, the order the mutex field requires; the
  // ledger pair comes from one call so used and capacity match.
  std::lock_guard lock(mutex_);
  ResourceSnapshot s;
  std::tie(s.host_ledger_used, s.host_ledger_capacity) = ledger_->used_and_capacity();
  s.disk_spill_limit_bytes = disk_limit_bytes_;
  s.vram_limit_bytes = vram_limit_bytes_;
  s.host_ram_limit_bytes = host_ram_limit_bytes_;
  s.limits = limits_;
  s.budget = budget_;
  // Providers are queried on each snapshot; the min guards the subtraction when available exceeds
  // total. Total 16 GiB with 10 GiB available gives 6 GiB in use by others, and against a 4 GiB
  // limit a headroom of 0.
  const std::uint64_t host_total = host_ram_->total_bytes();
  s.host_ram_in_use_by_others =
      host_total - std::min(host_total, host_ram_->available_bytes());
  s.host_ram_headroom = saturating_sub(host_ram_limit_bytes_, s.host_ram_in_use_by_others);
  // Disk figures appear only when both a provider and a resolved limit exist.
  if (disk_spill_ && disk_limit_bytes_) {
    const std::uint64_t disk_total = disk_spill_->total_bytes();
    ResourceSnapshot::Disk disk;
    disk.in_use_by_others = disk_total - std::min(disk_total, disk_spill_->available_bytes());
    disk.limit_bytes = *disk_limit_bytes_;
    disk.headroom = saturating_sub(*disk_limit_bytes_, disk.in_use_by_others);
    s.disk = disk;
  }
  // Derived from the same ledger pair rather than via available(), so it agrees with the used and
  // capacity fields.
  s.host_ledger_available = saturating_sub(s.host_ledger_capacity, s.host_ledger_used);
  return s;
}

// --- Page sizing and the engine's governor ---

std::string_view to_string(PageBytesError error) {
  switch (error) {
    case PageBytesError::ValueCountOverflow:
      return "KV page value count overflowed Resource Governor accounting";
    case PageBytesError::ByteSizeOverflow:
      return "KV page byte size overflowed Resource Governor accounting";
    case PageBytesError::ScaleSizeOverflow:
      return "KV quantization scale size overflowed Resource Governor accounting";
    case PageBytesError::TotalByteSizeOverflow:
      return "total KV page byte size overflowed Resource Governor accounting";
  }
  // Reached only for a value outside the four enumerators.
  return "KV page size accounting failed";
}

std::expected<KvPageSize, PageBytesError> kv_page_bytes(
    std::optional<std::span<const KvLayerShape>> layers, std::uint64_t page_size, bool quantized) {
  // A page_size of 0 still counts one token per page.
  const std::uint64_t tokens_per_page = std::max<std::uint64_t>(page_size, 1);
  // Without layer shapes a page costs one byte per token: page_size 16 gives 16 bytes.
  if (!layers) return KvPageSize{tokens_per_page, tokens_per_page};
  // An empty layer list yields 1-byte pages.
  if (layers->empty()) return KvPageSize{1, tokens_per_page};
  constexpr std::uint64_t k2Pow62 = std::uint64_t{1} << 62;
  constexpr std::uint64_t k2Pow63 = std::uint64_t{1} << 63;
  std::uint64_t sum = 0;
  for (const KvLayerShape& layer : *layers) {
    // Keeps 2 × num_kv_heads below 2^64 before the checked multiplications.
    if (layer.num_kv_heads >= k2Pow63) return std::unexpected(PageBytesError::ValueCountOverflow);
    // K and V rows of one page, at the page size as passed in.
    const auto rows = checked_mul(2 * layer.num_kv_heads, page_size);
    // A page_size of 0 makes rows and values 0 for every layer, so the sum ends at 0 and is raised
    // to 1 byte below.
    const auto values = rows ? checked_mul(*rows, layer.head_dim) : std::nullopt;
    if (!values) return std::unexpected(PageBytesError::ValueCountOverflow);
    std::uint64_t layer_bytes = 0;
    if (!quantized) {
      // Values up to 2^62 − 1 keep the × 4 for f32 below 2^64.
      if (*values > k2Pow62 - 1) return std::unexpected(PageBytesError::ByteSizeOverflow);
      layer_bytes = *values * 4;
    } else {
      // Rows below 2^62 let rows × 4 be computed unchecked. With 8 KV heads, head_dim 64 and
      // page_size 16: rows 256, values 16384, so a layer costs 16384 + 1024 = 17408 B quantised or
      // 65536 B as f32.
      if (*rows >= k2Pow62) return std::unexpected(PageBytesError::ScaleSizeOverflow);
      const auto bytes = checked_add(*values, *rows * 4);
      if (!bytes) return std::unexpected(PageBytesError::ByteSizeOverflow);
      layer_bytes = *bytes;
    }
    const auto next = checked_add(sum, layer_bytes);
    if (!next) return std::unexpected(PageBytesError::TotalByteSizeOverflow);
    sum = *next;
  }
  // The floor of 1 byte keeps derive_page_budget away from its zero-page error.
  return KvPageSize{std::max<std::uint64_t>(sum, 1), tokens_per_page};
}

std::expected<std::unique_ptr<ResourceGovernor>, GovernorError> build_resource_governor(
    const ResourceLimits& limits, std::uint64_t page_bytes, std::uint64_t tokens_per_page) {
  // Both fixed providers report everything as available, and empty FixedReservations leave the
  // whole VRAM ceiling to the KV budget, derived under the default Vram tier.
  auto vram = std::make_shared<FixedCapacity>(8 * kGiB, 8 * kGiB);
  auto host = std::make_shared<FixedCapacity>(16 * kGiB, 16 * kGiB);
  CapacityProviderHandle disk;
  // Without a disk limit the disk handle stays null, which create accepts.
  if (limits.disk_spill_limit) disk = std::make_shared<FixedCapacity>(16 * kGiB, 16 * kGiB);
  return ResourceGovernor::create(limits, std::move(vram), std::move(host), std::move(disk),
                                  FixedReservations{}, page_bytes, tokens_per_page);
}

std::expected<std::unique_ptr<ResourceGovernor>, GovernorError> build_host_resource_governor(
    const ResourceLimits& limits, CapacityProviderHandle host_ram, std::uint64_t page_bytes,
    std::uint64_t tokens_per_page) {
  // A zero-byte VRAM tier resolves to 0 under any valid limit, but an invalid VRAM fraction still
  // fails create.
  auto vram = std::make_shared<FixedCapacity>(0, 0);
  CapacityProviderHandle disk;
  if (limits.disk_spill_limit) disk = std::make_shared<FixedCapacity>(16 * kGiB, 16 * kGiB);
  return ResourceGovernor::create(limits, std::move(vram), std::move(host_ram), std::move(disk),
                                  FixedReservations{}, page_bytes, tokens_per_page,
                                  ResourceGovernor::KvTier::HostRam);
}

// --- SystemMemory ---

namespace {

// A "Key:   N kB" line of /proc/meminfo, in bytes.
std::optional<std::uint64_t> meminfo_bytes(std::string_view key) {
  // The file is reread on each call, and the first line naming exactly `key`, followed by ':',
  // decides the result.
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    std::uint64_t kib = 0;
    const char* first = line.data() + key.size() + 1;
    const char* last = line.data() + line.size();
    while (first < last && *first == ' ') ++first;
    // A value that does not parse ends the search with nothing rather than trying a later line.
    if (std::from_chars(first, last, kib).ec != std::errc()) return std::nullopt;
    // kB to bytes; an overflowing product gives nothing.
    return checked_mul(kib, std::uint64_t{1024});
  }
  return std::nullopt;
}

// The control group's memory limit ("max" or absent: none).
std::optional<std::uint64_t> cgroup_limit_bytes() {
  std::ifstream in("/sys/fs/cgroup/memory.max");
  std::string text;
  // A missing or empty file means no cgroup limit.
  if (!(in >> text)) return std::nullopt;
  std::uint64_t bytes = 0;
  // "max" does not parse as a number, so an unlimited group also reports nothing.
  if (std::from_chars(text.data(), text.data() + text.size(), bytes).ec != std::errc()) return std::nullopt;
  return bytes;
}

std::uint64_t physical_bytes() {
  // MemTotal wins; otherwise pages × page size from sysconf, and 0 when that fails or overflows.
  if (auto total = meminfo_bytes("MemTotal")) return *total;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return 0;
  return checked_mul(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page)).value_or(0);
}

}  // namespace

std::uint64_t SystemMemory::total_bytes() const {
  const std::uint64_t physical = physical_bytes();
  const auto limit = cgroup_limit_bytes();
  // The cgroup limit lowers the total only when it is smaller than physical memory.
  return limit ? std::min(physical, *limit) : physical;
}

std::uint64_t SystemMemory::available_bytes() const {
  const std::uint64_t total = total_bytes();
  // total_bytes is reread here; when MemAvailable is missing everything counts as available, and
  // the min keeps the result within the total.
  return std::min(total, meminfo_bytes("MemAvailable").value_or(total));
}

}  // namespace corvane::scheduler
