// SPDX-License-Identifier: Apache-2.0
// For tests that need the kernel's IPC router: where the kernel has no
// AF_QIPCRTR they skip, unless QUIBEX_REQUIRE_ROUTER=1 makes that a failure.
#ifndef QUIBEX_TESTS_ROUTER_CHECK_H
#define QUIBEX_TESTS_ROUTER_CHECK_H

#include "raw_router.h"

#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

inline bool router_required()
{
    const char* v = getenv("QUIBEX_REQUIRE_ROUTER");
    return v != nullptr && strcmp(v, "1") == 0;
}

// In a test body: ends the test when the kernel has no IPC router.
#define QUIBEX_NEEDS_ROUTER()                               \
    do {                                                    \
        if (!raw::router_available() && router_required())  \
            FAIL() << "the kernel has no IPC router";       \
        if (!raw::router_available())                       \
            GTEST_SKIP() << "the kernel has no IPC router"; \
    } while (0)

#endif
