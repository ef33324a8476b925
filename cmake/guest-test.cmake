# SPDX-License-Identifier: Apache-2.0
# Tests on the emulated device (device/quibex-device) of this build's
# architecture, booting Debian's kernel in QEMU with this build's library and
# tools on it.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
    set(QUIBEX_GUEST_ARCH x86_64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    set(QUIBEX_GUEST_ARCH arm)
endif()
set(QUIBEX_DEVICE ${PROJECT_SOURCE_DIR}/device/quibex-device)

# quibex_add_guest_test(NAME SCRIPT TIME_LIMIT [FILE...]): the test
# NAME-<arch> runs SCRIPT with busybox sh on the device, in its folder with the
# FILEs, the IPC router not loaded yet (device_load_router of
# /lib/quibex-device.sh loads it). It passes when SCRIPT exits with 0 within
# TIME_LIMIT seconds. Nothing is declared where the build has no device.
function(quibex_add_guest_test name script time_limit)
    if(NOT QUIBEX_GUEST_ARCH)
        return()
    endif()
    set(files)
    foreach(file IN LISTS ARGN)
        list(APPEND files --file ${file})
    endforeach()
    add_test(NAME ${name}-${QUIBEX_GUEST_ARCH}
        COMMAND ${QUIBEX_DEVICE} --arch ${QUIBEX_GUEST_ARCH} --build ${CMAKE_BINARY_DIR} --no-router
            --timeout ${time_limit} run ${files} ${script})
    # The device's own time limit ends it first, with its console's last lines.
    math(EXPR ctest_limit "${time_limit} + 30")
    set_tests_properties(${name}-${QUIBEX_GUEST_ARCH} PROPERTIES TIMEOUT ${ctest_limit} LABELS guest)
endfunction()
