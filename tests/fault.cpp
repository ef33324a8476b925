// SPDX-License-Identifier: Apache-2.0
// Fortified headers define some of these calls inline; this file defines them.
#undef _FORTIFY_SOURCE

#include "fault.h"

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

using fault::Layer;

namespace {

// A thread has one layer at a time: the constructor overwrites this pointer and the destructor
// nulls it, restoring no earlier one.
thread_local Layer* armed = nullptr;

// The next definition of name after the test program's own: libc's.
#define REAL(name) reinterpret_cast<decltype(&name)>(dlsym(RTLD_NEXT, #name))

// Counts the call in the calling thread's layer, which it returns (or null).
Layer* enter(fault::Call call, int fd)
{
    Layer* l = armed;
    if (l) {
        l->calls[call]++;
        l->fd[call] = fd;
    }
    return l;
}

// Whether a forced outcome is due for this call; if so, stores it in *result.
bool forced(Layer* l, fault::Call call, long* result)
{
    // A kind that was never armed has times 0, so it falls through here.
    if (!l || l->faults[call].times == 0)
        return false;
    fault::Fault& f = l->faults[call];
    // Skipped calls use up skip before times is touched. With skip 1 and times 2, the first call
    // passes, the second and third are forced, and the fourth passes again.
    if (f.skip > 0) {
        f.skip--;
        return false;
    }
    f.times--;
    if (f.err)
        errno = f.err;
    *result = f.result;
    return true;
}

bool scripted(Layer* l)
{
    // Covers the null layer too, so code past a scripted() check may use l freely.
    return l && l->script;
}

// Nanoseconds in ms milliseconds on the layer's clock.
long long ns_of(double ms)
{
    // Rounds, because a product that lands just under a whole nanosecond would lose one if
    // truncated.
    return llround(ms * 1e6);
}

// When d arrives on the layer's clock.
long long arrival(const Layer* l, const fault::Datagram& d)
{
    return l->clock_start + ns_of(d.at_ms);
}

bool arrived(const Layer* l)
{
    // Looks at the front alone: the queue is taken in the order it was filled, not sorted by
    // at_ms, so a late datagram holds back earlier ones behind it.
    return !l->datagrams.empty() && arrival(l, l->datagrams.front()) <= l->clock_ns;
}

// A scripted poll's outcome: the wait, on the layer's clock, for the next
// datagram, the time limit (in nanoseconds, -1 for none) or the signal,
// whichever comes first.
int scripted_poll(Layer* l, long long timeout)
{
    // enter() has already counted this call, so call 10000 still runs and call 10001 fails. Forced
    // polls count as well.
    if (l->calls[fault::kPoll] > fault::kMaxPolls) {
        errno = ELOOP;
        return -1;
    }
    if (arrived(l))
        return 1;
    // Comes before any waiting: a datagram due later is not waited for, and the clock stays where
    // it is.
    if (l->idle_result != 0) {
        if (l->idle_err)
            errno = l->idle_err;
        return l->idle_result;
    }
    const long long never = LLONG_MAX;
    long long limit = timeout < 0 ? never : l->clock_ns + timeout;
    long long next = l->datagrams.empty() ? never : arrival(l, l->datagrams.front());
    // Counted from the start of this wait, unlike at_ms, which counts from clock_start, so each
    // new wait can be interrupted again.
    long long signal = l->signal_ms > 0 ? l->clock_ns + ns_of(l->signal_ms) : never;
    if (next <= limit && next <= signal) {
        l->clock_ns = next;
        return 1;
    }
    // A signal level with the limit yields to the time-out. With no datagram due and a 3 ms limit,
    // signal_ms 2 moves the clock 2 ms and gives EINTR, while signal_ms 3 moves it 3 ms and
    // returns 0.
    if (signal < limit) {
        l->clock_ns = signal;
        errno = EINTR;
        return -1;
    }
    if (limit != never)
        l->clock_ns = limit;
    return 0;
}

void set_revents(pollfd* fds, nfds_t nfds, int ret)
{
    for (nfds_t i = 0; i < nfds; i++)
        fds[i].revents = ret > 0 ? static_cast<short>(fds[i].events & POLLIN) : 0;
}

// A scripted send that blocks: it waits on the real clock until a signal's
// handler has run, as the kernel's does.
ssize_t blocked_send(Layer* l)
{
    // A plain ppoll here would reach this program's own definition, which would count the call and
    // wait on the scripted clock.
    static auto real_ppoll = REAL(ppoll);
    const timespec limit = {fault::kMaxBlockMs / 1000, (fault::kMaxBlockMs % 1000) * 1000000L};
    if (real_ppoll(nullptr, 0, &limit, nullptr) < 0)
        return -1;  // EINTR
    l->unbounded_sends++;
    errno = ETIME;
    return -1;
}

// Queues the echo of a datagram sent to `to`.
void echo(Layer* l, const void* buf, size_t len, const sockaddr* to, socklen_t to_len)
{
    // A shorter address would make the memcpy below read past its end.
    if (l->echo_ms < 0 || !to || to_len < sizeof(sockaddr_qrtr))
        return;
    fault::Datagram d;
    memcpy(&d.from, to, sizeof(d.from));
    if (d.from.sq_port == QRTR_PORT_CTRL)
        return;
    const unsigned char* p = static_cast<const unsigned char*>(buf);
    d.bytes.assign(p, p + len);
    d.err = 0;
    // Both terms count from clock_start, as at_ms must: sent 2.5 ms in with echo_ms 4, the echo is
    // due at 6.5.
    d.at_ms = l->elapsed_ms() + l->echo_ms;
    // Joins the back of the queue, so it is received after whatever is already scripted, even
    // datagrams with a later at_ms.
    l->datagrams.push_back(d);
}

}  // namespace

