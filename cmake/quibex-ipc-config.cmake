# SPDX-License-Identifier: Apache-2.0
# find_package(quibex-ipc): the imported target quibex-ipc::quibex-ipc.
include(${CMAKE_CURRENT_LIST_DIR}/quibex-ipc-targets.cmake)
