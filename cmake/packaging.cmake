# The Debian package of orvex-lark, made by CPack from what `cmake --install`
# puts in place: the binary, the manual page and the bash completion, under
# /usr. scripts/package builds it; scripts/check-package checks it.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvex-lark)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(ORVEX_PACKAGE_MAINTAINER
  "orvex maintainers <maintainers@users.noreply.c-seed-0bb49df6.example>"
  CACHE STRING "Maintainer named in the Debian package")
set(CPACK_PACKAGE_CONTACT ${ORVEX_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ORVEX_PACKAGE_MAINTAINER})

set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "send and receive as the fleet's Lark/Feishu app")
# CPack puts the summary on the Description line and this below it.
set(CPACK_PACKAGE_DESCRIPTION
  "orvex-lark is the command-line door between a local fleet of AI agents and
the Lark / Feishu messaging platform. It acts as one self-built app: listen
holds the platform's long connection and records every inbound text message;
inbox drains new messages for the fleet's dispatch loop, each labelled with
its sender's tier from an allowlist kept by open id (owner, trusted, contact,
external) and a provenance banner; send posts a message as the app, with a
first-contact AI disclosure; recent reads messages back; status says whether
the app can authenticate.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion, jq, sqlite3")

# The runtime dependencies are what dpkg-shlibdeps finds the binary linked
# against (libc, SQLite, OpenSSL; with ORVEX_LEAN_LINK off also libstdc++ and
# libgcc), with the versions the build machine's libraries require.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded on first use (cmake/lean.cmake), libssl is no NEEDED entry that
# dpkg-shlibdeps could see, so its package is named here: the one that owns
# the library on this machine, from the first release of its soname on (every
# function the program calls is in that release's ABI).
if(ORVEX_LAZY_OPENSSL)
  get_filename_component(orvex_libssl "${OPENSSL_SSL_LIBRARY}" REALPATH)
  execute_process(COMMAND dpkg-query -S "${orvex_libssl}"
    OUTPUT_VARIABLE orvex_libssl_owner RESULT_VARIABLE orvex_dpkg_status ERROR_QUIET)
  if(orvex_dpkg_status EQUAL 0)
    string(REGEX REPLACE "^([^:, ]+).*" "\\1" orvex_libssl_package "${orvex_libssl_owner}")
    string(REGEX MATCH "^[0-9]+" orvex_libssl_major "${OPENSSL_VERSION}")
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "${orvex_libssl_package} (>= ${orvex_libssl_major}.0.0)")
  endif()
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)

# Builds the package from this build folder into a scratch folder and checks
# it: its files, its dependencies, and that the packaged binary runs. Only for
# the optimised build, the one that is shipped.
if(ORVEX_BUILD_TESTS AND CMAKE_BUILD_TYPE STREQUAL "Release")
  add_test(NAME package
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check-package --build ${PROJECT_BINARY_DIR})
  set_tests_properties(package PROPERTIES LABELS package TIMEOUT 300)
endif()
