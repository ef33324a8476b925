// SPDX-License-Identifier: Apache-2.0
// A fault layer for the tests. The test program defines the libc calls that
// the library makes (socket, close, getsockname, sendto, recvfrom, poll); each
// goes to the real one unless a fault::Layer is armed for the calling thread.
// Other threads, and the calls of a thread with no layer, are never touched.
#ifndef QUIBEX_TESTS_FAULT_H
#define QUIBEX_TESTS_FAULT_H

#include <linux/qrtr.h>
#include <poll.h>
#include <stddef.h>
#include <sys/socket.h>

#include <deque>
#include <vector>

namespace fault {

enum Call { kSocket, kClose, kGetsockname, kSendto, kRecvfrom, kPoll, kCalls };

// A forced outcome: after `skip` more calls, the next `times` calls return
// `result` at once, setting errno to `err` when it is nonzero.
struct Fault {
    long result;
    int err;
    int skip;
    int times;
};

// One scripted receive: a datagram and its sender, or, when err is nonzero,
// a failure with that errno.
struct Datagram {
    std::vector<unsigned char> bytes;
    sockaddr_qrtr from;
    int err;
};

// What one sendto was given.
struct Sent {
    int fd;
    std::vector<unsigned char> bytes;  // left empty when len exceeds kMaxRecorded
    size_t len;
    int flags;
    sockaddr_qrtr to;  // the first to_len bytes of the destination, at most 12
    socklen_t to_len;
};

constexpr size_t kMaxRecorded = 65536;

// While a Layer lives, the calls of the thread that made it go through it.
struct Layer {
    Layer();
    ~Layer();
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    // Forces the outcome of calls of one kind (see Fault).
    void arm(Call call, long result, int err = 0, int times = 1, int skip = 0);

    // Set by the test. A forced outcome comes first; then, with `script` set,
    // getsockname, sendto, recvfrom and poll never reach the kernel:
    // getsockname gives `self`; sendto takes every byte; recvfrom takes the
    // next datagram (cut to its length; EAGAIN once none is left); poll
    // reports POLLIN while datagrams remain and idle_result/idle_err after.
    Fault faults[kCalls] = {};
    bool script = false;
    sockaddr_qrtr self = {AF_QIPCRTR, 1, 0x4000};
    std::deque<Datagram> datagrams;
    int idle_result = 0;
    int idle_err = 0;

    // Recorded: the number of calls of each kind, the descriptor of the last
    // of each kind (the first entry for poll), and the arguments of the calls.
    int calls[kCalls] = {};
    int fd[kCalls] = {};
    int socket_args[3] = {};  // domain, type, protocol
    socklen_t sockname_len = 0;  // the room getsockname was given
    std::vector<Sent> sent;
    pollfd polled = {};
    nfds_t poll_nfds = 0;
    int poll_timeout = 0;
    size_t recv_len = 0;
    int recv_flags = 0;
    bool recv_from = false;  // whether the sender's address was asked for
};

}  // namespace fault

#endif
