// Eight clients at once, each with its own socket, against one echo peer on
// the kernel's IPC router: each looks the peer up and makes its round trips;
// every answer matches its request and none is lost.
#include "log_capture.h"
#include "router_check.h"
#include "quibex-ipc.h"

#include <android/log.h>
#include <endian.h>
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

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
constexpr int kEchoPollMs = 50;  // how often the echo peer looks at its stop flag

sockaddr* sa(sockaddr_qrtr* addr)
{
    return reinterpret_cast<sockaddr*>(addr);
}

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

// A raw socket bound to its own port, registered as the server of service
// 7000 instance 1, sending every datagram back to its sender until destroyed.
class EchoPeer {
public:
    EchoPeer()
    {
        fd_ = socket(AF_QIPCRTR, SOCK_DGRAM, 0);
        socklen_t len = sizeof(addr_);
        if (fd_ < 0 || getsockname(fd_, sa(&addr_), &len) != 0 || bind(fd_, sa(&addr_), sizeof(addr_)) != 0 ||
            getsockname(fd_, sa(&addr_), &len) != 0)
            return;
        qrtr_ctrl_pkt pkt;
        memset(&pkt, 0, sizeof(pkt));
        pkt.cmd = htole32(QRTR_TYPE_NEW_SERVER);
        pkt.server.service = htole32(7000);
        pkt.server.instance = htole32(1);
        sockaddr_qrtr ns = {AF_QIPCRTR, addr_.sq_node, QRTR_PORT_CTRL};
        if (sendto(fd_, &pkt, sizeof(pkt), 0, sa(&ns), sizeof(ns)) != static_cast<ssize_t>(sizeof(pkt)))
            return;
        ok_ = true;
        thread_ = std::thread(&EchoPeer::echo, this);
    }
    ~EchoPeer()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return ok_; }
    const sockaddr_qrtr& addr() const { return addr_; }

private:
    void echo()
    {
        while (!stop_) {
            pollfd pfd = {fd_, POLLIN, 0};
            if (poll(&pfd, 1, kEchoPollMs) != 1)
                continue;
            unsigned char buf[kMaxPayload];
            sockaddr_qrtr from = {};
            socklen_t from_len = sizeof(from);
            ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, sa(&from), &from_len);
            // The name service tells servers of clients that went away: no answer.
            if (n >= 0 && from.sq_port != QRTR_PORT_CTRL)
                sendto(fd_, buf, static_cast<size_t>(n), 0, sa(&from), from_len);
        }
    }

    int fd_ = -1;
    sockaddr_qrtr addr_ = {};
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One client: a lookup once all clients are ready, then its round trips.
// Returns the number of round trips that came back right.
int client(uint32_t id, const sockaddr_qrtr& peer, std::atomic<int>* ready)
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
    EchoPeer peer;
    ASSERT_TRUE(peer.ok()) << strerror(errno);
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
