/*
 * Runs one target decode step that returns the next-token logits together with named hidden-state
 * vectors at the last fed position, which is what head proposers read. speculative_hidden_outputs
 * moves the runner through its pending tokens, window prefill, run_step and KV accounting, and
 * only then reads the outputs. target_hidden_state is the one-name form, and
 * read_target_hidden_states slices a single output tensor down to its last position. A call
 * consumes the pending tokens and advances fed_tokens and the cache sequence just as a logits step
 * does.
 */
#include "engine/speculative/target_hidden.h"

#include <algorithm>

#include "common/checked.h"
#include "common/utf8.h"
#include "engine/kv_bridge/kv_transfer.h"

namespace corvane::engine::speculative {

using common::make_error;

namespace {

// Builds text such as "[a, b]", passing each name through debug_quoted, for error messages.
std::string quoted_list(std::span<const std::string> names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += common::debug_quoted(names[i]);
  }
  return out + "]";
}

}  // namespace

std::expected<TargetHiddenStep, EngineError> speculative_hidden_outputs(const decode::StepContext& ctx,
                                                                        decode::DecodeSessionRunner& runner,
                                                                        std::span<const std::string> names) {
  // A runner with a session kind is refused before any token is fed, so neither the runner nor the
  // cache changes.
  if (runner.has_session_kind()) {
    return std::unexpected(make_error(
        "speculative hidden-state outputs {} are not exposed by the optimized decode runner; initialize the target "
        "with the legacy output-preserving decode path",
        quoted_list(names)));
  }
  auto pending = runner.pending_tokens();
  if (!pending) return std::unexpected(pending.error());
  // base is read after prefill_window_chunks, so it reflects whatever that call left in
  // window_kv_len.
  if (auto ok = runner.prefill_window_chunks(ctx, *pending); !ok) return std::unexpected(ok.error());
  const std::uint64_t count = pending->tokens.size();
  // base is where the new KV lands in the pages: the window's KV length when a window is on,
  // otherwise the start position of the pending tokens.
  const std::uint64_t base = runner.window_on() ? runner.window_kv_len : pending->start;
  auto outputs = runner.run_step(ctx.session, pending->tokens, pending->start);
  if (!outputs) return std::unexpected(outputs.error());
  // KV bookkeeping happens only for a runner that carries KV in its outputs. With a page mapping,
  // the present tensors are mirrored into pages at base. Without one, the cache just reserves
  // count slots. Either way fed_tokens then advances by count and the window is applied to the
  // pages.
  if (runner.carries_kv) {
    if (ctx.mapping != nullptr) {
      if (auto ok = kv_bridge::mirror_present_into_pages(ctx.session, *ctx.mapping, ctx.cache, ctx.sequence, *outputs,
                                                         base, count);
          !ok) {
        return std::unexpected(ok.error());
      }
    } else if (auto r = ctx.cache.reserve_tokens(ctx.sequence, count); !r) {
      return std::unexpected(make_error("Failed to advance KV sequence {}: {}", ctx.sequence, r.error().to_string()));
    }
    runner.fed_tokens += count;
    if (auto ok = decode::apply_window_to_pages(ctx.cache, ctx.sequence, runner.window_tokens, runner.sink_tokens);
        !ok) {
      return std::unexpected(ok.error());
    }
  }
  const auto& output_names = ctx.session.output_names();
  TargetHiddenStep step;
  auto row = decode::last_logits_row(output_names, *outputs, runner.io.logits_output);
  if (!row) return std::unexpected(row.error());
  step.logits = std::move(*row);
  // Hidden states are pushed in the order of names, and the first missing or unreadable output
  // fails the whole step. By that point the KV and fed_tokens have already advanced.
  for (const std::string& name : names) {
    auto hidden = read_target_hidden_states(output_names, *outputs, name);
    if (!hidden) return std::unexpected(hidden.error());
    step.hidden_states.push_back(std::move(*hidden));
  }
  return step;
}

std::expected<std::pair<std::vector<float>, std::vector<float>>, EngineError> target_hidden_state(
    const decode::StepContext& ctx, decode::DecodeSessionRunner& runner, const std::string& name) {
  auto step = speculative_hidden_outputs(ctx, runner, std::span<const std::string>(&name, 1));
  if (!step) return std::unexpected(step.error());
  if (step->hidden_states.empty()) {
    return std::unexpected(EngineError("target model did not produce the requested hidden state"));
  }
  // With one requested name, back() is that name's hidden state.
  return std::make_pair(std::move(step->logits), std::move(step->hidden_states.back()));
}

std::expected<std::vector<float>, EngineError> read_target_hidden_states(std::span<const std::string> output_names,
                                                                         std::span<const ort::Tensor> outputs,
                                                                         const std::string& name) {
  // The output is found by position in the session's output names, and that index must also lie
  // inside outputs.
  const auto found = std::ranges::find(output_names, name);
  if (found == output_names.end()) {
    return std::unexpected(make_error("target model did not expose hidden-state output '{}'", name));
  }
  const auto index = static_cast<std::size_t>(found - output_names.begin());
  if (index >= outputs.size()) return std::unexpected(EngineError("hidden-state output index was out of range"));
  const ort::Tensor& tensor = outputs[index];
  auto values = tensor.widen_to_f32();
  if (!values) {
    return std::unexpected(make_error("Failed to read target hidden-state tensor: {}", values.error().to_string()));
  }
  const auto dims = tensor.shape();
  auto unsupported = [&] {
    return make_error("unsupported target hidden-state tensor shape for '{}': {}", name, ort::format_shape(dims));
  };
  // The tensor must have rank 1 to 4, and every dimension must be positive. This also makes
  // positions at least 1, so positions - 1 below cannot wrap.
  if (dims.empty() || dims.size() > 4 || std::ranges::any_of(dims, [](std::int64_t d) { return d <= 0; })) {
    return std::unexpected(unsupported());
  }
  // Ranks 3 and 4 need a batch of 1, so the last position lies in the only batch row.
  if (dims.size() >= 3 && dims[0] != 1) return std::unexpected(unsupported());
  // positions is 1 for rank 1, dims[0] for rank 2, and dims[1] for ranks 3 and 4. Example: [1, 7,
  // 4, 2048] gives positions 7 and width 4 * 2048 = 8192.
  const auto positions = static_cast<std::uint64_t>(dims.size() == 1 ? 1 : dims[dims.size() == 2 ? 0 : 1]);
  std::uint64_t width = static_cast<std::uint64_t>(dims.back());
  if (dims.size() == 4) {
    auto product = common::checked_mul<std::uint64_t>(static_cast<std::uint64_t>(dims[2]), width);
    if (!product) return std::unexpected(EngineError("target HC state width overflow"));
    width = *product;
  }
  // Continuing the example, the offset is 6 * 8192 = 49152, and the last 8192 values start there.
  auto offset = common::checked_mul<std::uint64_t>(positions - 1, width);
  if (!offset) return std::unexpected(EngineError("target HC state offset overflow"));
  // The bound is written as width > size - offset, so offset + width is never computed and cannot
  // overflow.
  if (*offset > values->size() || width > values->size() - *offset) return std::unexpected(unsupported());
  const auto from = values->begin() + static_cast<std::ptrdiff_t>(*offset);
  return std::vector<float>(from, from + static_cast<std::ptrdiff_t>(width));
}

}  // namespace corvane::engine::speculative
