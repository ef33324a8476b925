// SPDX-License-Identifier: Apache-2.0
// quibex-remote-node: plays another processor (a modem, a DSP) on the
// kernel's IPC router. It holds the router's tunnel endpoint, /dev/qrtr-tun,
// open as the far side of a link, speaks the router's transport format on it,
// and announces a server of service 7000 instance 1 at its node and port, as
// such a processor's firmware does.
#include "process.h"
#include "protocol.h"

#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <linux/qrtr.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

namespace {

using process::kExitOk;
using process::kExitUsage;
using process::stop_signal;
constexpr int kExitFailed = 1;
constexpr int kExitNoTunnel = 4;

const char kTunnel[] = "/dev/qrtr-tun";
// How long the name service may take to answer the hello that follows an
// announcement.
constexpr int kHelloWaitMs = 5000;
// What the command send sends, and how many at the most.
const char kSendPayload[] = "hello";
constexpr uint32_t kMaxSends = 1000;

// The router's version-1 transport header, little-endian. Every packet on a
// link is one write or read: this header, then `size` bytes of payload padded
// with zeros to a multiple of 4.
struct LinkHeader {
    uint32_t version;
    uint32_t type;
    uint32_t src_node;
    uint32_t src_port;
    uint32_t confirm_rx;  // the sender wants a RESUME_TX once this is taken
    uint32_t size;
    uint32_t dst_node;
    uint32_t dst_port;
};
static_assert(sizeof(LinkHeader) == 32, "the transport header is 32 bytes");
constexpr uint32_t kLinkVersion = 1;

const char kHelp[] =
    "usage: quibex-remote-node [-n NODE] [-p PORT] [-e] [-s] [-v]\n"
    "\n"
    "Plays another processor on the kernel's IPC router: opens the router's tunnel\n"
    "endpoint (/dev/qrtr-tun, from the kernel module qrtr-tun) as the far side of a\n"
    "link to node NODE, and announces service 7000 instance 1 at port PORT there.\n"
    "It prints one line once the name service lists the server, then serves until\n"
    "SIGINT or SIGTERM, or the command quit.\n"
    "\n"
    "  -n, --node NODE   the node it plays, 0 to 4294967294, not this kernel's own\n"
    "                    (default 0)\n"
    "  -p, --port PORT   the server's port, 1 to 4294967293 (default 1)\n"
    "  -e, --echo        answer each datagram with the same bytes (default: take\n"
    "                    datagrams and answer none)\n"
    "  -s, --stall       never answer the router's confirm_rx requests, so that a\n"
    "                    sender blocks after 10 unconfirmed datagrams (default:\n"
    "                    answer each with RESUME_TX)\n"
    "  -v, --verbose     print one line per packet\n"
    "\n"
    "Commands on standard input, one a line of at most 254 bytes (a longer one is\n"
    "refused whole; the input's end is no command):\n"
    "  withdraw          tell the name service the server is gone (DEL_SERVER)\n"
    "  announce          announce it again (NEW_SERVER)\n"
    "  stall             stop confirming\n"
    "  confirm           confirm again, and what went unconfirmed meanwhile\n"
    "  down              drop the link, as a restarting subsystem does: the router\n"
    "                    forgets the node and its servers\n"
    "  up [PORT]         open the link again and announce the server at PORT\n"
    "                    (default: the port after the last one)\n"
    "  send PORT [COUNT] send COUNT datagrams (default 1), each the 5 bytes hello,\n"
    "                    from the server's port to port PORT of this kernel's\n"
    "                    node, as a client on this processor does\n"
    "  quit              drop the link and end\n"
    "Each command answers with one line; up and announce with the ready line.\n"
    "\n"
    "Exit status: 0 stopped (quit, SIGINT or SIGTERM), 1 failure, 2 bad arguments,\n"
    "3 no IPC router on this kernel (no AF_QIPCRTR sockets), 4 no /dev/qrtr-tun.\n";

const option kLongOptions[] = {
    {"node", required_argument, nullptr, 'n'},
    {"port", required_argument, nullptr, 'p'},
    {"echo", no_argument, nullptr, 'e'},
    {"stall", no_argument, nullptr, 's'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

struct Remote {
    int link = -1;  // the tunnel's descriptor; -1 while the link is down
    uint32_t node = 0;
    uint32_t port = 1;
    uint32_t local = 0;  // this kernel's own node
    bool echo = false;
    bool stall = false;
    bool verbose = false;
    // A confirm_rx left unanswered while stalling: the flow it came on.
    bool owed = false;
    LinkHeader owed_by = {};
};

// A packet as read from the link, the header in host order.
struct Packet {
    LinkHeader hdr;
    const unsigned char* payload;
};

unsigned char link_buf[sizeof(LinkHeader) + protocol::kMaxDatagram + 1];

// A line on stdout or stderr, after the tool's name. printf-style, so that the
// compiler checks each call's arguments against its format.
void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...)  // NOLINT(cert-dcl50-cpp)
{
    va_list ap;
    va_start(ap, fmt);
    (void)fputs("quibex-remote-node: ", stdout);
    (void)vprintf(fmt, ap);
    va_end(ap);
    (void)putchar('\n');
    (void)fflush(stdout);
}

void complain(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void complain(const char* fmt, ...)  // NOLINT(cert-dcl50-cpp)
{
    va_list ap;
    va_start(ap, fmt);
    (void)fputs("quibex-remote-node: ", stderr);
    (void)vfprintf(stderr, fmt, ap);
    va_end(ap);
    (void)fputc('\n', stderr);
}

// Reads a whole decimal number in [lo, hi].
bool parse_u32(const char* text, unsigned long lo, unsigned long hi, uint32_t* out)
{
    char* end;
    errno = 0;
    unsigned long long value = strtoull(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || *text == '-' || value < lo || value > hi)
        return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

bool parse_node(const char* text, uint32_t* node)
{
    return parse_u32(text, 0, QRTR_NODE_BCAST - 1, node);
}

bool parse_port(const char* text, uint32_t* port)
{
    return parse_u32(text, 1, QRTR_PORT_CTRL - 1, port);
}

// The little-endian word at p.
uint32_t le32_at(const unsigned char* p)
{
    uint32_t word;
    memcpy(&word, p, sizeof(word));
    return le32toh(word);
}

// The header at the start of a packet, in host order.
LinkHeader decode_header(const unsigned char* p)
{
    LinkHeader hdr;
    hdr.version = le32_at(p);
    hdr.type = le32_at(p + 4);
    hdr.src_node = le32_at(p + 8);
    hdr.src_port = le32_at(p + 12);
    hdr.confirm_rx = le32_at(p + 16);
    hdr.size = le32_at(p + 20);
    hdr.dst_node = le32_at(p + 24);
    hdr.dst_port = le32_at(p + 28);
    return hdr;
}

// Writes one packet: the header, the payload, zeros up to a multiple of 4.
// Returns 0, or the errno of the write.
int send_packet(const Remote& r, uint32_t type, uint32_t src_port, uint32_t dst_node, uint32_t dst_port,
                const void* payload, uint32_t size)
{
    LinkHeader hdr;  // in wire order, field by field
    hdr.version = htole32(kLinkVersion);
    hdr.type = htole32(type);
    hdr.src_node = htole32(r.node);
    hdr.src_port = htole32(src_port);
    hdr.confirm_rx = 0;
    hdr.size = htole32(size);
    hdr.dst_node = htole32(dst_node);
    hdr.dst_port = htole32(dst_port);
    static unsigned char zeros[4];
    iovec iov[3] = {{&hdr, sizeof(hdr)}, {const_cast<void*>(payload), size}, {zeros, (4 - size % 4) % 4}};
    if (writev(r.link, iov, 3) >= 0)
        return 0;
    return errno;
}

// Sends a control packet from this node's control port: cmd about the server
// at (r.node, port), or for RESUME_TX about the client (r.node, port), the
// flow's destination.
int send_ctrl(const Remote& r, uint32_t cmd, uint32_t dst_node, uint32_t dst_port, uint32_t port)
{
    qrtr_ctrl_pkt pkt = protocol::ctrl_packet(cmd, r.node, port);
    if (cmd == QRTR_TYPE_HELLO || cmd == QRTR_TYPE_RESUME_TX)
        memset(&pkt.server, 0, sizeof(pkt.server));
    if (cmd == QRTR_TYPE_RESUME_TX) {
        pkt.client.node = htole32(r.node);
        pkt.client.port = htole32(port);
    }
    return send_packet(r, cmd, QRTR_PORT_CTRL, dst_node, dst_port, &pkt, sizeof(pkt));
}

// Reads one packet from the link into p. False when the link fails or the
// packet is not in the router's format (then reported).
bool read_packet(const Remote& r, Packet* p)
{
    ssize_t n = read(r.link, link_buf, sizeof(link_buf));
    if (n < 0) {
        complain("read from %s: %s", kTunnel, strerror(errno));
        return false;
    }
    if (static_cast<size_t>(n) < sizeof(LinkHeader)) {
        complain("a packet of %zd bytes on the link, shorter than its header", n);
        return false;
    }
    LinkHeader hdr = decode_header(link_buf);
    if (hdr.version != kLinkVersion || hdr.size > n - sizeof(hdr)) {
        complain("a packet of version %u and size %u in %zd bytes on the link", hdr.version, hdr.size, n);
        return false;
    }
    p->hdr = hdr;
    p->payload = link_buf + sizeof(hdr);
    return true;
}

// Answers a confirm_rx: a RESUME_TX for the flow of hdr (its destination, one
// of this node's ports) tells the sender's router that it may send again.
bool confirm(const Remote& r, const LinkHeader& hdr)
{
    int err = send_ctrl(r, QRTR_TYPE_RESUME_TX, hdr.src_node, hdr.src_port, hdr.dst_port);
    if (err != 0) {
        complain("RESUME_TX to node %u port %u: %s", hdr.src_node, hdr.src_port, strerror(err));
        return false;
    }
    if (r.verbose)
        say("RESUME_TX to node %u port %u", hdr.src_node, hdr.src_port);
    return true;
}

bool handle_data(Remote& r, const Packet& p)
{
    const LinkHeader& h = p.hdr;
    if (r.verbose)
        say("%u bytes from node %u port %u to port %u%s", h.size, h.src_node, h.src_port, h.dst_port,
            h.confirm_rx ? ", confirm_rx" : "");
    if (h.confirm_rx && r.stall) {
        r.owed = true;
        r.owed_by = h;
        if (r.verbose)
            say("confirm_rx left unanswered (stalling)");
    } else if (h.confirm_rx && !confirm(r, h)) {
        return false;
    }
    if (h.dst_port != r.port) {
        if (r.verbose)
            say("no server at port %u: %u bytes dropped", h.dst_port, h.size);
        return true;
    }
    if (!r.echo)
        return true;
    // The router refuses what it can't take (an empty datagram, for one):
    // that is reported, and the node goes on.
    int err = send_packet(r, QRTR_TYPE_DATA, r.port, h.src_node, h.src_port, p.payload, h.size);
    if (err != 0)
        complain("echo of %u bytes to node %u port %u: %s", h.size, h.src_node, h.src_port, strerror(err));
    else if (r.verbose)
        say("echoed %u bytes to node %u port %u", h.size, h.src_node, h.src_port);
    return true;
}

// Handles one packet from the link; *hello is set when it is the name
// service's hello. False on a failure that ends the node.
bool handle_packet(Remote& r, bool* hello)
{
    Packet p;
    if (!read_packet(r, &p))
        return false;
    if (p.hdr.type == QRTR_TYPE_DATA)
        return handle_data(r, p);
    if (p.hdr.type == QRTR_TYPE_HELLO && hello != nullptr)
        *hello = true;
    if (r.verbose)
        say("control packet of type %u from node %u port %u", p.hdr.type, p.hdr.src_node, p.hdr.src_port);
    return true;
}

// Announces the server at r.port, then says hello to the name service. It
// handles its packets in order, so its hello in return means that the server
// is listed: then the ready line is printed.
bool announce(Remote& r)
{
    int err = send_ctrl(r, QRTR_TYPE_NEW_SERVER, QRTR_NODE_BCAST, QRTR_PORT_CTRL, r.port);
    if (err == 0)
        err = send_ctrl(r, QRTR_TYPE_HELLO, QRTR_NODE_BCAST, QRTR_PORT_CTRL, 0);
    if (err != 0) {
        complain("announcing the server: %s", strerror(err));
        return false;
    }
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (bool hello = false; !hello;) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long left = kHelloWaitMs - ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000);
        pollfd pfd = {r.link, POLLIN, 0};
        int ready = left > 0 ? poll(&pfd, 1, static_cast<int>(left)) : 0;
        if (ready == 0) {
            complain("no hello from the name service within %d ms", kHelloWaitMs);
            return false;
        }
        if (ready < 0 && errno == EINTR)  // the stop signals wait for the main loop
            continue;
        if (ready < 0 || !handle_packet(r, &hello))
            return false;
    }
    say("serving service %u instance %u at node %u port %u", protocol::kService, protocol::kInstance, r.node,
        r.port);
    return true;
}

// Opens the link; the router makes a node of it once its first packet names
// the node.
int link_up(Remote& r)
{
    r.link = open(kTunnel, O_RDWR | O_CLOEXEC);
    if (r.link < 0) {
        int err = errno;
        complain("cannot open %s: %s%s", kTunnel, strerror(err),
                 err == ENOENT ? " (is the router's tunnel module qrtr-tun loaded?)" : "");
        return err == ENOENT ? kExitNoTunnel : kExitFailed;
    }
    return announce(r) ? kExitOk : kExitFailed;
}

// Closes the link: the router tells its name service that the node is gone,
// which forgets the node's servers, and fails senders blocked on it.
void link_down(Remote& r)
{
    close(r.link);
    r.link = -1;
    r.owed = false;
}

// The command send PORT [COUNT]: COUNT datagrams (1) from the server's port
// to PORT on this kernel's node, as a client on this processor sends them.
// False when the link fails.
bool send_datagrams(const Remote& r, char* arg)
{
    char* count_arg = arg != nullptr ? strchr(arg, ' ') : nullptr;
    if (count_arg != nullptr)
        *count_arg++ = '\0';
    uint32_t port = 0;
    uint32_t count = 1;
    if (arg == nullptr || !parse_port(arg, &port) ||
        (count_arg != nullptr && !parse_u32(count_arg, 1, kMaxSends, &count))) {
        complain("usage: send PORT [COUNT] (PORT 1 to %u, COUNT 1 to %u)", QRTR_PORT_CTRL - 1, kMaxSends);
        return true;
    }
    for (uint32_t i = 0; i < count; i++) {
        int err = send_packet(r, QRTR_TYPE_DATA, r.port, r.local, port, kSendPayload, sizeof(kSendPayload) - 1);
        if (err != 0) {
            complain("send to node %u port %u: %s", r.local, port, strerror(err));
            return false;
        }
    }
    say("sent %u datagram%s to node %u port %u", count, count == 1 ? "" : "s", r.local, port);
    return true;
}

// Carries out one command line; false when it ends the node (*status then
// holds the exit status).
bool run_command(Remote& r, char* line, int* status)
{
    char* arg = strchr(line, ' ');
    if (arg != nullptr)
        *arg++ = '\0';
    bool up = r.link >= 0;
    if (strcmp(line, "quit") == 0) {
        *status = kExitOk;
        return false;
    }
    if (strcmp(line, "stall") == 0) {
        r.stall = true;
        say("stalling: confirm_rx goes unanswered");
        return true;
    }
    if (strcmp(line, "confirm") == 0) {
        r.stall = false;
        if (r.owed && up && !confirm(r, r.owed_by)) {
            *status = kExitFailed;
            return false;
        }
        r.owed = false;
        say("confirming");
        return true;
    }
    if (strcmp(line, "up") == 0) {
        uint32_t port = r.port % (QRTR_PORT_CTRL - 1) + 1;
        if (up) {
            complain("the link is up already");
        } else if (arg != nullptr && !parse_port(arg, &port)) {
            complain("bad port '%s' (1 to %u)", arg, QRTR_PORT_CTRL - 1);
        } else {
            r.port = port;
            *status = link_up(r);
            return *status == kExitOk;
        }
        return true;
    }
    if (!up && (strcmp(line, "down") == 0 || strcmp(line, "withdraw") == 0 || strcmp(line, "announce") == 0 ||
                strcmp(line, "send") == 0)) {
        complain("the link is down");
        return true;
    }
    if (strcmp(line, "down") == 0) {
        link_down(r);
        say("link down");
        return true;
    }
    if (strcmp(line, "announce") == 0) {
        if (announce(r))
            return true;
        *status = kExitFailed;
        return false;
    }
    if (strcmp(line, "withdraw") == 0) {
        int err = send_ctrl(r, QRTR_TYPE_DEL_SERVER, QRTR_NODE_BCAST, QRTR_PORT_CTRL, r.port);
        if (err != 0) {
            complain("withdrawing the server: %s", strerror(err));
            *status = kExitFailed;
            return false;
        }
        say("withdrawn service %u instance %u at node %u port %u", protocol::kService, protocol::kInstance,
            r.node, r.port);
        return true;
    }
    if (strcmp(line, "send") == 0) {
        if (send_datagrams(r, arg))
            return true;
        *status = kExitFailed;
        return false;
    }
    complain("unknown command '%s' (see --help)", line);
    return true;
}

// Reads what standard input has and carries out its whole lines. Returns
// false when a command ends the node; *eof is set at the end of the input.
// A line too long for the buffer is refused whole: what follows of it, up
// to its newline, is dropped, not taken as a command.
bool read_commands(Remote& r, bool* eof, int* status)
{
    static char line[256];
    static size_t len = 0;
    static bool dropping = false;  // the rest of a line too long
    ssize_t n = read(STDIN_FILENO, line + len, sizeof(line) - 1 - len);
    if (n <= 0) {
        if (n < 0 && errno == EINTR)
            return true;
        *eof = true;
        return true;
    }
    len += static_cast<size_t>(n);
    if (dropping) {
        char* nl = static_cast<char*>(memchr(line, '\n', len));
        size_t dropped = nl != nullptr ? static_cast<size_t>(nl - line) + 1 : len;
        memmove(line, line + dropped, len - dropped);
        len -= dropped;
        dropping = nl == nullptr;
    }
    for (char* nl; (nl = static_cast<char*>(memchr(line, '\n', len))) != nullptr;) {
        *nl = '\0';
        size_t taken = static_cast<size_t>(nl - line) + 1;
        bool go_on = run_command(r, line, status);
        memmove(line, nl + 1, len - taken);
        len -= taken;
        if (!go_on)
            return false;
    }
    if (len == sizeof(line) - 1) {
        complain("a command line longer than %zu bytes", sizeof(line) - 2);
        len = 0;
        dropping = true;
    }
    return true;
}

// Serves the link and the commands until a stop; returns the exit status.
int serve(Remote& r)
{
    sigset_t waiting;
    process::block_stop_signals(&waiting);

    int status = link_up(r);
    bool running = status == kExitOk;
    bool eof = false;
    while (running && !stop_signal) {
        pollfd fds[2];
        nfds_t n = 0;
        if (r.link >= 0)
            fds[n++] = {r.link, POLLIN, 0};
        if (!eof)
            fds[n++] = {STDIN_FILENO, POLLIN, 0};
        if (ppoll(fds, n, nullptr, &waiting) < 0) {
            if (errno == EINTR)
                continue;
            complain("poll: %s", strerror(errno));
            status = kExitFailed;
            break;
        }
        // The link comes first, so a command that closes it is handled last.
        for (nfds_t i = 0; i < n && running; i++) {
            if (fds[i].revents == 0)
                continue;
            if (fds[i].fd == STDIN_FILENO)
                running = read_commands(r, &eof, &status);
            else if (!handle_packet(r, nullptr)) {
                running = false;
                status = kExitFailed;
            }
        }
    }
    if (r.link >= 0)
        link_down(r);
    if (stop_signal)
        say("stopped by %s", strsignal(stop_signal));
    return status;
}

// Reads this kernel's own node, which the far side must not take, into
// *node. Returns 0, or the errno of the socket calls.
int local_node(uint32_t* node)
{
    int fd = socket(AF_QIPCRTR, SOCK_DGRAM, 0);
    if (fd < 0)
        return errno;
    sockaddr_qrtr self = {};
    socklen_t len = sizeof(self);
    int err = getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) == 0 ? 0 : errno;
    close(fd);
    *node = self.sq_node;
    return err;
}

int usage_error()
{
    (void)fprintf(stderr, "Try 'quibex-remote-node --help'.\n");
    return kExitUsage;
}

}  // namespace

