// SPDX-License-Identifier: Apache-2.0
// IPC router sockets driven by raw system calls, for tests and the benchmark:
// servers registered with the name service, a listing of those it holds, and
// an echo peer. They need the real kernel's AF_QIPCRTR.
#ifndef QUIBEX_TESTS_RAW_ROUTER_H
#define QUIBEX_TESTS_RAW_ROUTER_H

#include "protocol.h"

#include <stdint.h>
#include <sys/socket.h>
#include <linux/qrtr.h>

#include <atomic>
#include <thread>
#include <vector>

namespace raw {

// A new AF_QIPCRTR datagram socket, or -1 (errno set).
int open_socket();

// True when this kernel has AF_QIPCRTR.
bool router_available();

// The name service's address as fd sees it: its own node, QRTR_PORT_CTRL.
// False when getsockname fails.
bool name_service(int fd, sockaddr_qrtr* ns);

// Sends the name service a control packet for service 7000 instance 1.
bool send_ctrl(int fd, uint32_t cmd, const sockaddr_qrtr& ns);

// Registers (QRTR_TYPE_NEW_SERVER) or unregisters (QRTR_TYPE_DEL_SERVER)
// fd as a server of service 7000 instance 1.
bool register_server(int fd);
bool unregister_server(int fd);

// Lists the servers of service 7000 instance 1 that the name service holds,
// with the system calls of a lookup: getsockname, NEW_LOOKUP, poll (5000 ms)
// and recvfrom for each record up to the end record, DEL_LOOKUP. Returns how
// many were listed; with servers, also collects them in the order listed.
// Unlike the library's lookup it is strict, for tests that must know the
// list: it returns -1 at once on a wait that fails or times out (EINTR
// included, with no retry) and on the first datagram that is short, not a
// server record or not from the name service, and it picks no server.
int list_servers(int fd, std::vector<sockaddr_qrtr>* servers = nullptr);

// Repeats list_servers on a fresh socket until the name service lists n servers
// (registration is asynchronous), for at most two seconds.
bool wait_listed(int n);

// A thread with its own bound socket that sends every datagram back to its
// sender, but for the notices of the name service, until it is destroyed.
// Destroying it also ends its registration.
class EchoPeer {
public:
    EchoPeer();
    ~EchoPeer();
    EchoPeer(const EchoPeer&) = delete;
    EchoPeer& operator=(const EchoPeer&) = delete;

    bool ok() const { return fd_ >= 0; }
    sockaddr_qrtr addr() const { return addr_; }
    // Registers the peer as a server of service 7000 instance 1.
    bool register_server() const { return raw::register_server(fd_); }
    bool unregister_server() const { return raw::unregister_server(fd_); }

private:
    void run();

    int fd_ = -1;
    sockaddr_qrtr addr_ = {};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace raw

#endif
