// SPDX-License-Identifier: Apache-2.0
// quibex-echo-server: a server of service 7000 instance 1 on the kernel's IPC
// router. It registers with the name service, answers each datagram with the
// same bytes to its sender, and unregisters on SIGINT or SIGTERM.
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

enum ExitCode {
    kExitOk = 0,
    kExitFailed = 1,
    kExitUsage = 2,
    kExitNoRouter = 3,
};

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

volatile sig_atomic_t stop_signal = 0;
unsigned char buf[kMaxDatagram];

void on_stop(int sig)
{
    stop_signal = sig;
}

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

// Blocks SIGINT and SIGTERM but for the wait, where they end it; *waiting gets
// the mask to wait with.
void catch_stop_signals(sigset_t* waiting)
{
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigprocmask(SIG_BLOCK, &stops, waiting);
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_stop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// Answers datagrams until a stop signal; false on a failure.
bool serve(int fd, bool verbose)
{
    sigset_t waiting;
    catch_stop_signals(&waiting);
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
        if (sendto(fd, buf, n, 0, reinterpret_cast<sockaddr*>(&from), from_len) < 0)
            fprintf(stderr, "quibex-echo-server: answer to node %u port %u: %s\n", from.sq_node,
                    from.sq_port, strerror(errno));
        else if (verbose)
            printf("quibex-echo-server: echoed %zd bytes to node %u port %u\n", n, from.sq_node,
                   from.sq_port);
        fflush(stdout);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    bool verbose = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
            fputs(kHelp, stdout);
            return kExitOk;
        }
        if (strcmp(argv[i], "-v") != 0 && strcmp(argv[i], "--verbose") != 0) {
            fprintf(stderr, "quibex-echo-server: unknown argument '%s'\nTry 'quibex-echo-server --help'.\n",
                    argv[i]);
            return kExitUsage;
        }
        verbose = true;
    }

    int fd = socket(AF_QIPCRTR, SOCK_DGRAM, 0);
    if (fd < 0) {
        bool no_router = errno == EAFNOSUPPORT;
        fprintf(stderr, "quibex-echo-server: %s (%s)\n",
                no_router ? "no IPC router on this kernel" : "cannot open a socket", strerror(errno));
        return no_router ? kExitNoRouter : kExitFailed;
    }
    // The name service listens at the control port of this socket's node.
    sockaddr_qrtr ns;
    if (!own_address(fd, &ns))
        return kExitFailed;
    ns.sq_port = QRTR_PORT_CTRL;
    sockaddr_qrtr self;  // bound by the first send
    if (!send_ctrl(fd, QRTR_TYPE_NEW_SERVER, &ns) || !own_address(fd, &self))
        return kExitFailed;
    printf("quibex-echo-server: serving service %u instance %u at node %u port %u\n", kService,
           kInstance, self.sq_node, self.sq_port);
    fflush(stdout);

    bool served = serve(fd, verbose);
    bool unregistered = send_ctrl(fd, QRTR_TYPE_DEL_SERVER, &ns);
    close(fd);
    if (stop_signal)
        printf("quibex-echo-server: stopped by %s\n", strsignal(stop_signal));
    return served && unregistered ? kExitOk : kExitFailed;
}
