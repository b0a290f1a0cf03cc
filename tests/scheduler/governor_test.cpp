/*
 * Checks the resource governor's arithmetic: resolving each limit kind against a capacity, sizing
 * a KV page from layer shapes, deriving a page budget from a ceiling minus fixed reservations, and
 * the host ledger's reserve and release accounting. Capacities come from FixedCapacity providers,
 * so every figure is deterministic except the SystemMemory test, which compares against sysconf.
 * Failing paths are checked by exact error value or exact message text, including the overflow
 * cases where u64 arithmetic would wrap.
 */
#include "scheduler/governor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace corvane::scheduler {
namespace {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// Fixed providers report constant capacities; the one-argument form marks everything as available,
// so nothing counts as used by others.
CapacityProviderHandle fixed(std::uint64_t total, std::uint64_t available) {
  return std::make_shared<FixedCapacity>(total, available);
}
CapacityProviderHandle fixed(std::uint64_t total) { return fixed(total, total); }

TEST(GovernorTest, ResolvesEachKindOfLimit) {
  struct Case {
    ResourceLimit limit;
    const char* tier;
    std::uint64_t total;
    std::uint64_t ceiling;
  };
  // A fraction is applied in single precision: 8 GiB × 0.9f gives 7,730,940,928, not the
  // 7,730,941,133 of a double 0.9. For a 16 GiB total, automatic resolves to all of it for disk
  // spill but to 4 GiB for host RAM. Fractional results round half away from zero (3 × 0.5 → 2),
  // the product is capped rather than wrapped, and an absolute byte count is clipped to the total.
  const Case cases[] = {
      {ResourceLimit::automatic(), "vram", 8 * kGiB, 7'730'940'928},  // 0.9 in single precision
      {ResourceLimit::of_total(0.9f), "vram", 8 * kGiB, 7'730'940'928},
      {ResourceLimit::automatic(), "host RAM", 16 * kGiB, 4'294'967'296},
      {ResourceLimit::automatic(), "disk spill", 16 * kGiB, 16 * kGiB},
      {ResourceLimit::of_total(0.0f), "vram", 8 * kGiB, 0},
      {ResourceLimit::of_total(1.0f), "vram", 8 * kGiB, 8 * kGiB},
      {ResourceLimit::of_total(0.5f), "vram", 3, 2},  // 1.5 rounds away from zero
      {ResourceLimit::of_total(1.0f), "vram", kMax, kMax},  // saturates instead of wrapping
      {ResourceLimit::absolute(100), "vram", 8 * kGiB, 100},
      {ResourceLimit::absolute(9 * kGiB), "vram", 8 * kGiB, 8 * kGiB},  // clipped to the total
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.limit.resolve(c.tier, c.total), c.ceiling) << c.tier << " " << c.total;
  }
}

TEST(GovernorTest, RefusesInvalidFractionsNamingTheTier) {
  struct Case {
    float fraction;
    const char* tier;
    const char* printed;
  };
  // Values outside [0, 1] and NaN are refused, and the message embeds the tier name and the
  // printed fraction.
  for (const Case& c : {Case{1.5f, "vram", "1.5"}, Case{-0.1f, "host RAM", "-0.1"},
                        Case{kNan, "disk spill", "NaN"}}) {
    const auto result = ResourceLimit::of_total(c.fraction).resolve(c.tier, kGiB);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(),
              std::string("invalid ") + c.tier + " resource fraction " + c.printed +
                  ": expected a finite value in [0, 1]; use ResourceLimit::Bytes, a valid "
                  "fraction, or ResourceLimit::Auto");
  }
}

TEST(GovernorTest, DiskLimitWithoutProviderFailsFirst) {
  ResourceLimits limits;
  limits.vram_limit = ResourceLimit::of_total(2.0f);
  limits.disk_spill_limit = ResourceLimit::automatic();
  // Both the VRAM fraction 2.0 and the disk limit are invalid here, yet the missing disk provider
  // is the error reported; only after removing the disk limit does the invalid fraction surface.
  const auto governor =
      ResourceGovernor::create(limits, fixed(8 * kGiB), fixed(16 * kGiB), nullptr, {}, 1, 1);
  ASSERT_FALSE(governor);
  EXPECT_EQ(governor.error(), GovernorError::disk_spill_without_provider());
  limits.disk_spill_limit.reset();
  EXPECT_EQ(ResourceGovernor::create(limits, fixed(8 * kGiB), fixed(16 * kGiB), nullptr, {}, 1, 1)
                .error()
                .kind(),
            GovernorError::Kind::InvalidFraction);
}

TEST(GovernorTest, EngineGovernorFigures) {
  // 65,536 bytes equals 8 heads × 64 × 16 tokens × 8, the ratio every plain-page figure in this
  // file follows.
  const auto page = kv_page_bytes(std::vector<KvLayerShape>{{8, 64}}, 16, false);
  ASSERT_EQ(page, (KvPageSize{65'536, 16}));
  auto governor = build_resource_governor(ResourceLimits{}, page->page_bytes, page->tokens_per_page);
  ASSERT_TRUE(governor);
  const ResourceSnapshot s = (*governor)->snapshot();
  EXPECT_EQ(s.vram_limit_bytes, 7'730'940'928u);
  EXPECT_EQ(s.host_ram_limit_bytes, 4'294'967'296u);
  EXPECT_EQ(s.disk_spill_limit_bytes, std::nullopt);
  EXPECT_FALSE(s.disk);
  // With no fixed reservations, the whole 7,730,940,928-byte ceiling is for KV: 117,964 pages of
  // 65,536 bytes use 7,730,888,704 and the 52,224-byte remainder is dropped; tokens are pages × 16
  // and the last field, the fixed total, is 0. The host ledger's capacity matches the VRAM ceiling
  // here.
  EXPECT_EQ(s.budget, (KvPageBudget{7'730'940'928, 117'964, 117'964 * 16, 0}));
  EXPECT_EQ(s.host_ledger_capacity, 7'730'940'928u);
  EXPECT_EQ(s.host_ledger_used, 0u);
  EXPECT_EQ(s.host_ram_in_use_by_others, 0u);
  EXPECT_EQ(s.host_ram_headroom, 4'294'967'296u);

  ResourceLimits with_disk;
  with_disk.disk_spill_limit = ResourceLimit::of_total(0.5f);
  const ResourceSnapshot d = (*build_resource_governor(with_disk, 1, 1))->snapshot();
  EXPECT_EQ(d.disk_spill_limit_bytes, 8 * kGiB);
  EXPECT_EQ(d.disk, (ResourceSnapshot::Disk{0, 8 * kGiB, 8 * kGiB}));
}

TEST(GovernorTest, HostGovernorDerivesTheKvBudgetFromTheHostRamCeiling) {
  // Here the KV tier is host RAM: the 4 GiB host ceiling holds 65,536 pages of 65,536 bytes.
  // Others use 16 − 10 = 6 GiB, which exceeds the 4 GiB ceiling, so headroom is clamped to zero.
  auto governor = build_host_resource_governor(ResourceLimits{}, fixed(16 * kGiB, 10 * kGiB), 65'536, 16);
  ASSERT_TRUE(governor);
  EXPECT_EQ((*governor)->kv_tier(), ResourceGovernor::KvTier::HostRam);
  const ResourceSnapshot s = (*governor)->snapshot();
  EXPECT_EQ(s.vram_limit_bytes, 0u);
  EXPECT_EQ(s.host_ram_limit_bytes, 4 * kGiB);
  EXPECT_EQ(s.budget, (KvPageBudget{4 * kGiB, 65'536, 65'536 * 16, 0}));
  EXPECT_EQ(s.host_ledger_capacity, 4 * kGiB);
  EXPECT_EQ(s.host_ram_in_use_by_others, 6 * kGiB);
  EXPECT_EQ(s.host_ram_headroom, 0u);

  // A host ceiling that cannot hold one page is refused as a VRAM one would be.
  ResourceLimits tiny;
  tiny.host_ram_limit = ResourceLimit::absolute(1000);
  // The 1000-byte ceiling is below the 1024-byte page, so the required figure reported is the page
  // size itself.
  EXPECT_EQ(build_host_resource_governor(tiny, fixed(16 * kGiB), 1024, 16).error(),
            GovernorError::lowered_limit_unsatisfiable(1000, 1024, "the remaining 1000 B cannot hold one 1024 B KV page"));
}

TEST(GovernorTest, SystemMemoryIsThisMachines) {
  const SystemMemory memory;
  // Total memory is only checked to be nonzero and within the physical page count times the page
  // size, since it may be limited below that.
  const std::uint64_t physical =
      static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_GT(memory.total_bytes(), 0u);
  EXPECT_LE(memory.total_bytes(), physical);
  EXPECT_LE(memory.available_bytes(), memory.total_bytes());
}

TEST(GovernorTest, PageBudgetAtTheEdges) {
  const FixedReservations reserve{1000, 200, 30};
  // Fixed reservations total 1000 + 200 + 30 = 1230 bytes; a ceiling of 1742 leaves 512, exactly
  // one page of 16 tokens.
  const auto one = ResourceGovernor::derive_page_budget(1230 + 512, reserve, 512, 16);
  EXPECT_EQ(one, (KvPageBudget{512, 1, 16, 1230}));

  // One byte less leaves 511, below one page, so 1742 (fixed plus one page) is reported as the
  // minimum.
  const auto short_by_one = ResourceGovernor::derive_page_budget(1230 + 511, reserve, 512, 16);
  ASSERT_FALSE(short_by_one);
  EXPECT_EQ(short_by_one.error().to_string(),
            "cannot satisfy lowered resource limit: requested 1741 B, but at least 1742 B is "
            "required; the remaining 511 B cannot hold one 512 B KV page; raise the limit to at "
            "least 1742 B or reduce the model's fixed memory/KV page requirements");

  // A ceiling below the fixed total fails with the same 1742 minimum but names the reservations as
  // the cause.
  const auto below_fixed = ResourceGovernor::derive_page_budget(1000, reserve, 512, 16);
  EXPECT_EQ(below_fixed.error(),
            GovernorError::lowered_limit_unsatisfiable(
                1000, 1742, "fixed model weights, activations, and runtime overhead reserve 1230 B"));
  // A zero-byte page cannot yield a budget; the minimum reported is just the 1230 fixed bytes.
  EXPECT_EQ(ResourceGovernor::derive_page_budget(5000, reserve, 0, 16).error(),
            GovernorError::lowered_limit_unsatisfiable(
                5000, 1230,
                "the model reports a zero-byte KV page, so no valid page budget can be derived"));

  // kMax plus 1 overflows while the reservations are summed, so that step is named in the error.
  EXPECT_EQ(ResourceGovernor::derive_page_budget(kMax, {kMax, 1, 0}, 1, 1).error().to_string(),
            "cannot derive a valid resource budget because summing model weights, activations, "
            "and runtime overhead overflowed u64; the fixed VRAM reservations exceed the "
            "representable byte range; reduce the configured ceiling, fixed reservations, KV "
            "page size, or tokens per page");
  // The reservations alone fit at kMax, but adding the minimum one-page reserve overflows.
  EXPECT_EQ(ResourceGovernor::derive_page_budget(kMax, {kMax, 0, 0}, 1, 1).error(),
            GovernorError::budget_overflow(
                "adding one KV page to the fixed VRAM reservations",
                "even the one-page minimum exceeds the representable byte range"));
  // No reservations and 1-byte pages give kMax pages; doubling that for 2 tokens per page
  // overflows the token count.
  EXPECT_EQ(ResourceGovernor::derive_page_budget(kMax, {}, 1, 2).error(),
            GovernorError::budget_overflow(
                "multiplying KV pages by tokens per page",
                "18446744073709551615 pages at 2 tokens per page exceed the representable token "
                "range"));
}

TEST(GovernorTest, LedgerTakesAnExactFitAndDeniesOneByteMore) {
  // Reservations are all-or-nothing: 600 + 400 fills 1000 exactly, then any further byte is
  // denied.
  HostLedger ledger(1000);
  ASSERT_TRUE(ledger.try_reserve(600));
  ASSERT_TRUE(ledger.try_reserve(400));
  EXPECT_EQ(ledger.available(), 0u);
  const auto denied = ledger.try_reserve(1);
  ASSERT_FALSE(denied);
  // A denial carries the request, the used and capacity figures and the bytes still available at
  // that moment.
  EXPECT_EQ(denied.error(), (HostLedgerDenial{1, 1000, 1000, 0, 1}));
  ledger.release(300);
  EXPECT_EQ(ledger.try_reserve(301).error(), (HostLedgerDenial{301, 700, 1000, 300, 1}));
  // Releasing more than is held brings usage to zero instead of underflowing.
  ledger.release(5000);
  EXPECT_EQ(ledger.used(), 0u);
}

TEST(GovernorTest, SnapshotHeadroomNeverGoesNegative) {
  ResourceLimits limits;
  limits.disk_spill_limit = ResourceLimit::absolute(kGiB);
  // Host RAM in use by others is total minus available, 15 GiB, which is far past the 4 GiB
  // ceiling, so headroom clamps to 0. The disk figures read as 3 GiB used, a 1 GiB limit and zero
  // headroom.
  auto governor = ResourceGovernor::create(limits, fixed(8 * kGiB), fixed(16 * kGiB, kGiB),
                                           fixed(4 * kGiB, kGiB), {}, 1024, 16);
  ASSERT_TRUE(governor);
  ASSERT_TRUE((*governor)->host_ledger()->try_reserve(4096));
  const ResourceSnapshot s = (*governor)->snapshot();
  EXPECT_EQ(s.host_ram_in_use_by_others, 15 * kGiB);
  EXPECT_EQ(s.host_ram_headroom, 0u);
  EXPECT_EQ(s.disk, (ResourceSnapshot::Disk{3 * kGiB, kGiB, 0}));
  EXPECT_EQ(s.host_ledger_used, 4096u);
  // The ledger's 4096 bytes show up only in the ledger fields, not in the others-in-use figure.
  EXPECT_EQ(s.host_ledger_available, s.host_ledger_capacity - 4096);
}

TEST(GovernorTest, KvPageBytes) {
  const std::vector<KvLayerShape> one = {{8, 64}};
  // Quantized pages cost 1 byte per value plus 4 bytes per row: 8×64×16×2 = 16,384 plus 256 rows ×
  // 4 = 17,408. Layers add up (65,536 + 8,192). Without shapes a page is one byte per token, an
  // empty list is floored to one byte, and zero tokens per page is raised to one.
  EXPECT_EQ(kv_page_bytes(one, 16, true), (KvPageSize{17'408, 16}));
  EXPECT_EQ(kv_page_bytes(std::vector<KvLayerShape>{{8, 64}, {2, 32}}, 16, false),
            (KvPageSize{65'536 + 8'192, 16}));
  EXPECT_EQ(kv_page_bytes(std::nullopt, 16, false), (KvPageSize{16, 16}));
  EXPECT_EQ(kv_page_bytes(std::vector<KvLayerShape>{}, 16, false), (KvPageSize{1, 16}));
  for (bool quantized : {false, true}) {
    EXPECT_EQ(kv_page_bytes(one, 0, quantized), (KvPageSize{1, 1}));
  }

  struct Overflow {
    std::vector<KvLayerShape> layers;
    bool quantized;
    const char* message;
  };
  const std::uint64_t p63 = std::uint64_t{1} << 63;
  // Traced with 2^16 tokens: 2^30 × 2^16 × 2^16 × 2 = 2^63 values fit, but ×4 bytes overflows.
  // With one token, 2^61 heads give 2^62 rows, and ×4 scale bytes overflows. 15 × 2^60 values plus
  // 2^62 scale bytes overflow the page total. Each of the last two layers is 2^64 − 2^48 bytes, so
  // only their sum overflows.
  const Overflow cases[] = {
      {{{p63, 1}}, false, "KV page value count overflowed Resource Governor accounting"},
      {{{std::uint64_t{1} << 40, std::uint64_t{1} << 40}}, false,
       "KV page value count overflowed Resource Governor accounting"},
      {{{std::uint64_t{1} << 30, std::uint64_t{1} << 16}}, false,
       "KV page byte size overflowed Resource Governor accounting"},
      {{{std::uint64_t{1} << 61, 1}}, true,
       "KV quantization scale size overflowed Resource Governor accounting"},
      {{{std::uint64_t{1} << 59, 15}}, true,
       "KV page byte size overflowed Resource Governor accounting"},
      {{{std::uint64_t{1} << 29, (std::uint64_t{1} << 16) - 1},
        {std::uint64_t{1} << 29, (std::uint64_t{1} << 16) - 1}},
       false, "total KV page byte size overflowed Resource Governor accounting"},
  };
  for (const Overflow& c : cases) {
    // Page size 1 for the quantised cases keeps rows = 2 × heads; 2^16 for the others.
    const std::uint64_t page_size = c.quantized ? 1 : std::uint64_t{1} << 16;
    const auto result = kv_page_bytes(c.layers, page_size, c.quantized);
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(to_string(result.error()), c.message);
  }
}

TEST(GovernorTest, ErrorMessages) {
  // Each message pairs the condition with its figures and a remedy, and the exact wording is fixed
  // here.
  const std::pair<GovernorError, const char*> cases[] = {
      {GovernorError::disk_spill_without_provider(),
       "disk spill was enabled but no disk capacity provider was supplied; provide a filesystem "
       "capacity provider or set disk_spill_limit to None"},
      {GovernorError::invalid_host_page_request("zero extent"),
       "host page request is invalid: zero extent; request a non-zero extent no larger than the "
       "reclaimable host budget"},
      {GovernorError::host_quota_denied(10, 5),
       "host quota denied: requested 10 B but the machine-wide reclaimable host budget is only 5 "
       "B; this request can never be satisfied even after full reclaim"},
      {GovernorError::pressure_mailbox_full(4),
       "host pressure mailbox is full: all 4 cancellation slots are reserved; retry after an "
       "outstanding ticket resolves"},
      {GovernorError::pressure_ticket_timed_out(7),
       "host pressure ticket 7 timed out before it could be granted or claimed"},
      {GovernorError::pressure_ticket_invalidated(7, 1, 2),
       "host pressure ticket 7 was invalidated by HostGovernor reconfiguration (admitted under "
       "generation 1, current generation 2)"},
      {GovernorError::host_ledger_arithmetic("release", "underflow"),
       "host ledger arithmetic error during release: underflow; overflow, negative headroom, "
       "duplicate physical identity, or a snapshot mismatch is a hard conformance failure"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

}  // namespace
}  // namespace corvane::scheduler
