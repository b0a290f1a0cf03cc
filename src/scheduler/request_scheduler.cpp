/*
 * Queues generation requests and admits them in arrival order while the number running stays below
 * max_running and, when a ledger is set, the ledger grants each request's KV reservation. Requests
 * move from the waiting deque to the running vector, and bytes reserved at admission are kept on
 * the running entry so finish can give the same amount back. Callers enqueue, call admit_next
 * until it returns nothing, report tokens, and call finish per session.
 */
#include "scheduler/request_scheduler.h"

#include <algorithm>
#include <limits>

namespace corvane::scheduler {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Clamps at the uint64 maximum instead of wrapping, so a huge token count reserves everything
// rather than a small wrapped amount.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  // The GCC/Clang builtin reports overflow of the full product, which is then clamped to kMax.
  return __builtin_mul_overflow(a, b, &out) ? kMax : out;
}

}  // namespace

std::uint64_t RequestScheduler::enqueue(std::uint64_t session_id, std::uint64_t prompt_tokens,
                                        std::uint64_t max_new_tokens) {
  // The id is taken once the request is queued: a failed push leaves the scheduler as it was.
  const std::uint64_t id = next_request_id_;
  waiting_.push_back(QueuedRequest{id, session_id, prompt_tokens, max_new_tokens});
  ++next_request_id_;
  return id;
}

std::uint64_t RequestScheduler::reservation(std::uint64_t prompt_tokens,
                                            std::uint64_t max_new_tokens) const {
  // With no bytes_per_token set, every request reserves 0 bytes, so the ledger always grants it.
  if (!config_.bytes_per_token) return 0;
  std::uint64_t tokens = saturating_add(prompt_tokens, max_new_tokens);
  // Example: prompt 10 + 7 new tokens with 8-token pages gives 17, and 17 % 8 = 1 adds 7 to reach
  // 24; at 2 bytes per token that reserves 48.
  if (const std::uint64_t page = config_.tokens_per_page.value_or(0); page > 0 && tokens % page != 0) {
    tokens = saturating_add(tokens, page - tokens % page);
  }
  return saturating_mul(tokens, *config_.bytes_per_token);
}

std::optional<Admission> RequestScheduler::admit_next() {
  // Declining here leaves the queue untouched; only the ledger check below removes a request
  // without admitting it.
  if (running_.size() >= config_.max_running || waiting_.empty()) return std::nullopt;
  // Room for the entry first: once the ledger holds the bytes, nothing may fail before the
  // running entry that gives them back exists.
  running_.reserve(running_.size() + 1);
  const QueuedRequest head = waiting_.front();
  waiting_.pop_front();
  const std::uint64_t bytes = reservation(head.prompt_tokens, head.max_new_tokens);
  // The head is already popped, so a denied request is dropped, not retried; the caller sees
  // nullopt just as for a full or empty scheduler.
  if (ledger_ && !ledger_->try_reserve(bytes)) return std::nullopt;
  running_.push_back(RunningRequest{head.session_id, head.request_id, head.prompt_tokens, 0,
                                    head.max_new_tokens, bytes});
  return Admission{head.request_id, head.session_id};
}

// Only the first running entry of the session counts the token; an unknown session is ignored.
void RequestScheduler::record_token(std::uint64_t session_id) {
  auto it = std::find_if(running_.begin(), running_.end(),
                         [&](const RunningRequest& r) { return r.session_id == session_id; });
  if (it != running_.end()) ++it->generated_tokens;
}

void RequestScheduler::finish(std::uint64_t session_id) {
  // Every waiting request of the session goes, but only the first running one is ended below.
  std::erase_if(waiting_, [&](const QueuedRequest& q) { return q.session_id == session_id; });
  auto it = std::find_if(running_.begin(), running_.end(),
                         [&](const RunningRequest& r) { return r.session_id == session_id; });
  if (it == running_.end()) return;
  // The ledger gets back exactly what admit_next reserved, even if the config has changed since.
  const std::uint64_t bytes = it->reserved_bytes;
  running_.erase(it);
  if (ledger_) ledger_->release(bytes);
}

}  // namespace corvane::scheduler
