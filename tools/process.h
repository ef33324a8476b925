// SPDX-License-Identifier: Apache-2.0
// What the tools share as processes: the exit codes that mean the same in
// each of them, how they catch the signals that stop them (SIGINT, SIGTERM),
// and the check of their first socket for a kernel without the IPC router.
#ifndef QUIBEX_TOOLS_PROCESS_H
#define QUIBEX_TOOLS_PROCESS_H

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace process {

// Exit codes that every tool gives the same meaning; each adds its own.
constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;
constexpr int kExitNoRouter = 3;  // no AF_QIPCRTR sockets on this kernel, or in this namespace

// The stop signal that came (SIGINT or SIGTERM), 0 until one does.
inline volatile sig_atomic_t stop_signal = 0;

inline void on_stop(int sig)
{
    stop_signal = sig;
}

// Catches SIGINT and SIGTERM into stop_signal, without SA_RESTART: a blocking
// call that one of them interrupts ends with EINTR.
inline void catch_stop_signals()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_stop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// Blocks SIGINT and SIGTERM, so that they come only where the tool lets them
// (ppoll with *unblocked, or sigprocmask around a call that may block), and
// catches them. *unblocked gets the mask from before.
inline void block_stop_signals(sigset_t* unblocked)
{
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigprocmask(SIG_BLOCK, &stops, unblocked);
    catch_stop_signals();
}

// Whether this process is in another network namespace than init's, as far
// as /proc tells (false when it cannot: no /proc, or init's not readable).
inline bool in_other_network_namespace()
{
    char own[64], init[64];
    ssize_t own_len = readlink("/proc/self/ns/net", own, sizeof(own));
    ssize_t init_len = readlink("/proc/1/ns/net", init, sizeof(init));
    return own_len > 0 && init_len > 0 && (own_len != init_len || memcmp(own, init, own_len) != 0);
}

// Says why the tool's socket() failed with err, and returns the exit code:
// kExitNoRouter when the family is not there (EAFNOSUPPORT), otherwise
// failed. The kernels from 6.1 on refuse the family outside the initial
// network namespace with the same error as a kernel without the router: in
// another namespace the tool says that instead.
inline int socket_failure(const char* tool, int err, int failed)
{
    if (err != EAFNOSUPPORT) {
        (void)fprintf(stderr, "%s: cannot open a socket (%s)\n", tool, strerror(err));
        return failed;
    }
    if (in_other_network_namespace())
        (void)fprintf(stderr,
                      "%s: no IPC router in this network namespace: on 6.1 and later the family is refused "
                      "outside the initial network namespace (%s)\n",
                      tool, strerror(err));
    else
        (void)fprintf(stderr, "%s: no IPC router on this kernel (%s)\n", tool, strerror(err));
    return kExitNoRouter;
}

}  // namespace process

#endif
