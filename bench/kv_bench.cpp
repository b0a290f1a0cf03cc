// KV page throughput: appending token rows into pages, gathering a sequence back into dense f32
// arrays, and writing a runtime decode session's exported KV ([1, heads, tokens, head size] per
// layer) into the slots its steps reserved, as the engine does at the end of a request; for f32,
// int8, FP8 E4M3 and FP8 E5M2 pages. Rates count the f32 bytes of KV moved (what the caller hands
// in or gets back), and each is set against a plain memcpy of the same number of bytes. Also
// prints the export's time and what one page occupies in each storage type. Then the tiered
// connector store: one-page chunks stored into a hot tier with room, and stored into a full hot
// tier, where each store evicts a page, both under the store's default 4,096-page index.
//
//   corvane-kv-bench [--tokens N] [--layers N] [--heads N] [--head-dim N] [--page-size N]
//                    [--repeats N] [--stores N] [--only pages|room|evict]
//
// Defaults: 1024 tokens, 8 layers, 8 KV heads, head size 128, 16 tokens per page, 5 repeats,
// 2000 stores. Each figure is the median over the repeats; a sequence is released and created
// again between repeats, so later repeats reuse warm pages as a long-running engine does.
// --only runs one line (the pages table, or one tiered-store line), for instruction counts.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/kv_bridge/kv_transfer.h"
#include "kv/local_tiered.h"
#include "kv/paged_cache.h"

namespace {

using namespace corvane::kv;
namespace kv_bridge = corvane::engine::kv_bridge;
using Clock = std::chrono::steady_clock;

struct Options {
  std::uint64_t tokens = 1024;
  std::uint64_t layers = 8;
  std::uint64_t heads = 8;
  std::uint64_t head_dim = 128;
  std::uint64_t page_size = 16;
  int repeats = 5;
  std::uint64_t stores = 2000;
  std::string only;  // empty: every line
};

constexpr const char* kUsage =
    "usage: corvane-kv-bench [--tokens N] [--layers N] [--heads N] [--head-dim N] [--page-size N]\n"
    "                        [--repeats N] [--stores N] [--only pages|room|evict]\n"
    "Appends and gathers KV rows through f32, int8 and FP8 pages, and writes exported runtime KV\n"
    "into them, and prints GB/s beside a plain memcpy of the same bytes; then times stores into\n"
    "the tiered connector store with and without room in its hot tier.\n";

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      fmt::print("{}", kUsage);
      std::exit(0);
    }
    if (i + 1 >= argc) {
      fmt::print(stderr, "missing value for {}\n", arg);
      std::exit(2);
    }
    if (arg == "--only") {
      o.only = argv[++i];
      if (o.only != "pages" && o.only != "room" && o.only != "evict") {
        fmt::print(stderr, "--only takes pages, room or evict\n");
        std::exit(2);
      }
      continue;
    }
    const std::uint64_t value = std::strtoull(argv[++i], nullptr, 10);
    if (value == 0) {
      fmt::print(stderr, "{} must be a positive integer\n", arg);
      std::exit(2);
    }
    if (arg == "--tokens") o.tokens = value;
    else if (arg == "--layers") o.layers = value;
    else if (arg == "--heads") o.heads = value;
    else if (arg == "--head-dim") o.head_dim = value;
    else if (arg == "--page-size") o.page_size = value;
    else if (arg == "--repeats") o.repeats = static_cast<int>(value);
    else if (arg == "--stores") o.stores = value;
    else {
      fmt::print(stderr, "unknown option {}\n{}", arg, kUsage);
      std::exit(2);
    }
  }
  return o;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A pool of distinct token rows, cycled through, so the input stays in cache no more than a
// real decode step's would.
struct TokenPool {
  static constexpr std::size_t kTokens = 32;
  std::vector<std::vector<float>> data;  // per token: layers × (keys, values)
  std::vector<std::vector<LayerRows>> rows;

