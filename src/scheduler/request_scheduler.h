#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "scheduler/governor.h"

// Admits generation requests in arrival order under a limit on running requests and the KV
// byte budget of the governor's host ledger.
namespace corvane::scheduler {

struct RequestSchedulerConfig {
  // KV bytes reserved per prompt or generated token; absent reserves nothing.
  std::optional<std::uint64_t> bytes_per_token;
  std::uint64_t max_running = 32;
  // Tokens per KV page: a request's tokens are reserved in whole pages, as its sequence takes
  // them. Absent (or 0): token by token.
  std::optional<std::uint64_t> tokens_per_page;
};

struct QueuedRequest {
  std::uint64_t request_id = 0;
  std::uint64_t session_id = 0;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t max_new_tokens = 0;
  bool operator==(const QueuedRequest&) const = default;
};

struct RunningRequest {
  std::uint64_t session_id = 0;
  std::uint64_t request_id = 0;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t generated_tokens = 0;
  std::uint64_t max_new_tokens = 0;
  std::uint64_t reserved_bytes = 0;
  bool operator==(const RunningRequest&) const = default;
};

struct Admission {
  std::uint64_t request_id = 0;
  std::uint64_t session_id = 0;
  bool operator==(const Admission&) const = default;
};

class RequestScheduler {
 public:
  RequestScheduler(RequestSchedulerConfig config, std::shared_ptr<HostLedger> ledger)
      : config_(config), ledger_(std::move(ledger)) {}

  // Appends a request to the waiting queue; ids count up from 0.
  std::uint64_t enqueue(std::uint64_t session_id, std::uint64_t prompt_tokens,
                        std::uint64_t max_new_tokens);
  // Admits the head of the queue when a running slot is free and its KV reservation
  // ((prompt + max new tokens, rounded up to whole pages) × bytes per token, saturating) fits in
  // the ledger. A head whose
  // reservation the ledger denies is dropped from the queue: a request the budget cannot take
  // now must not block every request behind it.
  std::optional<Admission> admit_next();
  // One more generated token for the session's running request.
  void record_token(std::uint64_t session_id);
  // Ends the session's running request and returns its reservation to the ledger; also drops
  // any request of the session still waiting. A no-op for a session with neither.
  void finish(std::uint64_t session_id);

  // The bytes a request of this size reserves.
  std::uint64_t reservation(std::uint64_t prompt_tokens, std::uint64_t max_new_tokens) const;

  const std::deque<QueuedRequest>& waiting() const { return waiting_; }
  const std::vector<RunningRequest>& running() const { return running_; }
  const RequestSchedulerConfig& config() const { return config_; }

 private:
  RequestSchedulerConfig config_;
  std::shared_ptr<HostLedger> ledger_;
  std::uint64_t next_request_id_ = 0;
  std::deque<QueuedRequest> waiting_;
  std::vector<RunningRequest> running_;
};

}  // namespace corvane::scheduler
