// The runner's step entries (device greedy, device sampling, logits), the runtime decode-session
// wrappers and logits extraction.

#include <limits>

#include <fmt/format.h>

#include "common/half.h"
#include "engine/decode/runner.h"
#include "engine/generate_options.h"
#include "engine/kv_bridge/kv_transfer.h"
#include "ort/timing.h"

namespace corvane::engine::decode {

using common::make_error;
using ort::Tensor;

namespace {

// The three i64 inputs a decode session takes for one step: the new token ids, an attention mask
// covering every past and new position, and the new tokens' position ids.
struct StepInputs {
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> mask;
  std::vector<std::int64_t> positions;
};

// Widens the u32 ids to i64 and numbers them from `start`. With start 5 and three tokens, the
// positions are 5, 6, 7 and the mask is eight ones. Any error from collect_position_ids_i64 is
// passed on as it is.
Result<StepInputs> session_inputs(std::span<const std::uint32_t> tokens, std::uint64_t start) {
  StepInputs in;
  in.ids.assign(tokens.begin(), tokens.end());
  auto positions = collect_position_ids_i64(start, tokens.size());
  if (!positions) return std::unexpected(positions.error());
  in.positions = std::move(*positions);
  // The position ids fit i64, so does their count past the start.
  in.mask.assign(start + tokens.size(), 1);
  return in;
}

// The draft's message leaves out the sequence id; the target's names it.
EngineError reserve_error(const StepContext& ctx, const kv::KvError& e) {
  if (ctx.draft) return make_error("Failed to advance draft KV sequence: {}", e.to_string());
  return make_error("Failed to advance KV sequence {}: {}", ctx.sequence, e.to_string());
}

}  // namespace

// ---- logits extraction ----------------------------------------------------------------------

namespace {

// The last `rows` rows of a logits tensor as f32 (rows of `vocab` values from the start of the
// data, batch 0).
struct LogitsData {
  // Row-major, `rows * vocab` floats, holding only the rows selected, not the whole tensor.
  std::vector<float> values;
  std::size_t rows = 0;
  std::size_t vocab = 0;
};

// Only the rows asked for are converted: a prompt's run yields a row per position, and most
// callers want the last one.
Result<LogitsData> read_logits(const Tensor& tensor, std::optional<std::size_t> last) {
  // Takes the last dimension as the vocabulary and the one before it as the row count; a rank-1
  // tensor is one row. For rank 3 the leading batch dimension is not read, so rows come from the
  // start of the data. With shape [1, 7, 32000] and `last` 1: rows 7, one row kept, starting at
  // element 6 * 32000 = 192000, and 32000 values copied.
  auto shape = tensor.shape();
  const bool positive = std::ranges::all_of(shape, [](std::int64_t d) { return d > 0; });
  if (shape.empty() || shape.size() > 3 || !positive) {
    return std::unexpected(make_error("unsupported logits tensor shape: {}", ort::format_shape(shape)));
  }
  LogitsData out;
  out.vocab = static_cast<std::size_t>(shape.back());
  const std::size_t rows = shape.size() == 1 ? 1 : static_cast<std::size_t>(shape[shape.size() - 2]);
  // The shape alone does not prove the data holds `rows` full rows, so the element count is
  // checked before any offset is taken.
  if (tensor.element_count() / out.vocab < rows) {
    return std::unexpected(make_error("unsupported logits tensor shape: {}", ort::format_shape(shape)));
  }
  // With no `last`, every row is kept. A `last` above the row count is clamped to it, and a `last`
  // of 0 yields no rows and empty values.
  out.rows = last ? std::min(*last, rows) : rows;
  const std::size_t first = (rows - out.rows) * out.vocab;
  const std::size_t count = out.rows * out.vocab;
  const auto type = tensor.element_type();
  const bool narrow = type == ort::TensorElementType::Float16 || type == ort::TensorElementType::BFloat16;
  // The direct path only runs for host-readable f32, f16 or bf16 data, and it touches only the
  // selected slice. Anything else is widened whole below.
  if (tensor.is_host_accessible() && (type == ort::TensorElementType::Float32 || narrow)) {
    auto data = tensor.data_ptr();
    if (!data) return std::unexpected(make_error("Failed to read logits tensor: {}", data.error().to_string()));
    out.values.resize(count);
    if (type == ort::TensorElementType::Float32) {
      const auto* from = static_cast<const float*>(*data) + first;
      std::copy(from, from + count, out.values.begin());
    } else {
      // The 16-bit types are read as raw bit patterns starting at the slice offset. They are
      // converted into `values`, which is already sized to `count`.
      const std::span<const std::uint16_t> bits(static_cast<const std::uint16_t*>(*data) + first, count);
      if (type == ort::TensorElementType::Float16) {
        common::f16_bits_to_f32(bits, out.values);
      } else {
        common::bf16_bits_to_f32(bits, out.values);
      }
    }
    return out;
  }
  // This fallback converts every element to f32 and then copies only the selected slice out of the
  // result.
  auto data = tensor.widen_to_f32();
  if (!data) return std::unexpected(make_error("Failed to read logits tensor: {}", data.error().to_string()));
  out.values.assign(data->begin() + static_cast<std::ptrdiff_t>(first),
                    data->begin() + static_cast<std::ptrdiff_t>(first + count));
  return out;
}

}  // namespace

// Splits the flat values into one vector per row, keeping their order, so the newest position is
// last.
Result<std::vector<std::vector<float>>> logits_rows_from_tensor(const Tensor& tensor, std::optional<std::size_t> last) {
  auto logits = read_logits(tensor, last);
  if (!logits) return std::unexpected(logits.error());
  std::vector<std::vector<float>> out;
  out.reserve(logits->rows);
  for (std::size_t r = 0; r < logits->rows; ++r) {
    auto from = logits->values.begin() + static_cast<std::ptrdiff_t>(r * logits->vocab);
    out.emplace_back(from, from + static_cast<std::ptrdiff_t>(logits->vocab));
  }
  return out;
}

// Output names and tensors arrive as separate spans, so the index found by name is bounds-checked
// against the tensors. Only the final row is converted.
Result<std::vector<float>> last_logits_row(std::span<const std::string> output_names, std::span<const Tensor> outputs,
                                           const std::optional<std::string>& logits_output) {
  auto index = find_logits_output(output_names, logits_output);
  if (!index) return std::unexpected(index.error());
  if (*index >= outputs.size()) return std::unexpected(EngineError("logits output index was out of range"));
  auto logits = read_logits(outputs[*index], 1);
  if (!logits) return std::unexpected(logits.error());
  return std::move(logits->values);
}

// Like last_logits_row, but keeps up to `last` trailing rows, or all rows when `last` is unset.
Result<std::vector<std::vector<float>>> logits_rows(std::span<const std::string> output_names,
                                                    std::vector<Tensor> outputs,
                                                    const std::optional<std::string>& logits_output,
                                                    std::optional<std::size_t> last) {
  auto index = find_logits_output(output_names, logits_output);
  if (!index) return std::unexpected(index.error());
  if (*index >= outputs.size()) return std::unexpected(EngineError("logits output index was out of range"));
  return logits_rows_from_tensor(outputs[*index], last);
}

// ---- runtime session wrappers ---------------------------------------------------------------

Result<std::int32_t> ort_step_greedy(ort::DecodeSession& session, std::span<const std::uint32_t> tokens,
                                     std::uint64_t start) {
  // The inputs are built inside their own scope, so the phase timer measures only their
  // preparation and not the step. The optional lets them outlive that scope.
  std::optional<StepInputs> in;
  {
    auto timer = ort::PhaseTimer::start("engine.ort_prepare_inputs");
    auto built = session_inputs(tokens, start);
    if (!built) return std::unexpected(built.error());
    in = std::move(*built);
  }
  // The returned id is only passed on here; a negative id is checked by the caller.
  auto token = session.step_greedy(in->ids, in->mask, in->positions);
  if (!token) return std::unexpected(from_ort(token.error()));
  return *token;
}

// Same flow as ort_step_greedy, but samples on the device with `params`, and input preparation is
// not timed.
Result<std::int32_t> ort_step_sample(ort::DecodeSession& session, std::span<const std::uint32_t> tokens,
                                     std::uint64_t start, const ort::DeviceSamplingParams& params) {
  auto in = session_inputs(tokens, start);
  if (!in) return std::unexpected(in.error());
  auto token = session.step_sample(in->ids, in->mask, in->positions, params);
  if (!token) return std::unexpected(from_ort(token.error()));
  return *token;
}

Result<std::vector<std::vector<float>>> ort_step_logits(ort::DecodeSession& session,
                                                        std::span<const std::uint32_t> tokens, std::uint64_t start,
                                                        std::optional<std::size_t> last) {
  auto in = session_inputs(tokens, start);
  if (!in) return std::unexpected(in.error());
  auto logits = session.step_logits(in->ids, in->mask, in->positions);
  if (!logits) return std::unexpected(from_ort(logits.error()));
  // Started after the step has run, so it times only the conversion of logits to vectors. It stays
  // alive through the return expression.
  auto timer = ort::PhaseTimer::start("engine.logits_to_vec");
  return logits_rows_from_tensor(*logits, last);
}

// Two modes. When the cache already holds tokens, each id is stepped alone at the cache's current
// length, which is read afresh for every token. When the cache is empty, one prefill runs with
// positions 0 to n-1.
Result<std::vector<std::vector<float>>> static_cache_step(ort::StaticCacheSession& session,
                                                          std::span<const std::uint32_t> tokens,
                                                          std::optional<std::size_t> last) {
  std::vector<std::int64_t> ids(tokens.begin(), tokens.end());
  if (session.current_length() > 0) {
    std::vector<std::vector<float>> rows;
    rows.reserve(ids.size());
    // Rows are produced only for the last `last` tokens. With 5 ids and `last` 2, skip is 3, so
    // only ids 3 and 4 get rows. With `last` unset or at least the id count, every token gets a
    // row.
    const std::size_t skip = last && *last < ids.size() ? ids.size() - *last : 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::int64_t id = ids[i];
      const std::uint64_t position = session.current_length();
      // The u64 length must fit in the i64 position input before it can be cast.
      if (position > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(EngineError("position id exceeds i64 range"));
      }
      const std::int64_t pos = static_cast<std::int64_t>(position);
      auto logits = session.step(std::span(&id, 1), std::span(&pos, 1));
      if (!logits) return std::unexpected(from_ort(logits.error()));
      // Skipped tokens are still stepped so that their KV enters the cache; only the logits
      // conversion is skipped.
      if (i < skip) continue;
      auto step_rows = logits_rows_from_tensor(*logits, 1);
      if (!step_rows) return std::unexpected(step_rows.error());
      auto row = last_row(std::move(*step_rows));
      if (!row) return std::unexpected(row.error());
      rows.push_back(std::move(*row));
    }
    return rows;
  }
  // Prefill always numbers positions from 0, because this branch runs only when the cache is
  // empty.
  auto positions = collect_position_ids_i64(0, ids.size());
  if (!positions) return std::unexpected(positions.error());
  auto logits = session.prefill(ids, *positions);
  if (!logits) return std::unexpected(from_ort(logits.error()));
  return logits_rows_from_tensor(*logits, last);
}

