# Shared compile settings and helpers for the project's own targets.

add_library(corvane_options INTERFACE)
target_compile_options(corvane_options INTERFACE -Wall -Wextra)
if(CORVANE_WERROR)
  target_compile_options(corvane_options INTERFACE -Werror)
endif()
if(CORVANE_SANITIZE)
  target_compile_options(corvane_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
    # GCC 12 reports optional<string> members as maybe uninitialized once ASan instruments them.
    -Wno-maybe-uninitialized)
  target_link_options(corvane_options INTERFACE -fsanitize=address,undefined)
endif()

# corvane_module(<module> SOURCES ... DEPS ...): the static library corvane_<module>,
# with src/ as its include root so headers are included as "<module>/<file>.h".
function(corvane_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(corvane_${name} STATIC ${ARG_SOURCES})
  target_include_directories(corvane_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(corvane_${name} PUBLIC ${ARG_DEPS} PRIVATE corvane_options)
endfunction()

# corvane_test(<name> SOURCES ... DEPS ...): a gtest executable registered with ctest.
function(corvane_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_compile_definitions(${name} PRIVATE
    CORVANE_DEPS_DIR="${CORVANE_DEPS}" CORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock
    corvane_options)
  add_test(NAME ${name} COMMAND ${name})
  set(_env ${ARG_ENV})
  if(CORVANE_SANITIZE)
    list(APPEND _env "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp"
      "ASAN_OPTIONS=fast_unwind_on_malloc=0")
  endif()
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${_env}")
endfunction()

# corvane_test_dir(<module> DEPS ...): one gtest executable <module>_<file> per *_test.cpp of
# the current folder, so a suite under construction never blocks the others from building.
function(corvane_test_dir module)
  cmake_parse_arguments(ARG "" "" "DEPS;ENV" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  foreach(_src IN LISTS _tests)
    get_filename_component(_name "${_src}" NAME_WE)
    corvane_test(${module}_${_name} SOURCES "${_src}" DEPS ${ARG_DEPS} ENV ${ARG_ENV})
  endforeach()
endfunction()
