// SPDX-License-Identifier: Apache-2.0
// quibex-echo-server: a server of service 7000 instance 1 on the kernel's IPC
// router. It registers with the name service, answers each datagram with the
// same bytes to its sender, and unregisters on SIGINT or SIGTERM.
#include "process.h"
#include "protocol.h"

#include <errno.h>
#include <linux/qrtr.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using process::kExitOk;
using process::kExitUsage;
using process::stop_signal;
constexpr int kExitFailed = 1;

using protocol::kInstance;
using protocol::kMaxDatagram;
using protocol::kService;

const char kHelp[] =
    "usage: quibex-echo-server [-v|--verbose]\n"
    "\n"
    "Registers service 7000 instance 1 with the IPC router's name service, prints\n"
    "one line once it is registered, and answers each datagram with the same\n"
    "bytes to its sender. SIGINT or SIGTERM unregisters it and ends it.\n"
    "\n"
    "  -v, --verbose   print one line per datagram answered\n"
    "\n"
    "Exit status: 0 stopped by a signal, 1 failure, 2 bad arguments, 3 no IPC\n"
    "router on this kernel (no AF_QIPCRTR sockets).\n";

unsigned char buf[kMaxDatagram];

// Tells the name service at *ns about this socket's server (the kernel fills
// in the sender's own node and port).
bool send_ctrl(int fd, uint32_t cmd, const sockaddr_qrtr* ns)
{
    qrtr_ctrl_pkt pkt = protocol::ctrl_packet(cmd);
    if (sendto(fd, &pkt, sizeof(pkt), 0, reinterpret_cast<const sockaddr*>(ns), sizeof(*ns)) >= 0)
        return true;
    perror(cmd == QRTR_TYPE_NEW_SERVER ? "quibex-echo-server: register" : "quibex-echo-server: unregister");
    return false;
}

bool own_address(int fd, sockaddr_qrtr* addr)
{
    socklen_t len = sizeof(*addr);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(addr), &len) == 0)
        return true;
    perror("quibex-echo-server: getsockname");
    return false;
}

// Answers n bytes of buf to from. The stop signals may come during the send,
// which blocks while the router holds back datagrams to a client on another
// processor that has stopped confirming them: they end it. (One that comes
// between the check and the send is acted on once the send ends, or by a
// second signal.)
void answer(int fd, ssize_t n, const sockaddr_qrtr& from, socklen_t from_len, const sigset_t& unblocked,
            bool verbose)
{
    sigset_t blocked;
    sigprocmask(SIG_SETMASK, &unblocked, &blocked);
    ssize_t sent = stop_signal ? -1 : sendto(fd, buf, n, 0, reinterpret_cast<const sockaddr*>(&from), from_len);
    int err = errno;
    sigprocmask(SIG_SETMASK, &blocked, nullptr);
    if (sent < 0 && stop_signal)
        return;  // not answered: the server stops
    if (sent < 0)
        (void)fprintf(stderr, "quibex-echo-server: answer to node %u port %u: %s\n", from.sq_node,
                      from.sq_port, strerror(err));
    else if (verbose)
        (void)printf("quibex-echo-server: echoed %zd bytes to node %u port %u\n", n, from.sq_node,
                     from.sq_port);
    (void)fflush(stdout);
}

// Answers datagrams until a stop signal; false on a failure. The stop signals
// are blocked but in the wait and the answer's send, where they end either.
bool serve(int fd, bool verbose)
{
    sigset_t waiting;
    process::block_stop_signals(&waiting);
    pollfd pfd = {fd, POLLIN, 0};
    while (!stop_signal) {
        if (ppoll(&pfd, 1, nullptr, &waiting) < 0) {
            if (errno == EINTR)
                continue;
            perror("quibex-echo-server: poll");
            return false;
        }
        sockaddr_qrtr from;
        socklen_t from_len = sizeof(from);
        ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) {
            perror("quibex-echo-server: receive");
            return false;
        }
        if (from.sq_port == QRTR_PORT_CTRL)
            continue;  // the router's own notices are not requests
        answer(fd, n, from, from_len, waiting, verbose);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    bool verbose = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
            (void)fputs(kHelp, stdout);
            return kExitOk;
        }
        if (strcmp(argv[i], "-v") != 0 && strcmp(argv[i], "--verbose") != 0) {
            (void)fprintf(stderr, "quibex-echo-server: unknown argument '%s'\nTry 'quibex-echo-server --help'.\n",
                          argv[i]);
            return kExitUsage;
        }
        verbose = true;
    }

    int fd = socket(AF_QIPCRTR, SOCK_DGRAM, 0);
    if (fd < 0)
        return process::socket_failure("quibex-echo-server", errno, kExitFailed);
    // The name service listens at the control port of this socket's node.
    sockaddr_qrtr ns;
    if (!own_address(fd, &ns))
        return kExitFailed;
    ns.sq_port = QRTR_PORT_CTRL;
    sockaddr_qrtr self;  // bound by the first send
    if (!send_ctrl(fd, QRTR_TYPE_NEW_SERVER, &ns) || !own_address(fd, &self))
        return kExitFailed;
    (void)printf("quibex-echo-server: serving service %u instance %u at node %u port %u\n", kService,
                 kInstance, self.sq_node, self.sq_port);
    (void)fflush(stdout);

    bool served = serve(fd, verbose);
    bool unregistered = send_ctrl(fd, QRTR_TYPE_DEL_SERVER, &ns);
    close(fd);
    if (stop_signal)
        (void)printf("quibex-echo-server: stopped by %s\n", strsignal(stop_signal));
    return served && unregistered ? kExitOk : kExitFailed;
}