// A no-op without a window. Otherwise any cache error is wrapped with the sequence id.
Result<void> apply_window_to_pages(kv::PagedKvCache& cache, std::uint64_t sequence,
                                   std::optional<std::uint64_t> window_tokens, std::uint64_t sink_tokens) {
  if (!window_tokens) return {};
  auto r = cache.apply_sliding_window(sequence, *window_tokens, sink_tokens);
  if (!r) {
    return std::unexpected(
        make_error("Failed to apply KV sliding window for sequence {}: {}", sequence, r.error().to_string()));
  }
  return {};
}

// ---- step entries ---------------------------------------------------------------------------

Result<PendingTokens> DecodeSessionRunner::pending_tokens() const {
  // With carried KV, only the tokens after the fed count are pending, starting at that count. For
  // example, a history of 10 with 7 fed gives tokens 7, 8, 9 and start 7. A fed count equal to the
  // history length means there is nothing to feed, which is an error. Without carried KV, the
  // whole history is fed on every step and `start` keeps its default.
  PendingTokens pending;
  if (carries_kv) {
    if (fed_tokens > token_history.size()) {
      return std::unexpected(make_error("session KV token count {} exceeds logical context length {}", fed_tokens,
                                        token_history.size()));
    }
    if (fed_tokens == token_history.size()) {
      return std::unexpected(EngineError("session decode step has no new token to feed"));
    }
    pending.tokens.assign(token_history.begin() + static_cast<std::ptrdiff_t>(fed_tokens), token_history.end());
    pending.start = fed_tokens;
    return pending;
  }
  if (token_history.empty()) return std::unexpected(EngineError("decode step requires at least one context token"));
  pending.tokens = token_history;
  return pending;
}

