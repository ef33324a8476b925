// SPDX-License-Identifier: Apache-2.0
// The name service's limit on lookups, which differs by kernel: it holds at
// most QUIBEX_NS_MAX_LOOKUPS lookups for the whole system at once (the guest
// script sets it from the kernel's version; "none" for a kernel without a
// limit). Past it, a lookup gets no answer and the library's lookup ends after
// its 5 s with none found. The library withdraws each of its lookups, so any
// number of them leave the count as it was.
#include "quibex-ipc.h"
#include "raw_router.h"
#include "router_check.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Clock = std::chrono::steady_clock;

// A socket whose lookup of service 7000 the name service keeps: it is never
// withdrawn while the socket is open.
int hold_lookup()
{
    int fd = raw::open_socket();
    sockaddr_qrtr ns;
    if (fd < 0 || !raw::name_service(fd, &ns) || !raw::send_ctrl(fd, QRTR_TYPE_NEW_LOOKUP, ns)) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

TEST(NameService, LookupLimit)
{
    QUIBEX_NEEDS_ROUTER();
    const char* env = getenv("QUIBEX_NS_MAX_LOOKUPS");
    ASSERT_NE(env, nullptr) << "QUIBEX_NS_MAX_LOOKUPS is not set";
    const bool limited = strcmp(env, "none") != 0;
    // Without a limit, as many lookups are held as the largest limit.
    const int limit = limited ? atoi(env) : 128;
    ASSERT_GT(limit, 1);

    raw::EchoPeer server;
    ASSERT_TRUE(server.ok());
    ASSERT_TRUE(server.register_server());
    ASSERT_TRUE(raw::wait_listed(1));

    std::vector<int> held;
    for (int i = 0; i < limit - 1; ++i) {
        int fd = hold_lookup();
        ASSERT_GE(fd, 0) << "lookup " << i << ": " << strerror(errno);
        held.push_back(fd);
    }

    // One place is left: the library's lookups take it in turn and give it back.
    int fd = -1;
    ASSERT_EQ(quibex_socket_open(&fd), 0);
    sockaddr_qrtr addr;
    for (int i = 0; i < 2 * limit; ++i) {
        quibex_socket_init_addr(&addr);
        ASSERT_EQ(quibex_socket_lookup(fd, &addr), 0) << "library lookup " << i << " with " << limit - 1 << " held";
        EXPECT_EQ(addr.sq_port, server.addr().sq_port);
    }

    // The last place taken by a lookup that stays.
    int last = hold_lookup();
    ASSERT_GE(last, 0);
    held.push_back(last);
    quibex_socket_init_addr(&addr);
    auto start = Clock::now();
    int ret = quibex_socket_lookup(fd, &addr);
    int err = errno;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (limited) {
        EXPECT_EQ(ret, -1) << "a lookup past the limit of " << limit << " was answered";
        EXPECT_EQ(err, ETIMEDOUT);
        EXPECT_GE(ms, 4900);
        EXPECT_LT(ms, 8000);
    } else {
        EXPECT_EQ(ret, 0) << "no limit expected, but lookup " << limit + 1 << " was not answered";
        EXPECT_LT(ms, 4000);
    }

    // Closed sockets give their places back (the name service hears of each close).
    for (int held_fd : held)
        close(held_fd);
    quibex_socket_init_addr(&addr);
    EXPECT_EQ(quibex_socket_lookup(fd, &addr), 0);
    EXPECT_EQ(addr.sq_port, server.addr().sq_port);
    quibex_socket_close(&fd);
}

}  // namespace
