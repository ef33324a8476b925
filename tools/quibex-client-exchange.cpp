// SPDX-License-Identifier: Apache-2.0
// quibex-client's exchanges with the server, which send and ping share:
// finding the server, a send bounded by a timer, and the receive of an
// answer with the library's wait or until a time. The stop signals are let
// through only in the calls that wait, so that one that comes just before a
// wait ends it instead of waiting for its end.
#include "quibex-client.h"

#include <errno.h>
#include <math.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

namespace client {

using process::stop_signal;
using protocol::kInstance;
using protocol::kRecvWaitMs;
using protocol::kService;

unsigned char request[protocol::kMaxDatagram];
unsigned char answer[protocol::kMaxDatagram + 1];

double now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

namespace {

// The signal mask of the calls that wait: the one from before catch_stops
// blocked the stop signals.
sigset_t waiting_mask;
bool stops_blocked = false;

// The mask for a call that a stop signal may end.
sigset_t mask_for_waits()
{
    sigset_t mask;
    if (stops_blocked)
        return waiting_mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    return mask;
}

// While it lives, the stop signals are let through: a blocking call of the
// library that one interrupts ends with EINTR. Check stop_signal after
// making one: a signal that came while they were blocked is taken there.
// (One that comes between that check and the library's call is acted on
// once the call ends, which its own wait or the send's timer bounds.)
class StopsLetThrough {
public:
    StopsLetThrough()
    {
        if (stops_blocked)
            sigprocmask(SIG_SETMASK, &waiting_mask, &blocked_);
    }
    ~StopsLetThrough()
    {
        if (stops_blocked)
            sigprocmask(SIG_SETMASK, &blocked_, nullptr);
    }
    StopsLetThrough(const StopsLetThrough&) = delete;
    StopsLetThrough& operator=(const StopsLetThrough&) = delete;

private:
    sigset_t blocked_;
};

// Set by the timer that bounds a send.
volatile sig_atomic_t send_timer_expired = 0;

void on_send_timer(int)
{
    send_timer_expired = 1;
}

timeval ms_to_timeval(int ms)
{
    timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
    return tv;
}

}  // namespace

// --- Finding the server ---

int open_socket(int* fd)
{
    if (quibex_socket_open(fd) == 0)
        return kExitOk;
    // errno is the socket call's, which the library keeps past its log line.
    return process::socket_failure("quibex-client", errno, kExitFailed);
}

// On a socket of its own: a notice that the name service sends after the
// lookup has ended cannot reach an exchange.
int look_up(sockaddr_qrtr* server)
{
    int fd;
    int status = open_socket(&fd);
    if (status != kExitOk)
        return status;
    quibex_socket_init_addr(server);
    bool found = quibex_socket_lookup(fd, server) == 0;
    quibex_socket_close(&fd);
    return found ? kExitOk : kExitNoServer;
}

int no_server()
{
    (void)fprintf(stderr, "quibex-client: no server listed for service %u instance %u\n", kService, kInstance);
    return kExitNoServer;
}

// --- Signals ---

void catch_stops()
{
    process::block_stop_signals(&waiting_mask);
    stops_blocked = true;
}

// The signal (SIGALRM) is caught without SA_RESTART, so that it ends a send
// that blocks: the router blocks sends to a server on another processor that
// has stopped confirming datagrams.
void bound_sends()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_send_timer;
    sigaction(SIGALRM, &sa, nullptr);
}

// --- Exchanges ---

// The timer's first signal comes after kRecvWaitMs, and then one every
// kRecvWaitMs until the send has returned. The first one can come before the
// send has begun to block (the process held up between arming the timer and
// the call, on a loaded machine); the next one then cuts that send off, so
// that no send goes unbounded.
int send_request(int* fd, sockaddr_qrtr* server, int len)
{
    int sent;
    int result = -1;
    int err = EINTR;
    send_timer_expired = 0;
    itimerval timer;
    timer.it_value = ms_to_timeval(kRecvWaitMs);
    timer.it_interval = timer.it_value;
    setitimer(ITIMER_REAL, &timer, nullptr);
    {
        StopsLetThrough stops;
        if (!stop_signal) {
            result = quibex_socket_sendto(fd, request, len, server, &sent);
            err = errno;
        }
    }
    timer = {};
    setitimer(ITIMER_REAL, &timer, nullptr);
    if (result >= 0)
        return kExitOk;
    errno = err;
    if (err == EINTR && send_timer_expired && !stop_signal)
        return kExitTimeout;
    return kExitFailed;
}

int receive_answer(int* fd, sockaddr_qrtr* server, int* got)
{
    int ready = -1;
    int err = EINTR;
    {
        StopsLetThrough stops;
        if (!stop_signal) {
            // The result is the wait's; the byte count (or -1) goes to *got.
            ready = quibex_socket_recvfrom(fd, answer, sizeof(answer), server, got);
            err = errno;
        }
    }
    errno = err;
    if (ready == 0)
        return kExitTimeout;
    if (ready > 0 && *got >= 0)
        return kExitOk;
    return kExitFailed;
}

// The wait lets the stop signals through as it starts (ppoll), so one that
// came since they were blocked ends it at once.
int receive_answer_until(int* fd, sockaddr_qrtr* server, int* got, double until_ms)
{
    double left = until_ms - now_ms();
    timespec wait = {0, 0};
    if (left > 0) {
        double sec = floor(left / 1e3);
        wait.tv_sec = static_cast<time_t>(sec);
        wait.tv_nsec = static_cast<long>(ceil((left - sec * 1e3) * 1e6));
        if (wait.tv_nsec >= 1000000000L) {
            wait.tv_sec++;
            wait.tv_nsec -= 1000000000L;
        }
    }
    pollfd pfd = {*fd, POLLIN, 0};
    sigset_t mask = mask_for_waits();
    int ready = ppoll(&pfd, 1, &wait, &mask);
    if (ready == 0)
        return kExitTimeout;
    if (ready > 0)
        return receive_answer(fd, server, got);
    return kExitFailed;
}

// ECONNRESET: the node is down; EPIPE and ENODEV: it went down during the
// send; the others as the router may report a node it no longer reaches.
bool server_gone(int err)
{
    return err == ECONNRESET || err == EPIPE || err == ENODEV || err == ENETRESET || err == EHOSTUNREACH ||
           err == ENETUNREACH;
}

}  // namespace client