  TokenPool(const Options& o) {
    std::mt19937 rng(1);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    const std::size_t row = o.heads * o.head_dim;
    for (std::size_t t = 0; t < kTokens; ++t) {
      std::vector<float> values(o.layers * 2 * row);
      for (float& v : values) v = dist(rng);
      data.push_back(std::move(values));
    }
    for (std::size_t t = 0; t < kTokens; ++t) {
      std::vector<LayerRows> r;
      for (std::size_t l = 0; l < o.layers; ++l) {
        const float* base = data[t].data() + l * 2 * row;
        r.push_back({{base, row}, {base + row, row}});
      }
      rows.push_back(std::move(r));
    }
  }
};

// A runtime decode session's exported KV: per layer, key and value tensors [1, heads, tokens,
// head size], and the mapping that reads them.
struct Exported {
  std::vector<kv_bridge::LayerKvF32> layers;
  kv_bridge::KvIoMapping mapping;

  Exported(const Options& o) {
    std::mt19937 rng(2);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    const std::vector<std::int64_t> shape = {1, static_cast<std::int64_t>(o.heads),
                                             static_cast<std::int64_t>(o.tokens),
                                             static_cast<std::int64_t>(o.head_dim)};
    const std::size_t values = o.heads * o.tokens * o.head_dim;
    for (std::uint64_t l = 0; l < o.layers; ++l) {
      kv_bridge::LayerKvF32 layer{std::vector<float>(values), shape, std::vector<float>(values), shape};
      for (float& v : layer.key) v = dist(rng);
      for (float& v : layer.value) v = dist(rng);
      layers.push_back(std::move(layer));
      mapping.layer_dims.push_back({o.heads, o.head_dim, kv_bridge::KvAxes{1, 2, 3, 4}});
    }
    mapping.num_layers = o.layers;
    mapping.kv_heads = o.heads;
    mapping.head_dim = o.head_dim;
    mapping.page_size = o.page_size;
  }
};

struct Rates {
  double append_gbps;
  double gather_gbps;       // into the caller's buffers, as the runtime's past tensors are filled
  double gather_new_gbps;   // gather_sequence: fresh dense arrays
  double export_seconds;
};

// Dense [head][token][dim] destinations of every layer, allocated and touched once.
struct Dest {
  std::vector<std::vector<float>> buffers;
  std::vector<LayerRowDests> layers;

  Dest(const Options& o) {
    const std::size_t values = o.heads * o.tokens * o.head_dim;
    for (std::uint64_t l = 0; l < 2 * o.layers; ++l) buffers.emplace_back(values, 1.0f);
    for (std::uint64_t l = 0; l < o.layers; ++l) {
      layers.push_back({{buffers[2 * l], o.tokens * o.head_dim, o.head_dim},
                        {buffers[2 * l + 1], o.tokens * o.head_dim, o.head_dim}});
    }
  }
};

