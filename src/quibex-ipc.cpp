// SPDX-License-Identifier: Apache-2.0
#include "quibex-ipc.h"

#include <android/log.h>
#include <endian.h>
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr uint32_t kService = 7000;
constexpr uint32_t kInstance = 1;
constexpr int kRecvWaitMs = 1000;
// How long the whole lookup may wait for the name service (whole seconds).
constexpr int kLookupWaitMs = 5000;
static_assert(kLookupWaitMs % 1000 == 0, "the lookup's deadline is set in seconds");
constexpr socklen_t kAddrLen = sizeof(sockaddr_qrtr);

}  // namespace

// One log line, prefixed with the calling operation's name. errno survives it:
// the caller sees the failing call's.
#define LOG(prio, fmt, ...)                                                                         \
    do {                                                                                            \
        int log_errno = errno;                                                                      \
        __android_log_print(ANDROID_LOG_##prio, nullptr, "%s - " fmt, __func__, ##__VA_ARGS__);     \
        errno = log_errno;                                                                          \
    } while (0)

// Sends a name-service control packet for our service to the name service at *ns.
static ssize_t send_ctrl(int fd, uint32_t cmd, const sockaddr_qrtr* ns)
{
    qrtr_ctrl_pkt pkt;
    memset(&pkt, 0, sizeof(pkt));
    pkt.cmd = htole32(cmd);
    pkt.server.service = htole32(kService);
    pkt.server.instance = htole32(kInstance);
    return sendto(fd, &pkt, sizeof(pkt), 0, reinterpret_cast<const sockaddr*>(ns), kAddrLen);
}

// Milliseconds from now to deadline on the monotonic clock, rounded up; 0
// once it has passed.
static int ms_until(const timespec& deadline)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long sec = deadline.tv_sec - now.tv_sec;
    long nsec = deadline.tv_nsec - now.tv_nsec;
    if (nsec < 0) {
        sec--;
        nsec += 1000000000L;
    }
    if (sec < 0)
        return 0;
    return static_cast<int>(sec * 1000 + (nsec + 999999) / 1000000);
}

// Waits for a datagram on fd until deadline, repeating a wait interrupted by
// a signal for what is left of it. Once the deadline has passed it reports a
// time-out (0) even with a datagram there: a stream of them cannot hold the
// lookup.
static int wait_readable(int fd, const timespec& deadline)
{
    pollfd pfd = {fd, POLLIN, 0};
    int left;
    int ret;
    do {
        left = ms_until(deadline);
        ret = poll(&pfd, 1, left);
    } while (ret < 0 && errno == EINTR);
    return left > 0 ? ret : 0;
}