int main(int argc, char** argv)
{
    Remote r;
    int c;
    while ((c = getopt_long(argc, argv, "n:p:esvh", kLongOptions, nullptr)) != -1) {
        switch (c) {
        case 'n':
            if (!parse_node(optarg, &r.node)) {
                complain("bad node '%s' (0 to %u)", optarg, QRTR_NODE_BCAST - 1);
                return usage_error();
            }
            break;
        case 'p':
            if (!parse_port(optarg, &r.port)) {
                complain("bad port '%s' (1 to %u)", optarg, QRTR_PORT_CTRL - 1);
                return usage_error();
            }
            break;
        case 'e':
            r.echo = true;
            break;
        case 's':
            r.stall = true;
            break;
        case 'v':
            r.verbose = true;
            break;
        case 'h':
            (void)fputs(kHelp, stdout);
            return kExitOk;
        default:
            return usage_error();
        }
    }
    if (optind != argc) {
        complain("unexpected argument '%s'", argv[optind]);
        return usage_error();
    }

    if (int err = local_node(&r.local); err != 0)
        return process::socket_failure("quibex-remote-node", err, kExitFailed);
    if (r.node == r.local) {
        complain("node %u is this kernel's own node: pick another", r.local);
        return usage_error();
    }
    (void)signal(SIGPIPE, SIG_IGN);
    return serve(r);
}
