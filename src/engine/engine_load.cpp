// Engine::load: a model package directory becomes a ready engine, step by step; the first
// failing step decides the error and everything built before it is released.

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <utility>

#include "common/checked.h"
#include "common/error.h"
#include "common/excerpt.h"
#include "common/logging.h"
#include "common/utf8.h"
#include "engine/decode/kv_tensors.h"
#include "engine/decode/runner.h"
#include "engine/engine.h"
#include "engine/graph_scan.h"
#include "engine/load_helpers.h"
#include "genai_config/genai_config.h"
#include "metadata/metadata_loader.h"

namespace corvane::engine {

namespace {

auto log() { return common::logger("corvane_engine::engine"); }

// CORVANE_KV_MAX_LEN as a cap: an optional "+" and decimal digits, trimmed, not 0, within u64.
std::optional<std::uint64_t> kv_max_len_cap() {
  const char* raw = std::getenv("CORVANE_KV_MAX_LEN");
  if (raw == nullptr) return std::nullopt;
  std::string_view text(raw);
  // The cast to unsigned char keeps std::isspace defined for bytes above 0x7F.
  auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  // Only one leading '+' is dropped; "++5" reaches the digit loop with a '+' and yields no cap.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // A value that is blank or only "+" sets no cap.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  // For example "  +4096 " yields 4096; any other character anywhere gives no cap rather than an
  // error.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // A number too large for u64 also means no cap, not a clamp to the maximum.
    auto next = common::checked_mul<std::uint64_t>(value, 10);
    if (!next) return std::nullopt;
    auto sum = common::checked_add<std::uint64_t>(*next, static_cast<std::uint64_t>(c - '0'));
    if (!sum) return std::nullopt;
    value = *sum;
  }
  // Zero is treated as unset, so it never shrinks a length to nothing.
  if (value == 0) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> capped(std::optional<std::uint64_t> value, std::optional<std::uint64_t> cap) {
  // The smaller of the two when both exist: value 8192 with cap 4096 gives 4096. An absent value
  // stays absent even with a cap, and an absent cap leaves the value alone.
  if (value && cap && *cap < *value) return cap;
  return value;
}

// The KV element type name of the decoder's first past key/value input, for the genai_config
// conversion.
std::optional<std::string> first_past_kv_type_name(const ort::Session& session) {
  for (const auto& input : session.inputs()) {
    if (!decode::past_kv_role(input.name)) continue;
    // Only the first past-KV input decides; an element type outside the three names gives no name,
    // and later inputs are not consulted.
    switch (input.element_type) {
      case ort::TensorElementType::Float32: return "float32";
      case ort::TensorElementType::Float16: return "float16";
      case ort::TensorElementType::BFloat16: return "bfloat16";
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

// The metadata file was read when the package was resolved; it is not read again.
Result<metadata::InferenceMetadata> load_metadata(model_files::ModelFiles& files, const ort::Session& session) {
  // A metadata entry exists when the package had a metadata file; its earlier read error surfaces
  // here rather than falling back to genai_config.json.
  if (files.metadata) {
    auto& metadata = *files.metadata;
    if (!metadata) return std::unexpected(EngineError(fmt::format("Failed to load metadata: {}", metadata.error().to_string())));
    return std::move(*metadata);
  }
  // The decoder's input and output names are passed so the conversion can match them against
  // genai_config.json.
  genai_config::GraphPorts ports{graph_ports(session.inputs()), graph_ports(session.outputs())};
  auto converted = genai_config::load_inference_metadata(files.model_dir, first_past_kv_type_name(session), ports);
  if (!converted) {
    return std::unexpected(
        EngineError(fmt::format("Failed to convert genai_config.json: {}", converted.error().to_string())));
  }
  // The conversion result is an optional inside the expected: present means genai_config.json
  // existed and was converted, empty means neither file exists and defaults apply.
  if (*converted) {
    log()->info(
        "No inference_metadata.yaml found; derived inference metadata from genai_config.json (onnxruntime-genai "
        "compatibility)");
    return std::move(**converted);
  }
  log()->warn("No inference metadata found, using defaults");
  return metadata::InferenceMetadata{};
}

// The tokenizer step has the package readers' exception boundary: whatever runs out of memory
// in it, the error names the tokenizer file.
struct LoadedTokenizer {
  std::unique_ptr<tokenizer::Tokenizer> tokenizer;
  std::vector<std::uint32_t> eos_token_ids;
};

Result<LoadedTokenizer> load_tokenizer(const std::filesystem::path& path) {
  // Three callbacks: the normal load, one that builds the error from a caught text and the
  // tokenizer path, and a noexcept one that returns the fixed out-of-memory message.
  return common::catch_exceptions(
      [&]() -> Result<LoadedTokenizer> {
        auto tokenizer = tokenizer::Tokenizer::from_file(path);
        if (!tokenizer) {
          return std::unexpected(EngineError(fmt::format(
              "Failed to load tokenizer: {}", ort::OrtError::tokenizer(tokenizer.error().message()).to_string())));
        }
        LoadedTokenizer loaded{std::make_unique<tokenizer::Tokenizer>(std::move(*tokenizer)), {}};
        // End-of-sequence discovery needs both the file path and the constructed tokenizer, so it
        // runs after construction.
        auto eos = model_files::discover_eos_token_ids(path, *loaded.tokenizer);
        if (!eos) return std::unexpected(EngineError(fmt::format("Failed to load tokenizer: {}", eos.error().to_string())));
        loaded.eos_token_ids = std::move(*eos);
        return loaded;
      },
      [&](std::string_view what) -> Result<LoadedTokenizer> {
        return std::unexpected(EngineError(fmt::format(
            "Failed to load tokenizer: {}",
            ort::OrtError::tokenizer(fmt::format("failed to load tokenizer from {}: {}", common::display_path(path), what))
                .to_string())));
      },
      []() noexcept -> Result<LoadedTokenizer> { return std::unexpected(EngineError(std::string(common::kOutOfMemory))); });
}

kv::PagedKvCache make_cache(const std::optional<kv_bridge::KvIoMapping>& mapping, std::uint64_t page_size,
                            std::uint64_t num_pages) {
  // Without a KV mapping the cache keeps only page bookkeeping.
  if (!mapping) return kv::PagedKvCache(page_size, num_pages);
  // With a mapping the page size comes from the mapping, not from the page_size argument, and each
  // layer gets tensor storage in the mapping's dtype.
  return kv::PagedKvCache::with_tensor_storage(mapping->page_size, mapping->storage_dtype, mapping->layer_configs(),
                                               num_pages);
}

}  // namespace

Engine::~Engine() = default;

std::expected<std::unique_ptr<Engine>, EngineError> Engine::from_dir(const std::string& model_dir,
                                                                     EngineConfig config) {
  // Uses a session plan derived from the runtime configuration; load can be called directly with
  // any other plan.
  return load(model_dir, std::move(config), ort::SessionPlan::from_runtime_config());
}

std::expected<std::unique_ptr<Engine>, EngineError> Engine::load(const std::string& model_dir, EngineConfig config,
                                                                 ort::SessionPlan plan) {
  std::unique_ptr<Engine> engine(new Engine());

  // 1. Package files.
  auto files = model_files::resolve_model_dir(model_dir);
  if (!files) {
    return std::unexpected(EngineError(fmt::format("Failed to resolve model directory: {}", files.error().to_string())));
  }

  // 2. Backend: every model runs on ONNX Runtime here.
  if (auto ok = require_ort_backend(config.decode_backend); !ok) return std::unexpected(ok.error());

  // 3. Graph capture over control flow only warns.
  if (plan.has_nvidia_device() && plan.graph_capture) warn_graph_capture_control_flow(files->decoder_path);

  // 4. Environment.
  auto environment = ort::OrtEnvironment::create("corvane-engine");
  if (!environment) {
    return std::unexpected(
        EngineError(fmt::format("Failed to create ORT environment: {}", environment.error().to_string())));
  }
  // The environment is stored in the engine before any session is created from it, and the draft
  // session below reuses it.
  engine->environment_.emplace(std::move(*environment));

  // 5. Decoder session. No hint to try another backend: the native one is refused in this build,
  // so following it could never help.
  auto session = ort::Session::create(*engine->environment_, files->decoder_path, plan);
  if (!session) {
    return std::unexpected(EngineError(fmt::format("Failed to load ORT session: {}", session.error().to_string())));
  }
  engine->session_ = std::move(*session);
  // A reference into the engine's own session, valid as long as the engine is; later steps read
  // the decoder's inputs and outputs through it.
  const ort::Session& decoder = *engine->session_;

  // 6. Metadata.
  auto metadata = load_metadata(*files, decoder);
  if (!metadata) return std::unexpected(metadata.error());
  engine->metadata_ = std::move(*metadata);

  // 7. Capabilities.
  const auto supported = metadata::metadata_loader::supported_capabilities();
  // A present result lists the capabilities the metadata requires but this loader lacks, and the
  // load stops with that list.
  if (auto unsupported = engine->metadata_.unsupported_capabilities(supported)) {
    return std::unexpected(
        EngineError(metadata::MetadataError::unsupported_capabilities(std::move(*unsupported)).to_string()));
  }

  // 8. KV length and layout.
  const auto cap = kv_max_len_cap();
  const auto& model = engine->metadata_.model;
  // The cap from CORVANE_KV_MAX_LEN only lowers a known maximum; a model without
  // max_sequence_length stays unbounded here.
  const std::optional<std::uint64_t> max_length = capped(model ? model->max_sequence_length : std::nullopt, cap);
  const std::optional<std::uint64_t> gqa_length =
      capped(decode::detect_group_query_attention(engine->metadata_), cap);
  std::optional<std::uint64_t> sliding_window;
  std::uint64_t sink_tokens = 0;
  if (model && model->attention) {
    sliding_window = model->attention->sliding_window;
    // An absent sliding window is allowed; an explicit zero is rejected before the layout is
    // chosen.
    if (sliding_window && *sliding_window == 0) {
      return std::unexpected(EngineError("model.attention.sliding_window must be greater than zero"));
    }
    sink_tokens = model->attention->sink_tokens.value_or(0);
  }
  // Layout choice uses the capped lengths, so CORVANE_KV_MAX_LEN also limits a static cache's
  // size.
  auto layout = decode::select_kv_layout(decoder, max_length, gqa_length, sliding_window, sink_tokens);
  if (!layout) return std::unexpected(layout.error());
  engine->kv_layout_ = *layout;

  // 9. Tokenizer and its end-of-sequence ids.
  auto loaded_tokenizer = load_tokenizer(files->tokenizer_path);
  if (!loaded_tokenizer) return std::unexpected(loaded_tokenizer.error());
  engine->tokenizer_ = std::move(loaded_tokenizer->tokenizer);
  engine->eos_token_ids_ = std::move(loaded_tokenizer->eos_token_ids);
  // The decoder's vocabulary, from its logits output's static last dimension.
  const auto& io = engine->metadata_.model ? engine->metadata_.model->io : std::nullopt;
  // Either the logits output named in the metadata's io section or the default lookup when none is
  // named; the result is also what the draft's vocabulary is checked against.
  engine->vocab_size_ = decode::static_logits_width(decoder.outputs(), io ? io->logits_output : std::nullopt);

  // 10. Fill-in-the-middle tokens.
  auto fim = model_files::read_tokenizer_config(files->model_dir);
  if (!fim) return std::unexpected(fim.error());
  // Read from the model directory, not from the tokenizer file loaded above; an error in that
  // config fails the load.
  engine->fim_tokens_ = std::move(*fim);

  // KV page settings. Page ids are 32-bit, and a cache without pages fails every request.
  constexpr std::uint64_t kPageIdSpace = std::uint64_t{1} << 32;
  if (config.num_gpu_pages == 0) {
    return std::unexpected(EngineError(
        "num_gpu_pages must be greater than zero; pass the number of KV pages the engine may keep in its "
        "device budget (default 1024)"));
  }
  // Exactly 2^32 pages pass, since ids 0 to 2^32 - 1 cover them.
  if (config.num_gpu_pages > kPageIdSpace) {
    return std::unexpected(EngineError(fmt::format(
        "num_gpu_pages {} exceeds the 32-bit page id space; pass at most {}", config.num_gpu_pages, kPageIdSpace)));
  }
  // A page never holds more tokens than the model's context, and its buffers are allocated
  // whole: a larger page size only makes every page bigger.
  std::optional<std::uint64_t> context = max_length;
  // A static cache with a capacity bounds the context: with max_length 8192 and capacity 4096 the
  // context is 4096; with max_length absent the capacity alone is used.
  if (engine->kv_layout_.kind == decode::DecodeRunnerMode::Kind::StaticCache && engine->kv_layout_.static_capacity > 0) {
    context = std::min(context.value_or(engine->kv_layout_.static_capacity), engine->kv_layout_.static_capacity);
  }
  // With a context of 4096, page_size 8000 drops to 4096 while the default 16 is unchanged; a zero
  // or unknown context leaves page_size as configured.
  if (context && *context > 0 && config.page_size > *context) {
    log()->debug("page_size {} lowered to the model's context of {} tokens", config.page_size, *context);
    config.page_size = *context;
  }

  // 11. KV pairing.
  auto mapping = kv_bridge::map_present_to_past(decoder, config.page_size, config.kv_storage_dtype);
  if (!mapping) return std::unexpected(mapping.error());
  // The mapping may be empty: the page-byte, cache and connector steps below fall back to
  // layerless forms then.
  engine->kv_io_mapping_ = std::move(*mapping);

  // 12. Page bytes.
  std::vector<scheduler::KvLayerShape> shapes;
  if (engine->kv_io_mapping_) {
    for (const auto& dims : engine->kv_io_mapping_->layer_dims) {
      shapes.push_back(scheduler::KvLayerShape{dims.kv_heads, dims.head_dim});
    }
  }
  // The third argument is true for any storage dtype other than F32.
  auto page = scheduler::kv_page_bytes(
      engine->kv_io_mapping_ ? std::optional<std::span<const scheduler::KvLayerShape>>(shapes) : std::nullopt,
      config.page_size, config.kv_storage_dtype != kv::KvStorageDtype::F32);
  // Page-size errors are only rendered as their scheduler message, with no step prefix.
  if (!page) return std::unexpected(EngineError(std::string(scheduler::to_string(page.error()))));

  // 13. Resource governor. Pages live in host memory unless a GPU keeps them, so without one the
  // budget is a share of this machine's memory.
  const bool on_gpu = plan.has_nvidia_device();
  // The GPU governor works from the configured limits alone; the host one also reads this
  // machine's memory totals.
  auto governor =
      on_gpu ? scheduler::build_resource_governor(config.resource_limits, page->page_bytes, page->tokens_per_page)
             : scheduler::build_host_resource_governor(config.resource_limits,
                                                       std::make_shared<scheduler::SystemMemory>(), page->page_bytes,
                                                       page->tokens_per_page);
  if (!governor) {
    return std::unexpected(
        EngineError(fmt::format("Failed to initialize Resource Governor: {}", governor.error().to_string())));
  }
  engine->resources_ = std::move(*governor);
  engine->page_bytes_ = page->page_bytes;
  // Names the limit that bounds the KV budget, as used in the debug line below.
  engine->budget_setting_ = on_gpu ? "resource_limits.vram_limit" : "resource_limits.host_ram_limit";

  // 14. Scheduler.
  scheduler::RequestSchedulerConfig scheduler_config;
  scheduler_config.max_running = config.max_running;
  scheduler_config.tokens_per_page = page->tokens_per_page;
  // Without a configured value the reservation is page bytes per token rounded up: 1000 B over 16
  // tokens gives 62 + 1 = 63 B.
  scheduler_config.bytes_per_token =
      config.bytes_per_token ? *config.bytes_per_token
                             : page->page_bytes / page->tokens_per_page + (page->page_bytes % page->tokens_per_page != 0);
  // The scheduler admits requests against the governor's host ledger, the same ledger the prefix
  // cache is charged to.
  engine->scheduler_ =
      std::make_unique<scheduler::RequestScheduler>(scheduler_config, engine->resources_->host_ledger());
  engine->bytes_per_token_configured_ = config.bytes_per_token.has_value();
  // The prefix cache keeps at most half of the KV budget and half of the pages, so that a
  // running request always finds room beside the recorded prefixes; what it keeps is charged
  // to the same ledger as the requests (see Engine::charge_prefix_cache).
  const scheduler::ResourceSnapshot figures = engine->resources_->snapshot();
  // With 1024 pages the page cap is 512; a 64 MiB budget with 128 KiB pages gives 256, so the
  // prefix cache keeps at most 256 pages.
  const std::uint64_t prefix_pages =
      std::min(config.num_gpu_pages / 2, figures.budget.kv_budget_bytes / 2 / page->page_bytes);
  {
    const auto memory = on_gpu ? "VRAM" : "host memory";
    log()->debug(
        "KV budget from {}: {} B ({} of the {} ceiling of {} B); page of {} tokens = {} B, {} pages fit; {} B per "
        "token reserved at admission; prefix cache keeps at most {} pages ({} B); num_gpu_pages {}",
        memory, figures.budget.kv_budget_bytes, engine->budget_setting_, on_gpu ? "vram" : "host RAM",
        on_gpu ? figures.vram_limit_bytes : figures.host_ram_limit_bytes, page->tokens_per_page, page->page_bytes,
        figures.budget.pages, *scheduler_config.bytes_per_token, prefix_pages, prefix_pages * page->page_bytes,
        config.num_gpu_pages);
  }

  // 15. Draft model.
  if (config.draft_model_dir) {
    // The draft package is resolved the same way as the target, but only its decoder path is used
    // below.
    auto draft_files = model_files::resolve_model_dir(*config.draft_model_dir);
    if (!draft_files) {
      return std::unexpected(
          EngineError(fmt::format("Failed to resolve draft model directory: {}", draft_files.error().to_string())));
    }
    // The draft session shares the target's environment and session plan.
    auto draft_session = ort::Session::create(*engine->environment_, draft_files->decoder_path, plan);
    if (!draft_session) {
      return std::unexpected(
          EngineError(fmt::format("Failed to load draft ORT session: {}", draft_session.error().to_string())));
    }
    // What the draft's graph shows of its vocabulary is checked now; the rest at its first step.
    auto draft_vocab = speculative::inspect_draft_vocab(draft_files->decoder_path, **draft_session);
    // A vocabulary the draft's graph shows as different from the target's fails the load here.
    if (auto ok = speculative::check_draft_vocab(draft_vocab, engine->vocab_size_); !ok) {
      return std::unexpected(ok.error());
    }
    // The draft layout uses the target's capped max_length but no GQA length, sliding window or
    // sink tokens.
    auto draft_layout = decode::select_kv_layout(**draft_session, max_length, std::nullopt, std::nullopt, 0);
    if (!draft_layout) return std::unexpected(draft_layout.error());
    // Draft KV is always stored as F32, whatever kv_storage_dtype the target uses.
    auto draft_mapping = kv_bridge::map_present_to_past(**draft_session, config.page_size, kv::KvStorageDtype::F32);
    if (!draft_mapping) return std::unexpected(draft_mapping.error());
    // The draft cache gets the same page count as the target's.
    auto draft_cache = make_cache(*draft_mapping, config.page_size, config.num_gpu_pages);
    engine->draft_.emplace(DraftModel{std::move(*draft_session), *draft_layout, std::move(*draft_mapping),
                                      std::move(draft_cache), draft_vocab});
  }

  // 16. Target KV cache.
  engine->kv_cache_ = make_cache(engine->kv_io_mapping_, config.page_size, config.num_gpu_pages);

  // 17. Default speculative method: the configured one, the draft model, the metadata's MTP
  // head, the package's shared-KV proposer, or none.
  std::optional<speculative::MtpProposerConfig> mtp_config;
  const auto& decoder_outputs = engine->session_->outputs();
  // A configured method always wins; only an MTP head among them needs the MTP set-up below.
  if (config.speculative_method) {
    engine->default_speculative_method_ = config.speculative_method;
    if (const auto* head = std::get_if<speculative::MtpHeadSpec>(&*config.speculative_method)) {
      mtp_config.emplace(*head);
    }
  } else if (engine->draft_) {
    // A draft directory without a configured method makes the draft model the default.
    engine->default_speculative_method_ = speculative::SpeculativeMethod(speculative::DraftModel{});
  } else {
    // An error in the MTP metadata fails the load, not just the proposer choice.
    auto from_metadata = speculative::resolve_mtp_metadata(engine->metadata_, files->model_dir, decoder_outputs);
    if (!from_metadata) return std::unexpected(from_metadata.error());
    if (*from_metadata) {
      mtp_config = std::move(**from_metadata);
      engine->default_speculative_method_ = speculative::SpeculativeMethod(mtp_config->head);
    } else {
      // This may leave no default method at all when the package declares no speculator.
      engine->default_speculative_method_ =
          speculative::speculative_method_from_spec(files->speculator, decoder_outputs);
    }
  }
  // The check applies whichever step chose prompt lookup, configured or from the package.
  if (const auto* lookup = engine->default_speculative_method_
                               ? std::get_if<speculative::PromptLookup>(&*engine->default_speculative_method_)
                               : nullptr;
      lookup && (lookup->ngram == 0 || lookup->max_tokens == 0)) {
    return std::unexpected(EngineError("prompt-lookup ngram and max_tokens must be greater than zero"));
  }

  // 18. Proposer set-up: the MTP head, else an EAGLE-3 head, else a shared-KV proposer.
  const speculative::ProposerLoadContext proposer_load{
      decoder_outputs, files->decoder_path, *engine->environment_, plan, engine->vocab_size_,
      engine->kv_io_mapping_ ? std::optional<std::uint64_t>(engine->kv_cache_.table().layer_configs().size())
                             : std::nullopt};
  // Only one proposer is set up, in the order MTP, EAGLE-3, shared-KV; a draft-model or
  // prompt-lookup default sets up none here, and the layer count passed above exists only with a
  // KV mapping.
  if (mtp_config) {
    auto mtp = speculative::setup_mtp_proposer(proposer_load, *mtp_config);
    if (!mtp) return std::unexpected(mtp.error());
    engine->proposers_.mtp.emplace(std::move(*mtp));
  } else if (const auto* eagle3 = engine->default_speculative_method_
                                      ? std::get_if<speculative::Eagle3ProposerSpec>(&*engine->default_speculative_method_)
                                      : nullptr) {
    auto loaded = speculative::setup_eagle3_proposer(proposer_load, *eagle3);
    if (!loaded) return std::unexpected(loaded.error());
    engine->proposers_.eagle3.emplace(std::move(*loaded));
  } else if (const auto* shared = engine->default_speculative_method_
                                      ? std::get_if<speculative::SharedKvModelSpec>(&*engine->default_speculative_method_)
                                      : nullptr) {
    auto loaded = speculative::setup_shared_kv_proposer(proposer_load, *shared);
    if (!loaded) return std::unexpected(loaded.error());
    engine->proposers_.shared_kv.emplace(std::move(*loaded));
  }

  // 19. Connector.
  auto connector = build_kv_connector(
      config.kv_connector, files->model_dir,
      engine->kv_io_mapping_ ? std::optional<std::uint64_t>(engine->kv_io_mapping_->num_layers) : std::nullopt);
  // The connector receives the target's layer count only when a KV mapping exists.
  if (!connector) return std::unexpected(connector.error());
  engine->connector_.emplace(std::move(*connector));

  // 20. Assembly.
  engine->prefix_cache_ = kv::PrefixCache(prefix_pages);
  // A configured 0 becomes 1 drafted token.
  engine->default_num_speculative_tokens_ = effective_num_speculative_tokens(config);
  // Ort is recorded even when Auto was configured, since require_ort_backend has passed.
  engine->decode_backend_ = EngineDecodeBackend::Ort;
  return engine;
}

}  // namespace corvane::engine
