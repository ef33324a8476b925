# SPDX-License-Identifier: Apache-2.0
# Installs the library, its header, its licence and change log (in
# share/doc/quibex-ipc) and its package files: quibex-ipc.pc for pkg-config,
# and a package configuration for find_package(quibex-ipc) that gives the
# imported target quibex-ipc::quibex-ipc.
include(CMakePackageConfigHelpers)

install(TARGETS quibex-ipc EXPORT quibex-ipc-targets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/quibex-ipc.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES LICENSE CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(QUIBEX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quibex-ipc)
install(EXPORT quibex-ipc-targets NAMESPACE quibex-ipc:: DESTINATION ${QUIBEX_CMAKE_DIR})
write_basic_package_version_file(quibex-ipc-config-version.cmake COMPATIBILITY SameMajorVersion)
install(FILES cmake/quibex-ipc-config.cmake ${CMAKE_CURRENT_BINARY_DIR}/quibex-ipc-config-version.cmake
    DESTINATION ${QUIBEX_CMAKE_DIR})

# The .pc file finds the prefix from its own place, so the tree can move.
set(QUIBEX_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH QUIBEX_PC_TO_PREFIX ${CMAKE_INSTALL_PREFIX}/${QUIBEX_PC_DIR} ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" QUIBEX_PC_TO_PREFIX ${QUIBEX_PC_TO_PREFIX})
configure_file(cmake/quibex-ipc.pc.in quibex-ipc.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quibex-ipc.pc DESTINATION ${QUIBEX_PC_DIR})
