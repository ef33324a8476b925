// SPDX-License-Identifier: Apache-2.0
// What differs by kernel for the library's lookup; the guest script sets the
// expectations from the kernel's version.
// - The name service holds at most QUIBEX_NS_MAX_LOOKUPS lookups for the
//   whole system at once ("none": no limit). Past it, a lookup gets no answer
//   and the library's lookup ends after its 5 s with none found. The library
//   withdraws each of its lookups, so any number of them leave the count as
//   it was.
// - A server that a remote link announces on another node than its own (a
//   forwarded server) is listed, or dropped (QUIBEX_FORWARDED).
#include "quibex-ipc.h"
#include "raw_router.h"
#include "router_check.h"

#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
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

// The router's version-1 transport header on its tunnel endpoint, little-endian.
struct LinkHeader {
    uint32_t version;
    uint32_t type;
    uint32_t src_node;
    uint32_t src_port;
    uint32_t confirm_rx;
    uint32_t size;
    uint32_t dst_node;
    uint32_t dst_port;
};
static_assert(sizeof(LinkHeader) == 32, "the transport header is 32 bytes");

// Sends the name service, from the control port of the link's node, a
// control packet (20 bytes: no padding).
bool post_ctrl(int link, uint32_t node, const qrtr_ctrl_pkt& pkt)
{
    LinkHeader hdr = {htole32(1),          pkt.cmd, htole32(node), htole32(QRTR_PORT_CTRL), 0,
                      htole32(sizeof(pkt)), htole32(QRTR_NODE_BCAST), htole32(QRTR_PORT_CTRL)};
    iovec iov[2] = {{&hdr, sizeof(hdr)}, {const_cast<qrtr_ctrl_pkt*>(&pkt), sizeof(pkt)}};
    return writev(link, iov, 2) == static_cast<ssize_t>(sizeof(hdr) + sizeof(pkt));
}

// Says hello to the name service and waits (2 s at most) for its hello in
// return: it handles a link's packets in order, so the ones before are done.
bool sync_with_name_service(int link, uint32_t node)
{
    qrtr_ctrl_pkt hello;
    memset(&hello, 0, sizeof(hello));
    hello.cmd = htole32(QRTR_TYPE_HELLO);
    if (!post_ctrl(link, node, hello))
        return false;
    static unsigned char buf[sizeof(LinkHeader) + protocol::kMaxDatagram + 4];
    auto deadline = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < deadline) {
        pollfd pfd = {link, POLLIN, 0};
        if (poll(&pfd, 1, 100) < 1)
            continue;
        ssize_t n = read(link, buf, sizeof(buf));
        LinkHeader hdr;
        if (n < static_cast<ssize_t>(sizeof(hdr)))
            continue;
        memcpy(&hdr, buf, sizeof(hdr));
        if (le32toh(hdr.type) == QRTR_TYPE_HELLO)
            return true;
    }
    return false;
}

TEST(NameService, ForwardedServer)
{
    QUIBEX_NEEDS_ROUTER();
    const char* env = getenv("QUIBEX_FORWARDED");
    ASSERT_NE(env, nullptr) << "QUIBEX_FORWARDED is not set";
    const bool listed = strcmp(env, "listed") == 0;
    constexpr uint32_t kLinkNode = 5;
    constexpr uint32_t kServerNode = 6;  // behind the link's node
    constexpr uint32_t kServerPort = 1;

    int link = open("/dev/qrtr-tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(link, 0) << "/dev/qrtr-tun: " << strerror(errno);
    ASSERT_TRUE(post_ctrl(link, kLinkNode, protocol::ctrl_packet(QRTR_TYPE_NEW_SERVER, kServerNode, kServerPort)));
    ASSERT_TRUE(sync_with_name_service(link, kLinkNode));

    int fd = -1;
    ASSERT_EQ(quibex_socket_open(&fd), 0);
    sockaddr_qrtr addr;
    quibex_socket_init_addr(&addr);
    int ret = quibex_socket_lookup(fd, &addr);
    if (listed) {
        EXPECT_EQ(ret, 0) << "the forwarded server was not listed";
        EXPECT_EQ(addr.sq_node, kServerNode);
        EXPECT_EQ(addr.sq_port, kServerPort);
    } else {
        EXPECT_EQ(ret, -1) << "the forwarded server was listed at node " << addr.sq_node;
    }
    quibex_socket_close(&fd);

    // The link's end removes only its own node's servers: withdraw the other.
    EXPECT_TRUE(post_ctrl(link, kLinkNode, protocol::ctrl_packet(QRTR_TYPE_DEL_SERVER, kServerNode, kServerPort)));
    EXPECT_TRUE(sync_with_name_service(link, kLinkNode));
    close(link);
}

}  // namespace
