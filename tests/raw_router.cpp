// SPDX-License-Identifier: Apache-2.0
#include "raw_router.h"

#include <endian.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <vector>

namespace raw {

namespace {

// Speaks to the name service and to other sockets with plain socket calls, as a counterpart to the
// library under test. Registering, unregistering and listing all find the name service through the
// socket's own address and send it a control packet. wait_listed repeats the listing until the
// expected number of servers shows. EchoPeer binds a socket and returns each datagram from its own
// thread until it is destroyed.
constexpr socklen_t kAddrLen = sizeof(sockaddr_qrtr);
constexpr int kListedWaitMs = 2000;
constexpr int kListedRetryMs = 10;
// How often the echo peer looks whether it is to stop.
constexpr int kStopPollMs = 20;

sockaddr* as_sockaddr(sockaddr_qrtr* addr) { return reinterpret_cast<sockaddr*>(addr); }

// Monotonic, so setting the system time can't stretch or shorten a wait. 12 s and 345678901 ns
// give 12345.
long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

bool send_own_ctrl(int fd, uint32_t cmd)
{
    sockaddr_qrtr ns;
    return name_service(fd, &ns) && send_ctrl(fd, cmd, ns);
}

}  // namespace

int open_socket() { return socket(AF_QIPCRTR, SOCK_DGRAM, 0); }

bool router_available()
{
    int fd = open_socket();
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// The socket's own address supplies the node, and only the port is replaced, so the result is the
// control port on the local node.
bool name_service(int fd, sockaddr_qrtr* ns)
{
    socklen_t len = kAddrLen;
    if (getsockname(fd, as_sockaddr(ns), &len) < 0)
        return false;
    ns->sq_port = QRTR_PORT_CTRL;
    return true;
}

bool send_ctrl(int fd, uint32_t cmd, const sockaddr_qrtr& ns)
{
    qrtr_ctrl_pkt pkt = protocol::ctrl_packet(cmd);
    return sendto(fd, &pkt, sizeof(pkt), 0, reinterpret_cast<const sockaddr*>(&ns), kAddrLen) ==
           static_cast<ssize_t>(sizeof(pkt));
}

bool register_server(int fd) { return send_own_ctrl(fd, QRTR_TYPE_NEW_SERVER); }

bool unregister_server(int fd) { return send_own_ctrl(fd, QRTR_TYPE_DEL_SERVER); }

// Returns the number of servers listed, or -1 on any failure. Entries appended to servers before a
// failure stay there, so the vector is meaningful only when the result isn't -1.
int list_servers(int fd, std::vector<sockaddr_qrtr>* servers)
{
    sockaddr_qrtr ns;
    if (!name_service(fd, &ns) || !send_ctrl(fd, QRTR_TYPE_NEW_LOOKUP, ns))
        return -1;
    int listed = 0;
    for (;;) {
        pollfd pfd = {fd, POLLIN, 0};
        // The limit applies to each wait anew, not to the whole list.
        if (poll(&pfd, 1, protocol::kLookupWaitMs) <= 0) {
            listed = -1;
            break;
        }
        qrtr_ctrl_pkt pkt;
        sockaddr_qrtr from;
        socklen_t from_len = kAddrLen;
        ssize_t n = recvfrom(fd, &pkt, sizeof(pkt), 0, as_sockaddr(&from), &from_len);
        if (n != static_cast<ssize_t>(sizeof(pkt)) || le32toh(pkt.cmd) != QRTR_TYPE_NEW_SERVER ||
            from.sq_node != ns.sq_node || from.sq_port != ns.sq_port) {
            listed = -1;
            break;
        }
        // Zero is the same in either byte order, so the end record is recognised without
        // conversion.
        if (pkt.server.service == 0 && pkt.server.instance == 0 && pkt.server.node == 0 &&
            pkt.server.port == 0)
            break;
        ++listed;
        if (servers != nullptr)
            servers->push_back({AF_QIPCRTR, le32toh(pkt.server.node), le32toh(pkt.server.port)});
    }
    // Reached after a failed listing too, so the lookup doesn't stay registered on a socket the
    // caller goes on using.
    if (!send_ctrl(fd, QRTR_TYPE_DEL_LOOKUP, ns))
        return -1;
    return listed;
}

bool wait_listed(int n)
{
    int fd = open_socket();
    if (fd < 0)
        return false;
    long deadline = now_ms() + kListedWaitMs;
    bool listed;
    // Lists at least once, and checks the deadline only between listings, so a slow listing can
    // end after it.
    while (!(listed = list_servers(fd) == n) && now_ms() < deadline)
        usleep(kListedRetryMs * 1000);
    close(fd);
    return listed;
}

EchoPeer::EchoPeer()
{
    fd_ = open_socket();
    socklen_t len = kAddrLen;
    // Port 0 on our own node: the kernel picks a free port.
    if (fd_ >= 0 && getsockname(fd_, as_sockaddr(&addr_), &len) == 0 &&
        bind(fd_, as_sockaddr(&addr_), kAddrLen) == 0 &&
        getsockname(fd_, as_sockaddr(&addr_), &len) == 0) {
        // Started last, when fd_ and addr_ are final, because the thread uses fd_ at once.
        thread_ = std::thread(&EchoPeer::run, this);
        return;
    }
    if (fd_ >= 0)
        close(fd_);
    // Tells the destructor that there is no thread to join and nothing to close.
    fd_ = -1;
}

EchoPeer::~EchoPeer()
{
    if (fd_ < 0)
        return;
    // The order matters: the thread sees the flag within about one poll interval, and the
    // descriptor is closed only after the join, so run never polls a closed or reused number.
    stop_ = true;
    thread_.join();
    close(fd_);
}

void EchoPeer::run()
{
    std::vector<char> buf(protocol::kMaxDatagram);
    while (!stop_) {
        // A blocking receive would hold the socket's lock, and with it other
        // threads' calls on the socket (registering it, for one): poll first.
        pollfd pfd = {fd_, POLLIN, 0};
        if (poll(&pfd, 1, kStopPollMs) != 1)
            continue;
        sockaddr_qrtr from;
        socklen_t from_len = kAddrLen;
        ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, as_sockaddr(&from), &from_len);
        if (n < 0)
            return;
        if (from.sq_port == QRTR_PORT_CTRL)
            continue;  // a registered server hears of clients that went away
        sendto(fd_, buf.data(), static_cast<size_t>(n), 0, as_sockaddr(&from), from_len);
    }
}

}  // namespace raw