fault::Layer::Layer()
{
    armed = this;
}

fault::Layer::~Layer()
{
    // Must run on the thread that made the layer: armed is per thread, so elsewhere the maker's
    // pointer would be left dangling.
    armed = nullptr;
}

void fault::Layer::arm(Call call, long result, int err, int times, int skip)
{
    // Follows Fault's member order, skip before times, the reverse of the parameters. Arming a
    // kind again replaces its earlier outcome.
    faults[call] = {result, err, skip, times};
}

extern "C" int socket(int domain, int type, int protocol) noexcept
{
    static auto real = REAL(socket);
    Layer* l = enter(fault::kSocket, -1);
    long r;
    if (l) {
        l->socket_args[0] = domain;
        l->socket_args[1] = type;
        l->socket_args[2] = protocol;
    }
    if (forced(l, fault::kSocket, &r))
        return static_cast<int>(r);
    // The script does not cover socket or close: unless forced, they reach the kernel even under a
    // scripted layer.
    return real(domain, type, protocol);
}

extern "C" int close(int fd)
{
    static auto real = REAL(close);
    Layer* l = enter(fault::kClose, fd);
    long r;
    if (forced(l, fault::kClose, &r))
        return static_cast<int>(r);
    return real(fd);
}

extern "C" int getsockname(int fd, sockaddr* addr, socklen_t* len) noexcept
{
    static auto real = REAL(getsockname);
    Layer* l = enter(fault::kGetsockname, fd);
    long r;
    if (l)
        l->sockname_len = *len;
    if (forced(l, fault::kGetsockname, &r))
        return static_cast<int>(r);
    if (!scripted(l))
        return real(fd, addr, len);
    // Copies no more than the caller has room for, but then reports the full size, so a caller can
    // tell that the address was cut.
    memcpy(addr, &l->self, std::min<size_t>(*len, sizeof(l->self)));
    *len = sizeof(l->self);
    return 0;
}

extern "C" ssize_t sendto(int fd, const void* buf, size_t len, int flags, const sockaddr* to,
                          socklen_t to_len)
{
    static auto real = REAL(sendto);
    Layer* l = enter(fault::kSendto, fd);
    long r;
    if (l) {
        fault::Sent s = {fd, {}, len, flags, {}, to_len};
        const unsigned char* p = static_cast<const unsigned char*>(buf);
        if (len <= fault::kMaxRecorded)
            s.bytes.assign(p, p + len);
        if (to)
            memcpy(&s.to, to, std::min<size_t>(to_len, sizeof(s.to)));
        l->sent.push_back(s);
        // Runs after the send is recorded and before forced() looks, so the hook can still arm an
        // outcome for this very call.
        if (l->before_send) {
            std::function<void()> hook;
            // Emptying the member first keeps a sendto made inside the hook from running it again,
            // and lets the hook install a successor.
            hook.swap(l->before_send);
            hook();
        }
    }
    if (forced(l, fault::kSendto, &r))
        return r;
    if (!scripted(l))
        return real(fd, buf, len, flags, to, to_len);
    if (l->send_blocks)
        return blocked_send(l);
    echo(l, buf, len, to, to_len);
    return static_cast<ssize_t>(len);
}

