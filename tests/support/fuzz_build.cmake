# What every libFuzzer folder's CMakeLists.txt shares, included after its own
# project() (which only a folder configured on its own by run_fuzz.sh calls):
# the language settings of a build of its own, `fuzz_root` (the repository),
# `fuzz_flags` (the sanitizers every object gets) and fuzz_targets().
if(NOT DEFINED TARVO_PROGRAM_DIR)
  set(CMAKE_CXX_STANDARD 20)
  set(CMAKE_CXX_STANDARD_REQUIRED ON)
  set(CMAKE_CXX_EXTENSIONS OFF)
  find_package(Threads REQUIRED)
endif()
get_filename_component(fuzz_root ${CMAKE_CURRENT_LIST_DIR}/../.. ABSOLUTE)

set(fuzz_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1)

# fuzz_targets(<source> <define> <library> <prefix> <name>...): one libFuzzer
# program per name from one source, told apart by <define> = 1, 2, ... in the
# names' order.
function(fuzz_targets source define library prefix)
  set(number 0)
  foreach(name ${ARGN})
    math(EXPR number "${number} + 1")
    add_executable(${prefix}${name} ${CMAKE_CURRENT_SOURCE_DIR}/${source})
    target_compile_definitions(${prefix}${name} PRIVATE ${define}=${number})
    target_compile_options(${prefix}${name} PRIVATE ${fuzz_flags} -fsanitize=fuzzer)
    target_link_options(${prefix}${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${prefix}${name} PRIVATE ${library})
    target_include_directories(${prefix}${name} PRIVATE ${fuzz_root}/tests/support)
  endforeach()
endfunction()

# fuzz_base_library(<name> SOURCES <glob>... [EXCLUDE <regex>...]): what the
# code under test stands on, as one static library with the sanitizers but no
# coverage, which keeps the fuzzer on the code under test. Globs are below the
# repository and recursive. The desktop's file opener is always left out: it
# needs GIO, and nothing fuzzed opens files with the desktop's programs.
function(fuzz_base_library name)
  cmake_parse_arguments(F "" "" "SOURCES;EXCLUDE" ${ARGN})
  set(globs)
  foreach(glob ${F_SOURCES})
    list(APPEND globs ${fuzz_root}/${glob})
  endforeach()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${globs})
  foreach(regex "/desktop_open\\.cpp$" ${F_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "${regex}")
  endforeach()
  add_library(${name} STATIC ${sources})
  target_compile_options(${name} PRIVATE ${fuzz_flags})
  target_link_libraries(${name} PUBLIC Threads::Threads ${CMAKE_DL_LIBS})
endfunction()
