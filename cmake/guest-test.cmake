# SPDX-License-Identifier: Apache-2.0
# Tests on the emulated device (device/quibex-device) of this build's
# architecture, booting Debian's kernels in QEMU with this build's library and
# tools on it: the 32-bit ARM build on the arm and arm64 devices, the AArch64
# build on the arm64 device (which runs both ABIs), the x86_64 build on the
# x86_64 device, each on every
# kernel generation of QUIBEX_GUEST_KERNELS (by default 5.10, 6.1 and 6.12;
# 6.1 alone in the sanitizer builds, whose guest runs are the slowest).
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
    set(QUIBEX_GUEST_ARCH x86_64)
    set(QUIBEX_GUEST_ARCHS x86_64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    set(QUIBEX_GUEST_ARCH arm)
    set(QUIBEX_GUEST_ARCHS arm arm64)
elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(QUIBEX_GUEST_ARCH arm64)
    set(QUIBEX_GUEST_ARCHS arm64)
endif()
if(NOT DEFINED QUIBEX_GUEST_KERNELS)
    if(QUIBEX_SANITIZED)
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

find_program(QUIBEX_PYTHON python3 REQUIRED)

# quibex_fetch_fixture(ARCH KERNEL): the test fetch-ARCH-KERNEL, declared
# once, fetches Debian's KERNEL for the ARCH device and builds its tunnel
# module into the download cache; it is the set-up of the fixture
# fetched-ARCH-KERNEL, which each test on that device requires, so that a
# device test's time limit counts only its own work. The fetches take turns
# anyway (the cache's lock): CTest runs one at a time, so that no other slot
# is held by a fetch that waits. Skipped when Debian's archive no longer has
# the kernel; its tests then skip too.
function(quibex_fetch_fixture arch kernel)
    get_property(declared GLOBAL PROPERTY QUIBEX_FETCH_FIXTURES)
    if(NOT "${arch}-${kernel}" IN_LIST declared)
        set_property(GLOBAL APPEND PROPERTY QUIBEX_FETCH_FIXTURES ${arch}-${kernel})
        add_test(NAME fetch-${arch}-${kernel}
            COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${PROJECT_SOURCE_DIR}/device
                ${QUIBEX_PYTHON} -B -m quibex_device.fetch ${arch} ${kernel})
        # A first fetch of arm64's 5.10 on this machine: about 50 s.
        set_tests_properties(fetch-${arch}-${kernel} PROPERTIES
            FIXTURES_SETUP fetched-${arch}-${kernel} RESOURCE_LOCK quibex-download-cache
            TIMEOUT 1800 LABELS guest SKIP_RETURN_CODE 77)
    endif()
endfunction()

# quibex_add_guest_test(NAME SCRIPT TIME_LIMIT [FILE...]): the test
# NAME-<arch>-<kernel>, for each device and kernel, runs SCRIPT with busybox sh
# on the device, in its folder with the FILEs, the IPC router not loaded yet
# (device_load_router of /lib/quibex-device.sh loads it). It passes when
# SCRIPT exits with 0 within TIME_LIMIT seconds, and is skipped when Debian's
# archive no longer has the kernel. The kernel is fetched before it, by the
# fixture's fetch test. Nothing is declared where the build has no device.
function(quibex_add_guest_test name script time_limit)
    set(files)
    foreach(file IN LISTS ARGN)
        list(APPEND files --file ${file})
    endforeach()
    # The device's own time limit ends it first, with its console's last lines;
    # CTest's adds the boot and the host's side, no download (the fixture's).
    math(EXPR ctest_limit "${time_limit} + 30")
    foreach(arch IN LISTS QUIBEX_GUEST_ARCHS)
        foreach(kernel IN LISTS QUIBEX_GUEST_KERNELS)
            set(run sh ${PROJECT_SOURCE_DIR}/tests/run-on-device.sh)
            if(QUIBEX_COVERAGE)
                set(run sh ${PROJECT_SOURCE_DIR}/tests/coverage-device.sh
                    ${CMAKE_BINARY_DIR}/device-coverage/${name}-${arch}-${kernel} ${QUIBEX_GCOV_STRIP})
            endif()
            quibex_fetch_fixture(${arch} ${kernel})
            add_test(NAME ${name}-${arch}-${kernel}
                COMMAND ${run} ${QUIBEX_DEVICE} ${arch} ${kernel}
                    --build ${CMAKE_BINARY_DIR} --no-router --timeout ${time_limit} run ${files} ${script})
            set_tests_properties(${name}-${arch}-${kernel} PROPERTIES
                TIMEOUT ${ctest_limit} LABELS guest SKIP_RETURN_CODE 77
                FIXTURES_REQUIRED fetched-${arch}-${kernel})
        endforeach()
    endforeach()
    if(name IN_LIST QUIBEX_OWN_KERNEL_SUITES)
        quibex_add_own_kernel_test(${name} ${script} ${time_limit} ${ARGN})
    endif()
endfunction()

# A kernel of the user's own (--kernel-image, --modules), stood in for by
# Debian's of the download cache given as files: on one device (x86_64, the
# quickest to boot), with the 5.10 image and its modules as a folder, and the
# 6.12 image and its modules as a tar. The suites of QUIBEX_OWN_KERNEL_SUITES
# run with them; tests/quibex-device/own_kernel_test.sh checks the rest. Not
# in the sanitizer or coverage builds (a test of quibex-device, not of the
# library).
set(QUIBEX_OWN_KERNEL_ARCH x86_64)
set(QUIBEX_OWN_KERNELS 5.10 6.12)
set(QUIBEX_OWN_KERNEL_SUITES)
if(QUIBEX_OWN_KERNEL_ARCH IN_LIST QUIBEX_GUEST_ARCHS AND NOT QUIBEX_SANITIZED AND NOT QUIBEX_COVERAGE)
    set(QUIBEX_OWN_KERNEL_SUITES guest guest-tools guest-remote)
endif()

# quibex_own_kernel_files(KERNEL): the test own-kernel-files-ARCH-KERNEL,
# declared once, writes the files of the user's kernel that stands for
# Debian's KERNEL into own-kernel/ARCH/KERNEL of the build folder
# (tests/quibex-device/own_kernel_files.py), and for the first of
# QUIBEX_OWN_KERNELS its build folder; the set-up of the fixture
# own-kernel-ARCH-KERNEL.
function(quibex_own_kernel_files kernel)
    set(arch ${QUIBEX_OWN_KERNEL_ARCH})
    get_property(declared GLOBAL PROPERTY QUIBEX_OWN_KERNEL_FIXTURES)
    if(NOT kernel IN_LIST declared)
        set_property(GLOBAL APPEND PROPERTY QUIBEX_OWN_KERNEL_FIXTURES ${kernel})
        quibex_fetch_fixture(${arch} ${kernel})
        # The first kernel's build folder too (Debian's headers), for --kernel-build.
        list(GET QUIBEX_OWN_KERNELS 0 first)
        set(build_too)
        if(kernel STREQUAL first)
            set(build_too --kernel-build)
        endif()
        add_test(NAME own-kernel-files-${arch}-${kernel}
            COMMAND ${QUIBEX_PYTHON} -B ${PROJECT_SOURCE_DIR}/tests/quibex-device/own_kernel_files.py
                ${arch} ${kernel} ${CMAKE_BINARY_DIR}/own-kernel/${arch}/${kernel} ${build_too})
        set_tests_properties(own-kernel-files-${arch}-${kernel} PROPERTIES
            FIXTURES_SETUP own-kernel-${arch}-${kernel} FIXTURES_REQUIRED fetched-${arch}-${kernel}
            TIMEOUT 300 LABELS guest SKIP_RETURN_CODE 77 RESOURCE_LOCK quibex-download-cache)
    endif()
endfunction()

# quibex_add_own_kernel_test(NAME SCRIPT TIME_LIMIT [FILE...]): the guest
# test NAME (quibex_add_guest_test's) as NAME-own-ARCH-KERNEL, booting the
# files of each of QUIBEX_OWN_KERNELS with --kernel-image: the first one's
# modules as a folder, the others' as a tar. Skipped as the guest test is.
function(quibex_add_own_kernel_test name script time_limit)
    set(arch ${QUIBEX_OWN_KERNEL_ARCH})
    set(files)
    foreach(file IN LISTS ARGN)
        list(APPEND files --file ${file})
    endforeach()
    math(EXPR ctest_limit "${time_limit} + 30")
    set(modules modules)
    foreach(kernel IN LISTS QUIBEX_OWN_KERNELS)
        quibex_own_kernel_files(${kernel})
        set(own ${CMAKE_BINARY_DIR}/own-kernel/${arch}/${kernel})
        add_test(NAME ${name}-own-${arch}-${kernel}
            COMMAND sh ${PROJECT_SOURCE_DIR}/tests/quibex-device/own_kernel_run.sh ${QUIBEX_DEVICE} ${own}/vmlinuz
                --arch ${arch} --kernel-image ${own}/vmlinuz --modules ${own}/${modules}
                --build ${CMAKE_BINARY_DIR} --no-router --timeout ${time_limit} run ${files} ${script})
        set_tests_properties(${name}-own-${arch}-${kernel} PROPERTIES
            TIMEOUT ${ctest_limit} LABELS guest SKIP_RETURN_CODE 77
            FIXTURES_REQUIRED own-kernel-${arch}-${kernel})
        set(modules modules.tar.gz)
    endforeach()
endfunction()