Rates measure(const Options& o, KvStorageDtype dtype, const TokenPool& pool, const Exported& exported,
              double kv_bytes) {
  const std::uint64_t pages = (o.tokens + o.page_size - 1) / o.page_size;
  std::vector<LayerKvConfig> layers(o.layers, LayerKvConfig{o.heads, o.head_dim});
  PagedKvCache cache = PagedKvCache::with_tensor_storage(o.page_size, dtype, layers, pages);
  std::vector<double> append, gather, gather_new, export_times;
  std::uint64_t checksum = 0;
  Dest dest(o);
  for (int r = 0; r < o.repeats; ++r) {
    const std::uint64_t seq = cache.create_sequence();
    auto start = Clock::now();
    for (std::uint64_t t = 0; t < o.tokens; ++t) {
      if (!cache.append_kv(seq, pool.rows[t % TokenPool::kTokens])) {
        fmt::print(stderr, "append failed\n");
        std::exit(1);
      }
    }
    append.push_back(seconds_since(start));
    start = Clock::now();
    auto into = cache.gather_rows_into(seq, dest.layers);
    gather.push_back(seconds_since(start));
    if (!into) {
      fmt::print(stderr, "gather failed: {}\n", into.error().to_string());
      std::exit(1);
    }
    start = Clock::now();
    auto kv = cache.gather_sequence(seq);
    gather_new.push_back(seconds_since(start));
    if (!kv) {
      fmt::print(stderr, "gather failed: {}\n", kv.error().to_string());
      std::exit(1);
    }
    checksum += kv->len;
    (void)cache.release_sequence(seq);

    // The engine's steps reserve the slots; the export overwrites them.
    const std::uint64_t reserved = cache.create_sequence();
    if (!cache.reserve_tokens(reserved, o.tokens)) {
      fmt::print(stderr, "reserve failed\n");
      std::exit(1);
    }
    start = Clock::now();
    auto written =
        kv_bridge::write_exported_into_pages(exported.layers, exported.mapping, cache, reserved, 0, o.tokens);
    export_times.push_back(seconds_since(start));
    if (!written) {
      fmt::print(stderr, "export failed: {}\n", written.error().message());
      std::exit(1);
    }
    (void)cache.release_sequence(reserved);
  }
  if (checksum != o.tokens * static_cast<std::uint64_t>(o.repeats)) std::exit(1);
  return {kv_bytes / median(append) / 1e9, kv_bytes / median(gather) / 1e9,
          kv_bytes / median(gather_new) / 1e9, median(export_times)};
}

double measure_memcpy(const Options& o, std::size_t bytes) {
  std::vector<char> src(bytes, 1);
  std::vector<char> dst(bytes, 0);
  std::vector<double> times;
  for (int r = 0; r < o.repeats; ++r) {
    const auto start = Clock::now();
    std::memcpy(dst.data(), src.data(), bytes);
    times.push_back(seconds_since(start));
    src[r % bytes] = dst[(r * 7) % bytes];  // keeps the copies from being folded away
  }
  return static_cast<double>(bytes) / median(times) / 1e9;
}

// One-page chunks (16 tokens, one layer, one head of size 2: the payload copy stays small beside
// the store's own work) stored one by one; the hot tier either has room for all of them or is
// full beforehand with as many chunks as it has pages, so each store evicts one. Returns the
// median microseconds per store over the repeats.
double measure_tiered_stores(const Options& o, bool room) {
  constexpr std::uint64_t kTokens = 16;
  const std::uint64_t hot_pages = room ? 65536 : 1024;
  const KvPayload payload{{{std::vector<float>(kTokens * 2, 1.0f), std::vector<float>(kTokens * 2, -1.0f)}},
                          1, kTokens, 1, 2};
  const auto request = [&](std::uint64_t i) {
    return KvStoreRequest{{"bench", 0, 1, i, 0, kTokens}, payload, std::vector<std::uint32_t>(kTokens, 7),
                          std::nullopt, 1};
  };
  std::vector<double> per_store;
  for (int r = 0; r < o.repeats; ++r) {
    LocalTieredConfig config;
    config.hot_page_tokens = kTokens;
    config.hot_pages = hot_pages;
    auto store = LocalTiered::create(config);
    if (!store) std::exit(1);
    std::uint64_t next = 0;
    if (!room) {
      for (; next < hot_pages; ++next) {
        if (!(*store)->store(request(next)).run()) std::exit(1);
      }
    }
    std::vector<KvStoreRequest> requests;
    for (std::uint64_t i = 0; i < o.stores; ++i) requests.push_back(request(next + i));
    const auto start = Clock::now();
    for (KvStoreRequest& req : requests) {
      if (!(*store)->store(std::move(req)).run()) {
        fmt::print(stderr, "store failed\n");
        std::exit(1);
      }
    }
    per_store.push_back(seconds_since(start) * 1e6 / static_cast<double>(o.stores));
    const std::uint64_t expected = std::min<std::uint64_t>(next + o.stores, config.max_indexed_pages);
    if ((*store)->indexed_pages() != expected) std::exit(1);
  }
  return median(per_store);
}

