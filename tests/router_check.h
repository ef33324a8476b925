// For tests that need the kernel's IPC router: where the kernel has no
// AF_QIPCRTR they skip, unless QUIBEX_REQUIRE_ROUTER=1 makes that a failure.
#ifndef QUIBEX_TESTS_ROUTER_CHECK_H
#define QUIBEX_TESTS_ROUTER_CHECK_H

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/qrtr.h>

#include <string>

#include <gtest/gtest.h>

// Empty when the kernel has the IPC router, else why it has none.
inline std::string missing_router()
{
    int fd = socket(AF_QIPCRTR, SOCK_DGRAM, 0);
    if (fd < 0)
        return std::string("the kernel has no IPC router (AF_QIPCRTR): ") + strerror(errno);
    close(fd);
    return "";
}

inline bool router_required()
{
    const char* v = getenv("QUIBEX_REQUIRE_ROUTER");
    return v != nullptr && strcmp(v, "1") == 0;
}

// In a test body: ends the test when the kernel has no IPC router.
#define QUIBEX_NEEDS_ROUTER()                   \
    do {                                        \
        std::string why_ = missing_router();    \
        if (!why_.empty() && router_required()) \
            FAIL() << why_;                     \
        if (!why_.empty())                      \
            GTEST_SKIP() << why_;               \
    } while (0)

#endif
