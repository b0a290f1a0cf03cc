# Third-party dependencies. Debian packages come from the system; ONNX Runtime comes from the
# folder scripts/bootstrap fills ($CORVANE_DEPS, default ~/.cache/corvane-deps).

if(DEFINED ENV{CORVANE_DEPS})
  set(_corvane_deps_default "$ENV{CORVANE_DEPS}")
else()
  set(_corvane_deps_default "$ENV{HOME}/.cache/corvane-deps")
endif()
set(CORVANE_DEPS "${_corvane_deps_default}" CACHE PATH "Folder filled by scripts/bootstrap")

set(CORVANE_ORT_ROOT "${CORVANE_DEPS}/onnxruntime-1.29")
if(NOT EXISTS "${CORVANE_ORT_ROOT}/include/onnxruntime_c_api.h")
  message(FATAL_ERROR "ONNX Runtime not found under ${CORVANE_ORT_ROOT}: run scripts/bootstrap")
endif()
# The library's SONAME is libonnxruntime.so.1; programs find it by that name.
set(CORVANE_ORT_LIBRARY "${CORVANE_ORT_ROOT}/lib/libonnxruntime.so.1")
add_library(onnxruntime::onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime::onnxruntime PROPERTIES
  IMPORTED_LOCATION "${CORVANE_ORT_LIBRARY}"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${CORVANE_ORT_ROOT}/include")

find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(Threads REQUIRED)
# Debian's interpreter: it has the packages the tests use (numpy, onnx, pytest), which the
# first python3 on PATH may lack.
set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Python interpreter")
find_package(Python3 3.11 EXACT REQUIRED COMPONENTS Interpreter Development.Module)

if(CORVANE_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(CORVANE_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