// With a KV mapping, the step's present outputs are copied into the sequence's pages at `base` for
// `count` tokens. Without a mapping, `count` token slots are only reserved.
Result<void> DecodeSessionRunner::account_host_step(const StepContext& ctx, std::span<const Tensor> outputs,
                                                    std::uint64_t base, std::uint64_t count) {
  if (ctx.mapping != nullptr) {
    if (auto ok = kv_bridge::mirror_present_into_pages(ctx.session, *ctx.mapping, ctx.cache, ctx.sequence, outputs,
                                                       base, count);
        !ok) {
      return std::unexpected(ok.error());
    }
  } else if (auto r = ctx.cache.reserve_tokens(ctx.sequence, count); !r) {
    return std::unexpected(reserve_error(ctx, r.error()));
  }
  return {};
}

// Feeds leading chunks of exactly `w` tokens while more than `w` remain, leaving at most `w`
// tokens for the caller's own step. With w 4 and 10 pending, chunks start at offsets 0 and 4, and
// 2 tokens are left. A single pending token, no window, or a window of 0 skips chunking.
Result<void> DecodeSessionRunner::prefill_window_chunks(const StepContext& ctx, PendingTokens& pending) {
  if (!window_tokens || pending.tokens.size() <= 1) return {};
  const std::uint64_t w = *window_tokens;
  if (w == 0) return {};
  std::size_t consumed = 0;
  while (pending.tokens.size() - consumed > w) {
    // By the time a chunk fails, earlier chunks have already advanced `fed_tokens` and `start`.
    // Dropping the consumed tokens keeps `pending` consistent with those counters.
    auto fail = [&](EngineError e) -> Result<void> {
      pending.tokens.erase(pending.tokens.begin(), pending.tokens.begin() + static_cast<std::ptrdiff_t>(consumed));
      return std::unexpected(std::move(e));
    };
    if (auto ok = check_not_cancelled(ctx.cancelled); !ok) return fail(ok.error());
    // The page offset is read before the chunk runs.
    const std::uint64_t base = window_kv_len;
    std::span<const std::uint32_t> chunk(pending.tokens.data() + consumed, w);
    auto outputs = run_step(ctx.session, chunk, pending.start);
    if (!outputs) return fail(outputs.error());
    if (auto ok = account_host_step(ctx, *outputs, base, w); !ok) return fail(ok.error());
    fed_tokens += w;
    pending.start += w;
    consumed += w;
    // The window is applied after every chunk, so pages never hold much more than one window and
    // its sink.
    if (auto ok = apply_window_to_pages(ctx.cache, ctx.sequence, window_tokens, sink_tokens); !ok) {
      return fail(ok.error());
    }
  }
  // Removes the fed chunks, so the caller steps only the remainder.
  pending.tokens.erase(pending.tokens.begin(), pending.tokens.begin() + static_cast<std::ptrdiff_t>(consumed));
  return {};
}

