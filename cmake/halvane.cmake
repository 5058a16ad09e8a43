# halvane_shared_pch(TARGET)
# Every target compiles against core's one precompiled header instead of making its own:
# one header under the sanitizers is about 250 MB and takes as long to make as a large
# source file, so one per target cost 8 GB of disk and minutes of a fresh build.
# A target whose flags make the header unusable still builds (GCC then warns under
# -Winvalid-pch and reads the headers).
function(halvane_shared_pch target)
  target_precompile_headers(${target} REUSE_FROM halvane_core)
endfunction()

# halvane_area(NAME DEPS a b ... [LIBS x y ...])
# One static library per area, built from every .cpp under src/<area>/ (sub-folders
# that carry their own CMakeLists.txt are separate targets and are skipped). Every
# DEPS entry must be an area defined before this one (HALVANE_AREAS, bottom first).
function(halvane_area name)
  cmake_parse_arguments(A "" "" "DEPS;LIBS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(ex IN LISTS A_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${CMAKE_CURRENT_SOURCE_DIR}/${ex}")
  endforeach()
  # The layer rule: an area builds on areas below it only. CMake itself would accept a
  # link to a target defined later (or a cycle), so the order is checked here.
  get_property(below GLOBAL PROPERTY HALVANE_DEFINED_AREAS)
  string(REPLACE ";" " " order "${HALVANE_AREAS}")
  foreach(d IN LISTS A_DEPS)
    if(NOT d IN_LIST below)
      message(FATAL_ERROR "area '${name}' depends on '${d}', which is not an area below it "
                          "(areas bottom first: ${order})")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY HALVANE_DEFINED_AREAS ${name})
  # For the include check (scripts/check-includes): the area, its folder under src/ and
  # its declared dependencies.
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE ";" " " deps_text "${A_DEPS}")
  set_property(GLOBAL APPEND_STRING PROPERTY HALVANE_AREA_TABLE "${name} ${folder} ${deps_text}\n")

  add_library(halvane_${name} STATIC ${srcs})
  target_include_directories(halvane_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  set(deps)
  foreach(d IN LISTS A_DEPS)
    list(APPEND deps halvane_${d})
  endforeach()
  target_link_libraries(halvane_${name} PUBLIC ${deps} ${A_LIBS})
  if(NOT name STREQUAL "core")
    halvane_shared_pch(halvane_${name})
  endif()
endfunction()

# halvane_tests(AREA DEPS a b ... [LIBS ...] [PROPERTIES ...] [LABEL label] [PERF Suite.Case ...])
# One GoogleTest executable per test folder, every case its own CTest test with the
# area as its label (or LABEL, for a folder that belongs to another area's label), so
# `ctest -j -L <area>` runs one area in parallel. The PERF cases assert memory or time
# bounds and also carry the label `perf`: scripts/test runs them again in an optimised
# build without the sanitizers, whose allocator and speed hide what the shipped build
# does.
function(halvane_tests area)
  cmake_parse_arguments(T "" "LABEL" "DEPS;LIBS;PROPERTIES;PERF" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL ${area})
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(test_${area} ${srcs})
  set(deps)
  foreach(d IN LISTS T_DEPS)
    list(APPEND deps halvane_${d})
  endforeach()
  target_link_libraries(test_${area} PRIVATE ${deps} ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(test_${area} PRIVATE
    HALVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    HALVANE_BINARY_DIR="${CMAKE_BINARY_DIR}"
    HALVANE_EXE="$<TARGET_FILE:halvane>")
  target_include_directories(test_${area} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  add_dependencies(test_${area} halvane)
  halvane_shared_pch(test_${area})
  # Listing the cases starts the sanitized binary with all its libraries, which takes
  # seconds on a loaded machine: the default 5 s limit fails whole labels there.
  gtest_discover_tests(test_${area}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS ${T_LABEL} ${T_PROPERTIES})
  if(T_PERF)
    # The cases are known only once ctest lists them; this runs after that listing
    # (a binary left unbuilt is listed as one failing test, and is left alone here).
    # A PERF name that no longer names a case fails the run rather than go unnoticed.
    string(REPLACE ";" " " names "${T_PERF}")
    set(script ${CMAKE_CURRENT_BINARY_DIR}/test_${area}_perf.cmake)
    file(GENERATE OUTPUT ${script} CONTENT
      "if(EXISTS \"$<TARGET_FILE:test_${area}>\")\n  set_tests_properties(${names} PROPERTIES LABELS \"${T_LABEL};perf\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
endfunction()

# halvane_write_area_table(FILE)
# Writes one line per area, in the order they were defined: "<name> <folder> <deps...>".
function(halvane_write_area_table file)
  get_property(table GLOBAL PROPERTY HALVANE_AREA_TABLE)
  file(WRITE ${file} "${table}")
endfunction()
