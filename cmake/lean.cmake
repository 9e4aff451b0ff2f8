# How the product binary is linked so that a process costs little to start
# (docs/benchmarks.md, "Inbox start-up"). The dispatch loop starts
# `orvex-lark inbox` every few seconds, and on this kind of machine most of a
# short process's time is the dynamic loader mapping and relocating shared
# libraries, each page it touches a page fault.
#
# ORVEX_LEAN_LINK (on for the optimised build): the C++ runtime and libgcc
# linked statically (no security updates flow through them; OpenSSL and
# SQLite stay shared), unused sections dropped, relative relocations packed,
# and most of the product's own libraries compiled for size. Off for the
# sanitizer and fuzz builds, whose runtimes expect the shared C++ runtime.
#
# ORVEX_LAZY_OPENSSL (on with it, on x86-64): OpenSSL loaded on a verb's
# first TLS call rather than at every start (src/lark/lazy_openssl.cpp).
#
# Whatever the build, the product binary is PIE with full RELRO.

include(CheckLinkerFlag)

if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT ORVEX_BUILD_FUZZERS)
  set(orvex_lean_default ON)
else()
  set(orvex_lean_default OFF)
endif()
option(ORVEX_LEAN_LINK "Link orvex-lark for a cheap process start" ${orvex_lean_default})

if(ORVEX_LEAN_LINK AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(orvex_lazy_default ON)
else()
  set(orvex_lazy_default OFF)
endif()
option(ORVEX_LAZY_OPENSSL "Load OpenSSL on the first TLS call, not at start"
  ${orvex_lazy_default})

if(ORVEX_LEAN_LINK)
  # Each function and object in a section of its own, so that --gc-sections
  # can drop what nothing calls.
  add_compile_options(-ffunction-sections -fdata-sections)
  check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" ORVEX_HAVE_PACKED_RELOCS)
endif()

# orvex_small_code(<targets...>) compiles the given libraries for size in the
# lean build. Nearly all of the product's code pages end up resident in a
# long-running `listen` (the kernel maps the pages around each one touched),
# so the size of the code is most of its own share of memory; the heavy
# lifting of an event is in OpenSSL, SQLite and the frame codec (frame.cpp and
# combiner.cpp in lark_wire, which keep the optimised build's -O3).
function(orvex_small_code)
  if(ORVEX_LEAN_LINK)
    foreach(target IN LISTS ARGN)
      target_compile_options(${target} PRIVATE -Os)
    endforeach()
  endif()
endfunction()

# orvex_lean_executable(<target> SCAN <static library targets...>) applies the
# above to the product executable. SCAN lists every static library it links
# whose code may call OpenSSL: their undefined OpenSSL symbols are the ones
# loaded lazily.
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
  if(ORVEX_LAZY_OPENSSL)
    set(symbols ${CMAKE_CURRENT_BINARY_DIR}/lazy_openssl/openssl_symbols.inc)
    set(archives "")
    foreach(library IN LISTS L_SCAN)
      list(APPEND archives $<TARGET_FILE:${library}>)
    endforeach()
    add_custom_command(
      OUTPUT ${symbols}
      COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DOBJDUMP=${CMAKE_OBJDUMP}
              "-DARCHIVES=${archives}"
              "-DLIBRARIES=${OPENSSL_SSL_LIBRARY};${OPENSSL_CRYPTO_LIBRARY}"
              -DOUTPUT=${symbols} -P ${PROJECT_SOURCE_DIR}/cmake/lazy_openssl.cmake
      DEPENDS ${L_SCAN} ${PROJECT_SOURCE_DIR}/cmake/lazy_openssl.cmake
      COMMENT "Listing the OpenSSL functions ${target} loads on first use"
      VERBATIM)
    add_library(lark_openssl_lazy STATIC ${PROJECT_SOURCE_DIR}/src/lark/lazy_openssl.cpp
      ${symbols})
    target_include_directories(lark_openssl_lazy PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/lazy_openssl)
    target_link_libraries(lark_openssl_lazy PRIVATE ${CMAKE_DL_LIBS})
    # src/lark/CMakeLists.txt links this instead of OpenSSL into a target
    # that sets the property.
    set_property(TARGET ${target} PROPERTY ORVEX_LAZY_OPENSSL ON)
  endif()
endfunction()