// If the session's cursor is past `start`, it is rewound to `start`. If the cursor is behind, the
// missing KV cannot be produced here, so that is an error. Equal needs nothing.
Result<void> DecodeSessionRunner::align_cursor(std::uint64_t start) {
  const std::uint64_t cursor = session_cursor();
  if (cursor > start) return rewind(start);
  if (cursor < start) {
    return std::unexpected(
        make_error("decode session cursor {} is behind requested past length {}; replay is required", cursor, start));
  }
  return {};
}

Result<std::optional<std::uint32_t>> DecodeSessionRunner::step_greedy_device(const StepContext& ctx) {
  auto* session = decode_session();
  // An empty optional rather than an error: without a decode session there is no device greedy
  // step, so the caller must choose another path.
  if (session == nullptr) return std::optional<std::uint32_t>{};
  auto pending = pending_tokens();
  if (!pending) return std::unexpected(pending.error());
  if (auto ok = prefill_window_chunks(ctx, *pending); !ok) return std::unexpected(ok.error());
  if (pending->tokens.empty()) {
    return std::unexpected(EngineError("decode session step requires at least one input token"));
  }
  if (auto ok = check_vocab(pending->tokens); !ok) return std::unexpected(ok.error());
  // Run after chunking, so the cursor is matched to the start of the final remainder.
  if (auto ok = align_cursor(pending->start); !ok) return std::unexpected(ok.error());
  auto token = ort_step_greedy(*session, pending->tokens, pending->start);
  if (!token) return std::unexpected(remap_context_overflow(token.error()));
  if (*token < 0) return std::unexpected(EngineError("argmax-capable decode runner returned no token"));
  {
    auto timer = ort::PhaseTimer::start("engine.kv_bookkeeping");
    // Pages are reserved only after the step succeeds, and the fed count advances only once the
    // reservation holds.
    if (auto r = ctx.cache.reserve_tokens(ctx.sequence, pending->tokens.size()); !r) {
      return std::unexpected(reserve_error(ctx, r.error()));
    }
    fed_tokens += pending->tokens.size();
  }
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*token));
}

