# How the product binary is linked so that a process costs little to start
# (docs/benchmarks.md, "Process start-up"). The dispatch loop starts
# `orvex-lark inbox` every few seconds, and on this kind of machine most of a
# short process's time is the dynamic loader mapping and relocating shared
# libraries, each page it touches a page fault.
#
# ORVEX_LEAN_LINK (on for the optimised build): the C++ runtime and libgcc
# linked statically (no security updates flow through them; OpenSSL and
# SQLite stay shared), unused sections dropped, relative relocations packed.
# Off for the sanitizer and fuzz builds, whose runtimes expect the shared C++
# runtime.
#
# Whatever the build, the product binary is PIE with full RELRO.

include(CheckLinkerFlag)

if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT ORVEX_BUILD_FUZZERS)
  set(orvex_lean_default ON)
else()
  set(orvex_lean_default OFF)
endif()
option(ORVEX_LEAN_LINK "Link orvex-lark for a cheap process start" ${orvex_lean_default})

if(ORVEX_LEAN_LINK)
  # Each function and object in a section of its own, so that --gc-sections
  # can drop what nothing calls.
  add_compile_options(-ffunction-sections -fdata-sections)
  check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" ORVEX_HAVE_PACKED_RELOCS)
endif()

# orvex_lean_executable(<target> SCAN <static library targets...>) applies the
# above to the product executable.
function(orvex_lean_executable target)
  cmake_parse_arguments(L "" "" "SCAN" ${ARGN})
  target_link_options(${target} PRIVATE -Wl,-z,relro,-z,now)
  if(ORVEX_LEAN_LINK)
    target_link_options(${target} PRIVATE
      -static-libstdc++ -static-libgcc -Wl,-O1,--as-needed,--gc-sections)
    if(ORVEX_HAVE_PACKED_RELOCS)
      target_link_options(${target} PRIVATE -Wl,-z,pack-relative-relocs)
    endif()
  endif()
endfunction()
