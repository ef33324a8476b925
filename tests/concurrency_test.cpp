// SPDX-License-Identifier: Apache-2.0
// Eight clients at once, each with its own socket, against one echo peer on
// the kernel's IPC router: each looks the peer up and makes its round trips;
// every answer matches its request and none is lost.
#include "log_capture.h"
#include "router_check.h"
#include "quibex-ipc.h"

#include <android/log.h>
#include <endian.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int kClients = 8;
constexpr int kRoundTrips = 2000;
constexpr size_t kMaxPayload = 128;

// Request `seq` of client `client`: its length and every byte depend on both.
std::vector<unsigned char> request(uint32_t client, uint32_t seq)
{
    std::vector<unsigned char> b(8 + seq % (kMaxPayload - 8));
    uint32_t head[2] = {htole32(client), htole32(seq)};
    memcpy(b.data(), head, sizeof(head));
    for (size_t i = 8; i < b.size(); i++)
        b[i] = static_cast<unsigned char>(client * 31 + seq + i);
    return b;
}

// One client: a lookup once all clients are ready, then its round trips.
// Returns the number of round trips that came back right.
int client(uint32_t id, sockaddr_qrtr peer, std::atomic<int>* ready)
{
    int fd = -1;
    if (quibex_socket_open(&fd) != 0) {
        ADD_FAILURE() << "client " << id << ": open failed";
        return 0;
    }
    sockaddr_qrtr server;
    quibex_socket_init_addr(&server);
    ready->fetch_add(1);
    while (ready->load() < kClients)
        std::this_thread::yield();
    int answered = 0;
    if (quibex_socket_lookup(fd, &server) != 0 || server.sq_node != peer.sq_node ||
        server.sq_port != peer.sq_port) {
        ADD_FAILURE() << "client " << id << ": lookup found " << server.sq_node << ":" << server.sq_port;
    } else {
        for (uint32_t seq = 0; seq < kRoundTrips; seq++) {
            std::vector<unsigned char> req = request(id, seq);
            unsigned char buf[kMaxPayload];
            memset(buf, 0, sizeof(buf));
            int sent = -2;
            int received = -2;
            int len = static_cast<int>(req.size());
            if (quibex_socket_sendto(&fd, req.data(), len, &server, &sent) != len || sent != len ||
                quibex_socket_recvfrom(&fd, buf, sizeof(buf), &server, &received) != 1 || received != len ||
                memcmp(buf, req.data(), req.size()) != 0) {
                ADD_FAILURE() << "client " << id << ": round trip " << seq << " sent " << sent << " received "
                              << received;
                break;
            }
            answered++;
        }
        EXPECT_EQ(server.sq_node, peer.sq_node) << "recvfrom wrote its address argument";
        EXPECT_EQ(server.sq_port, peer.sq_port) << "recvfrom wrote its address argument";
    }
    EXPECT_EQ(quibex_socket_close(&fd), 0);
    return answered;
}

TEST(Concurrency, ClientsOnTheirOwnSocketsShareNothing)
{
    QUIBEX_NEEDS_ROUTER();
    raw::EchoPeer peer;
    ASSERT_TRUE(peer.ok()) << strerror(errno);
    ASSERT_TRUE(peer.register_server()) << strerror(errno);
    ASSERT_TRUE(raw::wait_listed(1));
    take_log_lines();

    auto start = std::chrono::steady_clock::now();
    std::atomic<int> ready{0};
    int answered[kClients] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; i++)
        threads.emplace_back([&, i] { answered[i] = client(static_cast<uint32_t>(i), peer.addr(), &ready); });
    for (std::thread& t : threads)
        t.join();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;

    for (int i = 0; i < kClients; i++)
        EXPECT_EQ(answered[i], kRoundTrips) << "client " << i;
    // One debug line per lookup, naming the peer, and nothing else.
    char found[128];
    snprintf(found, sizeof(found), "quibex_socket_lookup - found service: [7000:1]@[%d:%d]\n",
             static_cast<int>(peer.addr().sq_node), static_cast<int>(peer.addr().sq_port));
    std::vector<LogLine> lines = take_log_lines();
    EXPECT_EQ(lines.size(), static_cast<size_t>(kClients));
    for (const LogLine& l : lines) {
        EXPECT_EQ(l.prio, ANDROID_LOG_DEBUG);
        EXPECT_EQ(l.text, found);
    }
    printf("%d clients x %d round trips in %.2f s\n", kClients, kRoundTrips, took.count());
}

}  // namespace
