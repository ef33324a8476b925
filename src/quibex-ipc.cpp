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
#include <unistd.h>

namespace {

constexpr uint32_t kService = 7000;
constexpr uint32_t kInstance = 1;
constexpr int kRecvWaitMs = 1000;
// How long the lookup waits for each reply of the name service.
constexpr int kLookupWaitMs = 5000;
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

// Waits for a datagram on fd, repeating a wait interrupted by a signal.
static int wait_readable(int fd, int timeout_ms)
{
    pollfd pfd = {fd, POLLIN, 0};
    int ret;
    do
        ret = poll(&pfd, 1, timeout_ms);
    while (ret < 0 && errno == EINTR);
    return ret;
}

int quibex_socket_open(int* fd)
{
    *fd = socket(AF_QIPCRTR, SOCK_DGRAM, 0);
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
    for (;;) {
        ret = wait_readable(fd, kLookupWaitMs);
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
        ssize_t n = recvfrom(fd, &pkt, sizeof(pkt), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n == 0)
            break;
        if (n < static_cast<ssize_t>(sizeof(pkt)) || le32toh(pkt.cmd) != QRTR_TYPE_NEW_SERVER ||
            from.sq_node != addr->sq_node || from.sq_port != addr->sq_port) {
            int err = errno;
            LOG(ERROR, "quibex_socket_lookup received invalid/short packet");
            if (n < 0 && err != EINTR) {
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
        if (ready == 0)
            errno = ETIMEDOUT;
    }
    if (ready < 1) {
        int err = errno;
        LOG(ERROR, "failed to recv data on socket ret=%d(%s) errno=%s(%d)\n", ready,
            ready == 0 ? "TIMEOUT" : "ERROR", strerror(err), err);
        return ready;
    }
    for (;;) {
        *received = static_cast<int>(recvfrom(*fd, buf, static_cast<size_t>(len), 0, nullptr, nullptr));
        if (*received >= 0 || errno != EINTR)
            break;
        LOG(ERROR, "recv errno=%s(%d)\n", strerror(EINTR), errno);
    }
    return ready;
}
