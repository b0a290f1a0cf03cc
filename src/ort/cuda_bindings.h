#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ort/error.h"

// The CUDA driver and NVRTC, opened by name at run time (never linked). Only the entry points the
// device sampler calls are declared here, with the C signatures the libraries export; the handle
// types are opaque pointers and the result codes plain ints, as in the libraries' ABI.
namespace corvane::ort::cuda {

using CuResult = int;
using CuDevice = int;
using CuContext = struct CuContextOpaque*;
using CuModule = struct CuModuleOpaque*;
using CuFunction = struct CuFunctionOpaque*;
using CuStream = struct CuStreamOpaque*;
using CuDevicePtr = unsigned long long;  // NOLINT: the driver's CUdeviceptr

inline constexpr int kAttributeComputeCapabilityMajor = 75;
inline constexpr int kAttributeComputeCapabilityMinor = 76;

struct DriverApi {
  CuResult (*init)(unsigned flags) = nullptr;                                       // cuInit
  CuResult (*device_get)(CuDevice* device, int ordinal) = nullptr;                 // cuDeviceGet
  CuResult (*primary_ctx_retain)(CuContext* context, CuDevice device) = nullptr;   // cuDevicePrimaryCtxRetain
  CuResult (*primary_ctx_release)(CuDevice device) = nullptr;                      // cuDevicePrimaryCtxRelease_v2
  CuResult (*ctx_set_current)(CuContext context) = nullptr;                        // cuCtxSetCurrent
  CuResult (*ctx_get_current)(CuContext* context) = nullptr;                       // cuCtxGetCurrent
  CuResult (*ctx_synchronize)() = nullptr;                                         // cuCtxSynchronize
  CuResult (*device_get_attribute)(int* value, int attribute, CuDevice device) = nullptr;
  CuResult (*module_load_data)(CuModule* module, const void* image) = nullptr;     // cuModuleLoadData
  CuResult (*module_unload)(CuModule module) = nullptr;                            // cuModuleUnload
  CuResult (*module_get_function)(CuFunction* function, CuModule module, const char* name) = nullptr;
  CuResult (*mem_alloc)(CuDevicePtr* pointer, std::size_t bytes) = nullptr;        // cuMemAlloc_v2
  CuResult (*mem_free)(CuDevicePtr pointer) = nullptr;                             // cuMemFree_v2
  CuResult (*launch_kernel)(CuFunction function, unsigned grid_x, unsigned grid_y, unsigned grid_z,
                            unsigned block_x, unsigned block_y, unsigned block_z, unsigned shared_bytes,
                            CuStream stream, void** params, void** extra) = nullptr;  // cuLaunchKernel
  CuResult (*memcpy_dtoh)(void* host, CuDevicePtr device, std::size_t bytes) = nullptr;  // cuMemcpyDtoH_v2
  CuResult (*stream_synchronize)(CuStream stream) = nullptr;                       // cuStreamSynchronize
  CuResult (*get_error_string)(CuResult code, const char** text) = nullptr;        // cuGetErrorString
  // Optional: the CUDA version the driver supports, 1000 * major + 10 * minor.
  CuResult (*driver_get_version)(int* version) = nullptr;                          // cuDriverGetVersion
};

using NvrtcResult = int;
using NvrtcProgram = struct NvrtcProgramOpaque*;

struct NvrtcApi {
  NvrtcResult (*create_program)(NvrtcProgram* program, const char* source, const char* name, int header_count,
                                const char* const* headers, const char* const* include_names) = nullptr;
  NvrtcResult (*compile_program)(NvrtcProgram program, int option_count, const char* const* options) = nullptr;
  NvrtcResult (*get_program_log_size)(NvrtcProgram program, std::size_t* size) = nullptr;
  NvrtcResult (*get_program_log)(NvrtcProgram program, char* log) = nullptr;
  NvrtcResult (*get_ptx_size)(NvrtcProgram program, std::size_t* size) = nullptr;
  NvrtcResult (*get_ptx)(NvrtcProgram program, char* ptx) = nullptr;
  NvrtcResult (*destroy_program)(NvrtcProgram* program) = nullptr;
  const char* (*get_error_string)(NvrtcResult code) = nullptr;  // nvrtcGetErrorString
  // Optional (not needed to compile): the architectures this NVRTC can target.
  NvrtcResult (*get_num_supported_archs)(int* count) = nullptr;
  NvrtcResult (*get_supported_archs)(int* archs) = nullptr;
  // Optional: the NVRTC release; a driver loads the PTX of releases up to its own CUDA version.
  NvrtcResult (*version)(int* major, int* minor) = nullptr;  // nvrtcVersion
};

// The process-wide driver and NVRTC, each loaded once on first use; a failed load is kept and
// reported again ("could not load CUDA driver (libcuda): ..."). Returns the table or the text.
std::expected<const DriverApi*, std::string> driver();
std::expected<const NvrtcApi*, std::string> nvrtc();
// The newest NVRTC whose PTX a driver of CUDA version `driver_version` (cuDriverGetVersion's
// 1000 * major + 10 * minor; none when unknown: any) can load. Chosen once per process; when none
// fits, the reason is logged once and returned on every call.
std::expected<const NvrtcApi*, std::string> nvrtc_for_driver(std::optional<int> driver_version);
// cuDriverGetVersion's answer, when the driver exports it and it succeeds.
std::optional<int> driver_version(const DriverApi& api);

// "{code} ({description})" for a driver result, the description from cuGetErrorString.
std::string driver_error_text(const DriverApi& api, CuResult code);

// Compiles `source` (registered under `name`) to PTX for `architecture` ("compute_86"), passing
// "--gpu-architecture=" with it as the only option. The error names the failing NVRTC step and
// its status, and for a failed compilation the options and the compile log.
std::expected<std::string, std::string> compile_to_ptx(const NvrtcApi& api, std::string_view source,
                                                       const char* name, std::string_view architecture);

namespace detail {
// The candidate search with an injectable loader (tests).
struct Loader {
  void* (*open)(const char* name) = nullptr;
  const char* (*last_error)() = nullptr;
  void* (*symbol)(void* library, const char* name) = nullptr;
  void (*close)(void* library) = nullptr;
};
std::expected<DriverApi, std::string> load_driver_with(const Loader& loader);
// With a driver version, a library whose nvrtcVersion is newer than the driver is passed over.
std::expected<NvrtcApi, std::string> load_nvrtc_with(const Loader& loader,
                                                     std::optional<int> driver_version = std::nullopt);
}  // namespace detail

}  // namespace corvane::ort::cuda
