# SPDX-License-Identifier: Apache-2.0
# Tests on the emulated device (device/quibex-device) of this build's
# architecture, booting Debian's kernels in QEMU with this build's library and
# tools on it: the 32-bit ARM build on the arm and arm64 devices, the x86_64
# build on the x86_64 device (the AArch64 build on none yet), each on every
# kernel generation of QUIBEX_GUEST_KERNELS (by default 5.10, 6.1 and 6.12;
# 6.1 alone in the sanitizer builds, whose guest runs are the slowest).
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
    set(QUIBEX_GUEST_ARCH x86_64)
    set(QUIBEX_GUEST_ARCHS x86_64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    set(QUIBEX_GUEST_ARCH arm)
    set(QUIBEX_GUEST_ARCHS arm arm64)
elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    # None yet: the arm64 device runs 32-bit ARM programs only. Once it runs
    # AArch64 programs beside them, the AArch64 build's tests run there.
    set(QUIBEX_GUEST_ARCHS)
endif()
if(NOT DEFINED QUIBEX_GUEST_KERNELS)
    if(QUIBEX_SANITIZE)
        set(QUIBEX_GUEST_KERNELS 6.1)
    else()
        set(QUIBEX_GUEST_KERNELS 5.10 6.1 6.12)
    endif()
endif()
set(QUIBEX_DEVICE ${PROJECT_SOURCE_DIR}/device/quibex-device)
# A coverage build runs each device test through tests/coverage-device.sh,
# which brings the device's counts back into device-coverage/TEST/ here; on
# the device they lose the build folder's path (its QUIBEX_GCOV_STRIP parts).
string(REGEX MATCHALL "/[^/]+" quibex_build_parts "${CMAKE_BINARY_DIR}")
list(LENGTH quibex_build_parts QUIBEX_GCOV_STRIP)

# quibex_add_guest_test(NAME SCRIPT TIME_LIMIT [FILE...]): the test
# NAME-<arch>-<kernel>, for each device and kernel, runs SCRIPT with busybox sh
# on the device, in its folder with the FILEs, the IPC router not loaded yet
# (device_load_router of /lib/quibex-device.sh loads it). It passes when
# SCRIPT exits with 0 within TIME_LIMIT seconds, and is skipped when Debian's
# archive no longer has the kernel. Nothing is declared where the build has no
# device.
function(quibex_add_guest_test name script time_limit)
    set(files)
    foreach(file IN LISTS ARGN)
        list(APPEND files --file ${file})
    endforeach()
    # The device's own time limit ends it first, with its console's last lines.
    math(EXPR ctest_limit "${time_limit} + 30")
    foreach(arch IN LISTS QUIBEX_GUEST_ARCHS)
        foreach(kernel IN LISTS QUIBEX_GUEST_KERNELS)
            set(run sh ${PROJECT_SOURCE_DIR}/tests/run-on-device.sh)
            if(QUIBEX_COVERAGE)
                set(run sh ${PROJECT_SOURCE_DIR}/tests/coverage-device.sh
                    ${CMAKE_BINARY_DIR}/device-coverage/${name}-${arch}-${kernel} ${QUIBEX_GCOV_STRIP})
            endif()
            add_test(NAME ${name}-${arch}-${kernel}
                COMMAND ${run} ${QUIBEX_DEVICE} ${arch} ${kernel}
                    --build ${CMAKE_BINARY_DIR} --no-router --timeout ${time_limit} run ${files} ${script})
            set_tests_properties(${name}-${arch}-${kernel} PROPERTIES
                TIMEOUT ${ctest_limit} LABELS guest SKIP_RETURN_CODE 77)
        endforeach()
    endforeach()
endfunction()