extern "C" ssize_t recvfrom(int fd, void* buf, size_t len, int flags, sockaddr* from,
                            socklen_t* from_len)
{
    static auto real = REAL(recvfrom);
    Layer* l = enter(fault::kRecvfrom, fd);
    long r;
    if (l) {
        l->recv_len = len;
        l->recv_flags = flags;
        l->recv_from = from != nullptr;
        // Runs before the queue is examined, so a hook that empties it makes this call fail with
        // EAGAIN.
        if (l->before_recv) {
            std::function<void()> hook;
            hook.swap(l->before_recv);
            hook();
        }
    }
    if (forced(l, fault::kRecvfrom, &r))
        return r;
    if (!scripted(l))
        return real(fd, buf, len, flags, from, from_len);
    // Fails at once whatever the flags say; a scripted receive does not block.
    if (!arrived(l)) {
        errno = EAGAIN;
        return -1;
    }
    fault::Datagram d = l->datagrams.front();
    // Removed before err is looked at, so a scripted failure is delivered once and the next call
    // moves on.
    l->datagrams.pop_front();
    if (d.err) {
        errno = d.err;
        return -1;
    }
    // The rest of a longer datagram is lost: 20 bytes read into room for 8 return 8, and the other
    // 12 are gone.
    size_t n = std::min(len, d.bytes.size());
    std::copy_n(d.bytes.data(), n, static_cast<unsigned char*>(buf));
    if (from) {
        memcpy(from, &d.from, std::min<size_t>(*from_len, sizeof(d.from)));
        *from_len = sizeof(d.from);
    }
    return static_cast<ssize_t>(n);
}

extern "C" int poll(pollfd* fds, nfds_t nfds, int timeout)
{
    static auto real = REAL(poll);
    Layer* l = enter(fault::kPoll, nfds > 0 ? fds[0].fd : -1);
    long r;
    if (l) {
        l->polled = nfds > 0 ? fds[0] : pollfd{};
        l->poll_nfds = nfds;
        l->poll_timeout = timeout;
        l->poll_timeouts.push_back(timeout);
    }
    // Stays installed, unlike the send and receive hooks, and runs even when the outcome is
    // forced.
    if (l && l->before_wait)
        l->before_wait(timeout < 0 ? -1 : timeout * 1000000LL);
    if (forced(l, fault::kPoll, &r))
        return static_cast<int>(r);
    if (!scripted(l))
        return real(fds, nfds, timeout);
    int ret = scripted_poll(l, timeout < 0 ? -1 : timeout * 1000000LL);
    set_revents(fds, nfds, ret);
    return ret > 0 ? static_cast<int>(nfds) : ret;
}

extern "C" int ppoll(pollfd* fds, nfds_t nfds, const timespec* timeout, const sigset_t* mask)
{
    static auto real = REAL(ppoll);
    Layer* l = enter(fault::kPoll, nfds > 0 ? fds[0].fd : -1);
    long long limit = timeout ? timeout->tv_sec * 1000000000LL + timeout->tv_nsec : -1;
    long r;
    if (l) {
        l->polled = nfds > 0 ? fds[0] : pollfd{};
        l->poll_nfds = nfds;
        // Rounds up so that a short wait is not recorded as 0: 1 ns gives 1, and 1500000 ns gives
        // 2.
        l->poll_timeout = limit < 0 ? -1 : static_cast<int>((limit + 999999) / 1000000);
        l->poll_timeouts.push_back(l->poll_timeout);
        if (l->before_wait)
            l->before_wait(limit);
    }
    if (forced(l, fault::kPoll, &r))
        return static_cast<int>(r);
    if (!scripted(l))
        return real(fds, nfds, timeout, mask);
    // A signal pending that the mask lets through: the kernel takes it
    // before it waits.
    const timespec now = {0, 0};
    // A signal that before_wait raised while it was blocked is still pending here, and ends the
    // call before the scripted clock moves.
    if (real(nullptr, 0, &now, mask) < 0)
        return -1;
    int ret = scripted_poll(l, limit);
    set_revents(fds, nfds, ret);
    return ret > 0 ? static_cast<int>(nfds) : ret;
}

extern "C" int clock_gettime(clockid_t id, timespec* ts) noexcept
{
    static auto real = REAL(clock_gettime);
    // Reads armed directly because Call has no entry for the clock: readings are neither counted
    // nor forced.
    Layer* l = armed;
    if (!scripted(l) || id != CLOCK_MONOTONIC)
        return real(id, ts);
    // The default start, 1000999500000, reads as 1000 s and 999500000 ns.
    ts->tv_sec = static_cast<time_t>(l->clock_ns / 1000000000);
    ts->tv_nsec = static_cast<long>(l->clock_ns % 1000000000);
    return 0;
}
