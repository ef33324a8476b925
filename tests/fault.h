// SPDX-License-Identifier: Apache-2.0
// A fault layer for the tests. The test program defines the libc calls that
// the library makes (socket, close, getsockname, sendto, recvfrom, poll, and
// clock_gettime), and ppoll, which quibex-client's waits make; each goes to
// the real one unless a fault::Layer is armed for the calling thread. Other
// threads, and the calls of a thread with no layer, are never touched.
#ifndef QUIBEX_TESTS_FAULT_H
#define QUIBEX_TESTS_FAULT_H

#include <linux/qrtr.h>
#include <poll.h>
#include <stddef.h>
#include <sys/socket.h>

#include <deque>
#include <functional>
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
// a failure with that errno; it arrives at_ms after the layer's clock started
// (a fraction too: the clock counts nanoseconds).
struct Datagram {
    std::vector<unsigned char> bytes;
    sockaddr_qrtr from;
    int err;
    double at_ms = 0;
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

// Where a scripted thread's monotonic clock starts by default, in
// nanoseconds: a whole second and a half millisecond, so that a deadline
// carries from tv_nsec into tv_sec (start_clock picks another start).
constexpr long long kClockStart = 1000999500000LL;

// A scripted poll fails with ELOOP beyond this many in one layer, so that a
// loop that never ends fails its test instead of hanging it.
constexpr int kMaxPolls = 10000;

// How long a scripted send that blocks waits for a signal, on the real clock,
// before it gives up as unbounded.
constexpr int kMaxBlockMs = 20000;

// While a Layer lives, the calls of the thread that made it go through it.
struct Layer {
    Layer();
    ~Layer();
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    // Forces the outcome of calls of one kind (see Fault).
    void arm(Call call, long result, int err = 0, int times = 1, int skip = 0);

    // Starts the scripted clock at ns instead of kClockStart: the datagrams'
    // arrivals and elapsed_ms count from there.
    void start_clock(long long ns) { clock_start = clock_ns = ns; }

    // Set by the test. A forced outcome comes first; then, with `script` set,
    // getsockname, sendto, recvfrom and poll never reach the kernel, and
    // clock_gettime(CLOCK_MONOTONIC) reads `clock_ns`, which only a scripted
    // wait moves on: getsockname gives `self`; sendto takes every byte;
    // recvfrom takes the next datagram once it has arrived (cut to its length;
    // EAGAIN while none is there). poll reports POLLIN once the next datagram
    // has arrived, waiting for it on the clock as long as its time limit
    // allows; with none due, it fails at once when idle_result is not 0
    // (with idle_err), and otherwise times out, or, with `signal_ms` set, is
    // interrupted (EINTR) when that many milliseconds come first. The clock
    // moves in nanoseconds: datagrams and signals may come at fractions of a
    // millisecond.
    Fault faults[kCalls] = {};
    bool script = false;
    sockaddr_qrtr self = {AF_QIPCRTR, 1, 0x4000};
    std::deque<Datagram> datagrams;
    int idle_result = 0;
    int idle_err = 0;
    long long clock_start = kClockStart;
    long long clock_ns = kClockStart;
    double signal_ms = 0;
    // Runs once, just before the next recvfrom, scripted or not (as another
    // thread of the caller would, taking the datagram).
    std::function<void()> before_recv;
    // Runs once, just before the next sendto.
    std::function<void()> before_send;
    // Runs before each poll and ppoll, given its time limit in nanoseconds
    // (-1: none): a signal it raises comes at the start of the wait.
    std::function<void(long long)> before_wait;
    // Scripted: with echo_ms set (0 or more), each datagram sent to a port
    // other than the control port comes back from its destination echo_ms
    // later, as an echo server answers.
    double echo_ms = -1;
    // Scripted: a sendto blocks, as one to a processor that has stopped
    // confirming datagrams, until a signal's handler runs (EINTR) or, after
    // kMaxBlockMs on the real clock, fails with ETIME, counted here as a send
    // that nothing bounded.
    bool send_blocks = false;
    int unbounded_sends = 0;
    // ppoll, scripted: a stop signal that the call's mask lets through and
    // that is pending ends it at once with EINTR, as the kernel's does;
    // otherwise it waits on the layer's clock as poll does.

    // Milliseconds on the scripted clock since it started, with their fraction.
    double elapsed_ms() const { return static_cast<double>(clock_ns - clock_start) / 1e6; }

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
    std::vector<int> poll_timeouts;  // of every poll (and ppoll, rounded up to ms), in order
    size_t recv_len = 0;
    int recv_flags = 0;
    bool recv_from = false;  // whether the sender's address was asked for
};

}  // namespace fault

#endif