void print_tiered(const Options& o) {
  fmt::print("\ntiered store, {} one-page chunks stored one by one (index of at most 4096 pages):\n", o.stores);
  if (o.only.empty() || o.only == "room") {
    fmt::print("  into a hot tier with room:         {:>10.3f} us per store\n", measure_tiered_stores(o, true));
  }
  if (o.only.empty() || o.only == "evict") {
    fmt::print("  into a full hot tier, each evicts: {:>10.3f} us per store\n", measure_tiered_stores(o, false));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  if (!o.only.empty() && o.only != "pages") {
    print_tiered(o);
    return 0;
  }
  const std::size_t kv_bytes = o.tokens * o.layers * 2 * o.heads * o.head_dim * sizeof(float);
  fmt::print("KV: {} tokens, {} layers, {} KV heads, head size {}, {} tokens per page: {:.1f} MiB "
             "of f32 KV; median of {} repeats\n\n",
             o.tokens, o.layers, o.heads, o.head_dim, o.page_size,
             static_cast<double>(kv_bytes) / (1 << 20), o.repeats);
  const TokenPool pool(o);
  const Exported exported(o);
  const double copy = measure_memcpy(o, kv_bytes);

  struct Row {
    const char* name;
    KvStorageDtype dtype;
  };
  const Row rows[] = {{"f32", KvStorageDtype::F32},
                      {"int8", KvStorageDtype::Int8},
                      {"fp8 e4m3", KvStorageDtype::Fp8E4M3},
                      {"fp8 e5m2", KvStorageDtype::Fp8E5M2}};
  std::vector<LayerKvConfig> layers(o.layers, LayerKvConfig{o.heads, o.head_dim});
  const auto page_bytes = [&](KvStorageDtype dtype) {
    PageTable table = PageTable::with_uniform_dtype(o.page_size, 1, dtype, layers);
    return table.page(*table.allocate_page(PageTier::device(0)))->storage.byte_size();
  };
  const double f32_page = static_cast<double>(page_bytes(KvStorageDtype::F32));

  fmt::print("{:<10} {:>12} {:>8} {:>12} {:>8} {:>12} {:>8} {:>10} {:>11} {:>8} {:>10} {:>9}\n",
             "storage", "append GB/s", "/memcpy", "gather GB/s", "/memcpy", "export GB/s", "/memcpy",
             "export ms", "new arrays", "/memcpy", "page bytes", "f32/this");
  for (const Row& row : rows) {
    const Rates rates = measure(o, row.dtype, pool, exported, static_cast<double>(kv_bytes));
    const double export_gbps = static_cast<double>(kv_bytes) / rates.export_seconds / 1e9;
    const auto bytes = page_bytes(row.dtype);
    fmt::print("{:<10} {:>12.2f} {:>8.3f} {:>12.2f} {:>8.3f} {:>12.2f} {:>8.3f} {:>10.2f} {:>11.2f} {:>8.3f} "
               "{:>10} {:>9.2f}\n",
               row.name, rates.append_gbps, rates.append_gbps / copy, rates.gather_gbps,
               rates.gather_gbps / copy, export_gbps, export_gbps / copy, rates.export_seconds * 1e3,
               rates.gather_new_gbps, rates.gather_new_gbps / copy, bytes, f32_page / static_cast<double>(bytes));
  }
  fmt::print("\nmemcpy of the same {} bytes: {:.2f} GB/s\n", kv_bytes, copy);
  fmt::print("gather: into buffers the caller holds (as a runtime past tensor is filled); new arrays:\n"
             "gather_sequence, which allocates the dense arrays it returns.\n");
  fmt::print("Quantised pages store one byte per value (a quarter of f32) plus one f32 scale per "
             "(head, token) row.\n");
  if (o.only.empty()) print_tiered(o);
  return 0;
}
