# Third-party dependencies. Debian packages come from the system; ONNX Runtime comes from the
# folder scripts/bootstrap fills ($CORVANE_DEPS, default ~/.cache/corvane-deps).

if(DEFINED ENV{CORVANE_DEPS} AND NOT "$ENV{CORVANE_DEPS}" STREQUAL "")
  set(_corvane_deps_default "$ENV{CORVANE_DEPS}")
else()
  set(_corvane_deps_default "$ENV{HOME}/.cache/corvane-deps")
endif()
set(CORVANE_DEPS "${_corvane_deps_default}" CACHE PATH "Folder filled by scripts/bootstrap")
# The cache would keep the first folder for good: when the environment names another folder
# than at the last configure, follow it. A -DCORVANE_DEPS=... given by hand stays until then.
if(DEFINED _CORVANE_DEPS_FROM_ENV AND NOT _CORVANE_DEPS_FROM_ENV STREQUAL _corvane_deps_default)
  message(STATUS "corvane: CORVANE_DEPS changed from ${_CORVANE_DEPS_FROM_ENV} to ${_corvane_deps_default}")
  set(CORVANE_DEPS "${_corvane_deps_default}" CACHE PATH "Folder filled by scripts/bootstrap" FORCE)
endif()
set(_CORVANE_DEPS_FROM_ENV "${_corvane_deps_default}" CACHE INTERNAL "CORVANE_DEPS (or its default) at the last configure")
message(STATUS "corvane: dependencies from ${CORVANE_DEPS}")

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
