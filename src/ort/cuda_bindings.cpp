/*
 * Loads the CUDA driver and NVRTC libraries at run time and fills their function-pointer tables;
 * it can also compile CUDA source to PTX text. load_with tries each candidate library name in
 * order and resolves every symbol of a table into its slot. A candidate is dropped, and the next
 * one tried, when a required symbol is missing or the acceptance check refuses it. The Loader
 * indirection carries the dynamic-loader calls, and system_loader wires it to dlopen. driver(),
 * nvrtc() and nvrtc_for_driver() each cache one process-wide result in a function-local static, so
 * a failed load is never retried.
 */
#include "ort/cuda_bindings.h"

#include <dlfcn.h>

#include <array>
#include <cstring>
#include <functional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "common/logging.h"

namespace corvane::ort::cuda {
namespace {

// Tried in order, the versioned soname first.
constexpr std::array<const char*, 2> kDriverCandidates = {"libcuda.so.1", "libcuda.so"};
// Newest NVRTC major first, then the unversioned name.
constexpr std::array<const char*, 3> kNvrtcCandidates = {"libnvrtc.so.13", "libnvrtc.so.12", "libnvrtc.so"};

// One entry point: the names it may be exported under (first found wins) and where it goes.
struct Symbol {
  std::array<const char*, 2> names;  // the second may be null
  void* slot;                        // address of a function-pointer member
  // When an optional symbol is absent, its slot stays null and the library is still accepted.
  // Users such as driver_version and nvrtc_status test for null before calling.
  bool required = true;
};

// Erases the address of a function-pointer member to void*, so load_with can write a resolved
// symbol into it.
template <typename Fn>
void* slot_of(Fn*& member) {
  return static_cast<void*>(&member);
}

// An accepted library gives no text; a refused one the reason, and the search goes on.
template <typename Api>
using Acceptance = std::function<std::string(const Api&)>;

// `last` keeps only the most recent candidate's reason, so the final error names the last failure.
// If both driver names fail to open, the text reads "could not load CUDA driver (libcuda):
// libcuda.so: <loader message>".
template <typename Api>
std::expected<Api, std::string> load_with(const detail::Loader& loader, std::span<const char* const> candidates,
                                          const char* what, std::vector<Symbol> (*symbols)(Api&),
                                          const Acceptance<Api>& accept = {}) {
  std::string last = "no candidate library names were tried";
  for (const char* name : candidates) {
    void* library = loader.open(name);
    if (library == nullptr) {
      const char* why = loader.last_error();
      last = fmt::format("{}: {}", name, why == nullptr ? "unknown dynamic loader error" : why);
      continue;
    }
    Api api;
    std::string missing;
    // The symbol list points into this `api`, so resolving fills the table in place before it is
    // returned.
    for (const Symbol& s : symbols(api)) {
      void* found = nullptr;
      for (const char* symbol : s.names) {
        if (symbol != nullptr && (found = loader.symbol(library, symbol)) != nullptr) break;
      }
      // Function and object pointers have the same size and representation on this platform.
      std::memcpy(s.slot, &found, sizeof found);
      // Only the first missing required entry is reported, under its first name.
      if (found == nullptr && s.required && missing.empty()) missing = s.names[0];
    }
    if (!missing.empty()) {
      last = fmt::format("{}: missing symbol {}", name, missing);
      loader.close(library);
      continue;
    }
    if (std::string refused = accept ? accept(api) : std::string(); !refused.empty()) {
      last = fmt::format("{}: {}", name, refused);
      loader.close(library);
      continue;
    }
    return api;  // the library stays open for the life of the process
  }
  return std::unexpected(fmt::format("could not load {}: {}", what, last));
}

std::vector<Symbol> driver_symbols(DriverApi& a) {
  return {
      {{"cuInit"}, slot_of(a.init)},
      {{"cuDeviceGet"}, slot_of(a.device_get)},
      {{"cuDevicePrimaryCtxRetain"}, slot_of(a.primary_ctx_retain)},
      {{"cuDevicePrimaryCtxRelease_v2", "cuDevicePrimaryCtxRelease"}, slot_of(a.primary_ctx_release)},
      {{"cuCtxSetCurrent"}, slot_of(a.ctx_set_current)},
      {{"cuCtxGetCurrent"}, slot_of(a.ctx_get_current)},
      {{"cuCtxSynchronize"}, slot_of(a.ctx_synchronize)},
      {{"cuDeviceGetAttribute"}, slot_of(a.device_get_attribute)},
      {{"cuModuleLoadData"}, slot_of(a.module_load_data)},
      {{"cuModuleUnload"}, slot_of(a.module_unload)},
      {{"cuModuleGetFunction"}, slot_of(a.module_get_function)},
      {{"cuMemAlloc_v2"}, slot_of(a.mem_alloc)},
      {{"cuMemFree_v2"}, slot_of(a.mem_free)},
      {{"cuLaunchKernel"}, slot_of(a.launch_kernel)},
      {{"cuMemcpyDtoH_v2"}, slot_of(a.memcpy_dtoh)},
      {{"cuStreamSynchronize"}, slot_of(a.stream_synchronize)},
      {{"cuGetErrorString"}, slot_of(a.get_error_string)},
      {{"cuDriverGetVersion"}, slot_of(a.driver_get_version), false},
  };
}

std::vector<Symbol> nvrtc_symbols(NvrtcApi& a) {
  return {
      {{"nvrtcCreateProgram"}, slot_of(a.create_program)},
      {{"nvrtcCompileProgram"}, slot_of(a.compile_program)},
      {{"nvrtcGetProgramLogSize"}, slot_of(a.get_program_log_size)},
      {{"nvrtcGetProgramLog"}, slot_of(a.get_program_log)},
      {{"nvrtcGetPTXSize"}, slot_of(a.get_ptx_size)},
      {{"nvrtcGetPTX"}, slot_of(a.get_ptx)},
      {{"nvrtcDestroyProgram"}, slot_of(a.destroy_program)},
      {{"nvrtcGetErrorString"}, slot_of(a.get_error_string)},
      {{"nvrtcGetNumSupportedArchs"}, slot_of(a.get_num_supported_archs), false},
      {{"nvrtcGetSupportedArchs"}, slot_of(a.get_supported_archs), false},
      {{"nvrtcVersion"}, slot_of(a.version), false},
  };
}

// RTLD_LOCAL keeps the library's symbols out of the global namespace, and RTLD_LAZY defers binding
// each function until its first call.
detail::Loader system_loader() {
  return detail::Loader{
      .open = [](const char* name) -> void* { return ::dlopen(name, RTLD_LAZY | RTLD_LOCAL); },
      .last_error = []() -> const char* { return ::dlerror(); },
      .symbol = [](void* library, const char* name) -> void* { return ::dlsym(library, name); },
      .close = [](void* library) { ::dlclose(library); },
  };
}

// Formats the numeric status with NVRTC's own text, or a generic phrase when the string getter is
// absent or returns null.
std::string nvrtc_status(const NvrtcApi& api, NvrtcResult code) {
  const char* text = api.get_error_string != nullptr ? api.get_error_string(code) : nullptr;
  return fmt::format("{} ({})", code, text != nullptr ? text : "unknown NVRTC status");
}

}  // namespace

namespace detail {

std::expected<DriverApi, std::string> load_driver_with(const Loader& loader) {
  return load_with<DriverApi>(loader, kDriverCandidates, "CUDA driver (libcuda)", &driver_symbols);
}

std::expected<NvrtcApi, std::string> load_nvrtc_with(const Loader& loader, std::optional<int> driver_version) {
  // PTX carries the ISA version of the NVRTC release that wrote it, and a driver refuses PTX
  // newer than its own CUDA version; a release that does not say its version is taken as it is.
  const Acceptance<NvrtcApi> fits_driver = [driver_version](const NvrtcApi& api) -> std::string {
    int major = 0;
    int minor = 0;
    if (!driver_version || api.version == nullptr || api.version(&major, &minor) != 0) return {};
    // The driver version is encoded as major*1000 + minor*10, so 12040 means 12.4. NVRTC 12.6
    // encodes as 12060, which exceeds 12040, so it is refused and the next candidate is tried.
    if (major * 1000 + minor * 10 <= *driver_version) return {};
    return fmt::format("NVRTC {}.{} writes PTX that the CUDA {}.{} driver cannot load", major, minor,
                       *driver_version / 1000, *driver_version % 1000 / 10);
  };
  return load_with<NvrtcApi>(loader, kNvrtcCandidates, "NVRTC (libnvrtc)", &nvrtc_symbols, fits_driver);
}

}  // namespace detail

std::expected<const DriverApi*, std::string> driver() {
  // Loaded once, never retried; concurrent first callers wait for the one load.
  static const std::expected<DriverApi, std::string> loaded = detail::load_driver_with(system_loader());
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

std::expected<const NvrtcApi*, std::string> nvrtc() {
  static const std::expected<NvrtcApi, std::string> loaded = detail::load_nvrtc_with(system_loader());
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

std::expected<const NvrtcApi*, std::string> nvrtc_for_driver(std::optional<int> driver_version) {
  // One driver per process: the first caller's version decides, and a failure is said once.
  static const std::expected<NvrtcApi, std::string> chosen = [&] {
    // The lambda runs once, so later calls ignore their driver_version argument.
    auto loaded = detail::load_nvrtc_with(system_loader(), driver_version);
    if (!loaded) {
      common::logger("corvane_ort::decode_session")
          ->warn("device sampling is off: {}; the other device roads stay on", loaded.error());
    }
    return loaded;
  }();
  if (!chosen) return std::unexpected(chosen.error());
  return &*chosen;
}

// Gives nullopt when the optional getter is absent, when it returns nonzero, or when it reports a
// non-positive version.
std::optional<int> driver_version(const DriverApi& api) {
  int version = 0;
  if (api.driver_get_version == nullptr || api.driver_get_version(&version) != 0 || version <= 0) return std::nullopt;
  return version;
}

// Falls back to a fixed phrase when the getter is absent, fails, or yields null.
std::string driver_error_text(const DriverApi& api, CuResult code) {
  const char* text = nullptr;
  if (api.get_error_string == nullptr || api.get_error_string(code, &text) != 0 || text == nullptr) {
    text = "unrecognized CUDA error";
  }
  return fmt::format("CUDA driver error {} ({})", code, text);
}

std::expected<std::string, std::string> compile_to_ptx(const NvrtcApi& api, std::string_view source,
                                                       const char* name, std::string_view architecture) {
  // Copied into a std::string so the source handed to NVRTC is NUL-terminated.
  const std::string text(source);
  NvrtcProgram program = nullptr;
  if (NvrtcResult r = api.create_program(&program, text.c_str(), name, 0, nullptr, nullptr); r != 0) {
    return std::unexpected(fmt::format("nvrtcCreateProgram failed: {}", nvrtc_status(api, r)));
  }
  // Destroyed on every path once created.
  struct Destroy {
    const NvrtcApi& api;
    NvrtcProgram& program;
    ~Destroy() {
      if (program != nullptr) (void)api.destroy_program(&program);
    }
  } destroy{api, program};

  const std::string option = fmt::format("--gpu-architecture={}", architecture);
  const char* options[] = {option.c_str()};
  if (NvrtcResult r = api.compile_program(program, 1, options); r != 0) {
    std::string log;
    std::size_t size = 0;
    // The log is read only when its size is known and positive. The buffer has one extra NUL, so
    // the text is terminated either way.
    if (api.get_program_log_size(program, &size) == 0 && size > 0) {
      std::vector<char> buffer(size + 1, '\0');
      if (api.get_program_log(program, buffer.data()) == 0) log = buffer.data();
    }
    return std::unexpected(fmt::format("nvrtcCompileProgram failed: {}; options: {}; log: {}", nvrtc_status(api, r),
                                       option, log.empty() ? "<empty>" : log));
  }
  std::size_t size = 0;
  if (NvrtcResult r = api.get_ptx_size(program, &size); r != 0) {
    return std::unexpected(fmt::format("nvrtcGetPTXSize failed: {}", nvrtc_status(api, r)));
  }
  // One extra byte keeps the PTX NUL-terminated, whether or not the reported size counts the
  // terminator.
  std::vector<char> ptx(size + 1, '\0');
  if (NvrtcResult r = api.get_ptx(program, ptx.data()); r != 0) {
    return std::unexpected(fmt::format("nvrtcGetPTX failed: {}", nvrtc_status(api, r)));
  }
  return std::string(ptx.data());  // the PTX text ends at its NUL
}

}  // namespace corvane::ort::cuda