Result<std::optional<std::uint32_t>> DecodeSessionRunner::step_sample_device(const StepContext& ctx,
                                                                             const ort::DeviceSamplingParams& params) {
  auto* session = decode_session();
  // No session, or a session that cannot sample, returns empty without touching any state.
  if (session == nullptr || !session->can_sample_on_device()) return std::optional<std::uint32_t>{};
  auto pending = pending_tokens();
  if (!pending) return std::unexpected(pending.error());
  // Multi-token feeds are left to other paths, before any chunking. Since pending_tokens never
  // returns an empty list, exactly one token reaches the step, and prefill_window_chunks then does
  // nothing.
  if (pending->tokens.size() >= 2) return std::optional<std::uint32_t>{};
  if (auto ok = prefill_window_chunks(ctx, *pending); !ok) return std::unexpected(ok.error());
  if (auto ok = check_vocab(pending->tokens); !ok) return std::unexpected(ok.error());
  if (auto ok = align_cursor(pending->start); !ok) return std::unexpected(ok.error());
  auto token = ort_step_sample(*session, pending->tokens, pending->start, params);
  if (!token) return std::unexpected(remap_context_overflow(token.error()));
  if (*token < 0) return std::unexpected(EngineError("sample-capable decode runner returned no token"));
  if (auto r = ctx.cache.reserve_tokens(ctx.sequence, 1); !r) {
    return std::unexpected(reserve_error(ctx, r.error()));
  }
  fed_tokens += 1;
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*token));
}

// Without a session kind, the host graph runs all pending tokens, and KV is accounted only when
// the runner carries it. Otherwise prepare_step is asked for one row. Either way, only the last
// position's logits are returned.
Result<std::vector<float>> DecodeSessionRunner::step_logits(const StepContext& ctx) {
  auto pending = pending_tokens();
  if (!pending) return std::unexpected(pending.error());
  if (auto ok = prefill_window_chunks(ctx, *pending); !ok) return std::unexpected(ok.error());
  const std::uint64_t n = pending->tokens.size();
  if (!has_session_kind()) {
    // With a window on, page rows are written at the windowed KV length rather than at the
    // absolute start position.
    const std::uint64_t base = window_on() ? window_kv_len : pending->start;
    auto outputs = run_step(ctx.session, pending->tokens, pending->start);
    if (!outputs) return std::unexpected(outputs.error());
    if (carries_kv) {
      if (auto ok = account_host_step(ctx, *outputs, base, n); !ok) return std::unexpected(ok.error());
      fed_tokens += n;
      if (auto ok = apply_window_to_pages(ctx.cache, ctx.sequence, window_tokens, sink_tokens); !ok) {
        return std::unexpected(ok.error());
      }
    }
    return last_logits_row(ctx.session.output_names(), *outputs, io.logits_output);
  }
  // Asking for one row means only the final position's logits are converted, even for a long
  // prompt.
  auto rows = prepare_step(pending->tokens, pending->start, 1);
  if (!rows) return std::unexpected(rows.error());
  if (auto r = ctx.cache.reserve_tokens(ctx.sequence, n); !r) {
    return std::unexpected(reserve_error(ctx, r.error()));
  }
  fed_tokens += n;
  // Checked after the reservation and the fed-count update, so those stand even when no logits
  // come back.
  if (rows->empty()) {
    return std::unexpected(EngineError(ctx.draft ? "draft decode session produced no logits"
                                                 : "decode session produced no logits"));
  }
  return std::move(rows->back());
}

// Validates the tokens, matches the cursor, then prefers the static cache over the decode session.
// Context-overflow errors from either are remapped; with neither present, the runner is
// uninitialized.
Result<std::vector<std::vector<float>>> DecodeSessionRunner::prepare_step(std::span<const std::uint32_t> tokens,
                                                                          std::uint64_t start,
                                                                          std::optional<std::size_t> last) {
  if (tokens.empty()) return std::unexpected(EngineError("decode session step requires at least one input token"));
  if (auto ok = check_vocab(tokens); !ok) return std::unexpected(ok.error());
  if (auto ok = align_cursor(start); !ok) return std::unexpected(ok.error());
  if (auto* s = static_cache()) {
    auto rows = static_cache_step(*s, tokens, last);
    if (!rows) return std::unexpected(remap_context_overflow(rows.error()));
    return rows;
  }
  if (auto* d = decode_session()) {
    auto rows = ort_step_logits(*d, tokens, start, last);
    if (!rows) return std::unexpected(remap_context_overflow(rows.error()));
    return rows;
  }
  return std::unexpected(EngineError("decode session runner not initialized"));
}

}  // namespace corvane::engine::decode