int quibex_socket_open(int* fd)
{
    *fd = socket(AF_QIPCRTR, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (*fd != -1)
        return 0;
    int err = errno;
    LOG(ERROR, "failed to create socket errno=%s(%d)\n", strerror(err), err);
    return 1;
}

int quibex_socket_close(int* fd)
{
    if (close(*fd) == 0)
        return 0;
    int err = errno;
    LOG(ERROR, "failed to close socket errno=%s(%d)\n", strerror(err), err);
    return 1;
}

void quibex_socket_init_addr(sockaddr_qrtr* addr)
{
    memset(addr, 0, sizeof(*addr));
    addr->sq_family = AF_QIPCRTR;
}

int quibex_socket_lookup(int fd, sockaddr_qrtr* addr)
{
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += kLookupWaitMs / 1000;

    socklen_t addr_len = kAddrLen;
    int ret = getsockname(fd, reinterpret_cast<sockaddr*>(addr), &addr_len);
    if (ret < 0) {
        int err = errno;
        printf("failed to getsockname status=%d errno=%s(%d)\n", ret, strerror(err), err);
        errno = err;
        return -1;
    }
    addr->sq_port = QRTR_PORT_CTRL;

    ret = static_cast<int>(send_ctrl(fd, QRTR_TYPE_NEW_LOOKUP, addr));
    if (ret < 0) {
        int err = errno;
        LOG(ERROR, "failed to send lookup cmd status=%d errno=%s(%d)\n", ret, strerror(err), err);
        return -1;
    }

    qrtr_ctrl_pkt pkt;
    memset(&pkt, 0, sizeof(pkt));
    uint32_t node = 0;
    uint32_t port = 0;
    int gave_up = 0;  // the errno of the failure that ended the lookup
    bool dropped = false;  // the line of dropped datagrams is written once
    for (;;) {
        ret = wait_readable(fd, deadline);
        if (ret == 0) {
            gave_up = ETIMEDOUT;
            LOG(ERROR, "no reply from name service within %d ms\n", kLookupWaitMs);
            break;
        }
        if (ret < 0) {
            gave_up = errno;
            LOG(ERROR, "failed to wait for lookup reply status=%d errno=%s(%d)\n", ret,
                strerror(gave_up), gave_up);
            break;
        }
        sockaddr_qrtr from;
        socklen_t from_len = kAddrLen;
        memset(&from, 0, sizeof(from));
        ssize_t n = recvfrom(fd, &pkt, sizeof(pkt), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                             &from_len);
        int err = errno;
        bool from_ns = from.sq_node == addr->sq_node && from.sq_port == addr->sq_port;
        if (n == 0 && from_ns)
            break;
        if (n < static_cast<ssize_t>(sizeof(pkt)) || !from_ns || le32toh(pkt.cmd) != QRTR_TYPE_NEW_SERVER) {
            if (!dropped)
                LOG(ERROR, "quibex_socket_lookup received invalid/short packet");
            dropped = true;
            // Interrupted, or taken by another thread of the caller: wait again.
            if (n < 0 && err != EINTR && err != EAGAIN) {
                gave_up = err;
                break;
            }
            continue;
        }
        uint32_t service = le32toh(pkt.server.service);
        uint32_t instance = le32toh(pkt.server.instance);
        uint32_t srv_node = le32toh(pkt.server.node);
        uint32_t srv_port = le32toh(pkt.server.port);
        if (service == 0 && instance == 0 && srv_node == 0 && srv_port == 0)
            break;
        LOG(DEBUG, "found service: [%d:%x]@[%d:%d]\n", static_cast<int>(service), instance & 0xffu,
            static_cast<int>(srv_node), static_cast<int>(srv_port));
        node = srv_node;
        port = srv_port;
    }

    // Withdraw the lookup, or the name service keeps notifying this socket.
    ret = static_cast<int>(send_ctrl(fd, QRTR_TYPE_DEL_LOOKUP, addr));
    if (ret < 0) {
        int err = errno;
        LOG(ERROR, "failed to send lookup cancel status=%d errno=%s(%d)\n", ret, strerror(err), err);
    }

    if (gave_up) {
        errno = gave_up;
        return -1;
    }
    // No server listens at port 0 (where port starts); node 0 is a real node.
    if (port == 0)
        return -1;
    addr->sq_node = node;
    addr->sq_port = port;
    return 0;
}

// The send's and the receive's counts come back as ssize_t (64 bits on a
// 64-bit ABI) and go to the caller as int. None above INT_MAX can arrive: a
// datagram socket moves at most len bytes, an int, and the router's largest
// datagram is 65535 bytes (a longer send fails with EMSGSIZE).
int quibex_socket_sendto(int* fd, void* buf, int len, sockaddr_qrtr* addr, int* sent)
{
    int ret = -1;
    if (len < 0)
        errno = EINVAL;
    else
        ret = static_cast<int>(sendto(*fd, buf, static_cast<size_t>(len), 0,
                                      reinterpret_cast<sockaddr*>(addr), kAddrLen));
    if (ret == -1) {
        int err = errno;
        LOG(ERROR, "failed to sendto socket ret=%d errno=%s(%d)\n", ret, strerror(err), err);
        return -1;
    }
    *sent = ret;
    return ret;
}

int quibex_socket_recvfrom(int* fd, void* buf, int len, sockaddr_qrtr* /*addr*/, int* received)
{
    int ready = -1;
    if (len < 0) {
        errno = EINVAL;
    } else if (*fd < 0) {
        errno = EBADF;  // poll would skip the entry and wait for nothing
    } else {
        pollfd pfd = {*fd, POLLIN, 0};
        ready = poll(&pfd, 1, kRecvWaitMs);
        if (ready == 0) {
            errno = ETIMEDOUT;
        } else if (ready > 0 && (pfd.revents & POLLNVAL)) {
            ready = -1;  // *fd is not open
            errno = EBADF;
        }
    }
    if (ready < 1) {
        int err = errno;
        LOG(ERROR, "failed to recv data on socket ret=%d(%s) errno=%s(%d)\n", ready,
            ready == 0 ? "TIMEOUT" : "ERROR", strerror(err), err);
        return ready;
    }
    // Without waiting: another thread of the caller may have taken the datagram.
    for (;;) {
        *received = static_cast<int>(recvfrom(*fd, buf, static_cast<size_t>(len), MSG_DONTWAIT, nullptr, nullptr));
        if (*received >= 0 || errno != EINTR)
            break;
        LOG(ERROR, "recv errno=%s(%d)\n", strerror(EINTR), errno);
    }
    return ready;
}
