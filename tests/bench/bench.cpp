// SPDX-License-Identifier: Apache-2.0
// The library's cost against the same system calls written directly, on the
// real kernel's IPC router: round trips to an echo peer in this program and
// to a remote node (quibex-remote-node, on PATH, over the router's tunnel
// endpoint), and lookups of the service with 1 and 32 servers
// registered. The variants run interleaved (library, raw, raw, library, ...)
// so that drift cancels.
//
// usage: quibex_bench [ROUND_TRIPS [LOOKUPS]]
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "quibex-ipc.h"
#include "raw_router.h"
#include "remote_node_driver.h"

namespace {

constexpr int kDefaultRoundTrips = 1000;
constexpr int kDefaultLookups = 200;
constexpr int kWarmUp = 20;
constexpr int kSizes[] = {16, 1024, 16384};
constexpr int kManyServers = 32;
constexpr socklen_t kAddrLen = sizeof(sockaddr_qrtr);

[[noreturn]] void die(const char* what)
{
    fprintf(stderr, "quibex_bench: %s (errno=%s)\n", what, strerror(errno));
    exit(1);
}

int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

struct Figures {
    double median_us;
    double p99_us;
};

Figures figures(std::vector<int64_t> ns)
{
    std::sort(ns.begin(), ns.end());
    size_t p99 = (ns.size() * 99 + 99) / 100 - 1;  // nearest rank
    return {ns[ns.size() / 2] / 1e3, ns[p99] / 1e3};
}

void print_header()
{
    printf("%-25s %6s | %-17s | %-17s | %s\n", "", "", "library (us)", "raw calls (us)",
           "library/raw");
    printf("%-25s %6s | %8s %8s | %8s %8s | %6s %6s\n", "case", "count", "median", "p99", "median",
           "p99", "median", "p99");
}

void print_row(const char* name, const std::vector<int64_t>& lib, const std::vector<int64_t>& raw)
{
    Figures l = figures(lib);
    Figures r = figures(raw);
    printf("%-25s %6zu | %8.1f %8.1f | %8.1f %8.1f | %6.3f %6.3f\n", name, lib.size(), l.median_us,
           l.p99_us, r.median_us, r.p99_us, l.median_us / r.median_us, l.p99_us / r.p99_us);
}

// Times one call of f, which must succeed.
template <class F>
int64_t timed(F f)
{
    int64_t start = now_ns();
    if (!f())
        die("a benchmarked call failed");
    return now_ns() - start;
}

// Runs lib and raw alternately, each first in every other pair (A B B A ...)
// so that neither always follows the other; warm-up rounds first.
template <class Lib, class Raw>
void interleave(int rounds, std::vector<int64_t>* lib_ns, std::vector<int64_t>* raw_ns, Lib lib, Raw raw)
{
    lib_ns->clear();
    raw_ns->clear();
    for (int i = 0; i < kWarmUp + rounds; ++i) {
        int64_t lib_t, raw_t;
        if (i % 2 == 0) {
            lib_t = timed(lib);
            raw_t = timed(raw);
        } else {
            raw_t = timed(raw);
            lib_t = timed(lib);
        }
        if (i >= kWarmUp) {
            lib_ns->push_back(lib_t);
            raw_ns->push_back(raw_t);
        }
    }
}

// What the kernel takes as one datagram: the largest size accepted and echoed
// whole, and what a size beyond it gets.
void probe_datagram_limit(int fd, const sockaddr_qrtr& peer)
{
    std::vector<char> buf(protocol::kMaxDatagram + 1);
    const sockaddr* to = reinterpret_cast<const sockaddr*>(&peer);
    int largest = protocol::kMaxDatagram;
    bool echoed = sendto(fd, buf.data(), largest, 0, to, kAddrLen) == largest &&
                  recv(fd, buf.data(), buf.size(), 0) == largest;
    errno = 0;
    ssize_t over = sendto(fd, buf.data(), largest + 1, 0, to, kAddrLen);
    if (over >= 0)
        recv(fd, buf.data(), buf.size(), 0);  // its echo, not to be taken as a round trip's
    printf("largest datagram: %d B (%s); %d B: %s\n", largest,
           echoed ? "sent and echoed whole" : "NOT echoed", largest + 1, over < 0 ? strerror(errno) : "accepted");
}

}  // namespace

int main(int argc, char** argv)
{
    int round_trips = argc > 1 ? atoi(argv[1]) : kDefaultRoundTrips;
    int lookups = argc > 2 ? atoi(argv[2]) : kDefaultLookups;
    if (round_trips < 1 || lookups < 1) {
        fprintf(stderr, "usage: quibex_bench [ROUND_TRIPS [LOOKUPS]]\n");
        return 2;
    }
    int64_t start = now_ns();
    utsname u;
    uname(&u);
    printf("quibex_bench on %s %s, %ld CPUs. Figures from an emulated machine (QEMU TCG, no KVM):\n"
           "compare the columns, not the absolute times.\n",
           u.machine, u.release, sysconf(_SC_NPROCESSORS_ONLN));

    raw::EchoPeer echo;
    if (!echo.ok())
        die("no echo peer (is qrtr loaded?)");
    sockaddr_qrtr peer = echo.addr();
    int lib_fd;
    if (quibex_socket_open(&lib_fd) != 0)
        die("quibex_socket_open");
    int raw_fd = raw::open_socket();
    int raw_lookup_fd = raw::open_socket();
    if (raw_fd < 0 || raw_lookup_fd < 0)
        die("raw socket");
    probe_datagram_limit(raw_fd, peer);

    std::vector<char> buf(protocol::kMaxDatagram);
    std::vector<int64_t> lib_ns, raw_ns;
    // Round trips of each size to peer, through the library and raw calls.
    auto round_trip_rows = [&](const char* what, sockaddr_qrtr peer) {
        for (int size : kSizes) {
            auto lib = [&] {
                int sent, received;
                return quibex_socket_sendto(&lib_fd, buf.data(), size, &peer, &sent) == size &&
                       quibex_socket_recvfrom(&lib_fd, buf.data(), protocol::kMaxDatagram, &peer, &received) > 0 &&
                       received == size;
            };
            auto raw = [&] {
                pollfd pfd = {raw_fd, POLLIN, 0};
                return sendto(raw_fd, buf.data(), size, 0, reinterpret_cast<sockaddr*>(&peer), kAddrLen) == size &&
                       poll(&pfd, 1, protocol::kRecvWaitMs) > 0 &&
                       recv(raw_fd, buf.data(), protocol::kMaxDatagram, 0) == size;
            };
            interleave(round_trips, &lib_ns, &raw_ns, lib, raw);
            char name[32];
            snprintf(name, sizeof(name), "%s %d B", what, size);
            print_row(name, lib_ns, raw_ns);
        }
    };
    printf("\n");
    print_header();
    round_trip_rows("round trip", peer);
    {
        // The server on another processor: quibex-remote-node on node 0, over
        // the router's tunnel endpoint. Its server is withdrawn with its link
        // before the lookups count theirs.
        RemoteNode remote({"--node", "0", "--echo"});
        if (!remote.ok())
            die("no remote node (is qrtr-tun loaded, and quibex-remote-node on PATH?)");
        round_trip_rows("remote round trip", remote.addr());
        if (remote.quit() != 0)
            die("the remote node failed");
    }

    std::vector<int> servers;
    for (int want : {1, kManyServers}) {
        while (static_cast<int>(servers.size()) < want) {
            int fd = raw::open_socket();
            if (fd < 0 || !raw::register_server(fd))
                die("registering a server");
            servers.push_back(fd);
        }
        if (!raw::wait_listed(want))
            die("the name service does not list the servers");
        auto lib = [&] {
            sockaddr_qrtr addr;
            quibex_socket_init_addr(&addr);
            return quibex_socket_lookup(lib_fd, &addr) == 0;
        };
        auto raw = [&] { return raw::list_servers(raw_lookup_fd) == want; };
        interleave(lookups, &lib_ns, &raw_ns, lib, raw);
        char name[32];
        snprintf(name, sizeof(name), "lookup, %d server%s", want, want > 1 ? "s" : "");
        print_row(name, lib_ns, raw_ns);
    }
    for (int fd : servers) {
        if (!raw::unregister_server(fd))
            die("unregistering a server");
        close(fd);
    }
    if (!raw::wait_listed(0))
        die("servers still listed after unregistering");

    printf("\nremote: to quibex-remote-node --echo on node 0, through the router's tunnel endpoint.\n"
           "raw calls: round trip: sendto, poll (%d ms), recv; lookup: getsockname, sendto\n"
           "NEW_LOOKUP, poll (%d ms) and recvfrom per record up to the end record, sendto DEL_LOOKUP.\n"
           "The library also logs a debug line per server. %d round trips and %d lookups per case;\n"
           "the benchmark ran for %.1f s.\n",
           protocol::kRecvWaitMs, protocol::kLookupWaitMs, round_trips, lookups, (now_ns() - start) / 1e9);
    quibex_socket_close(&lib_fd);
    close(raw_fd);
    close(raw_lookup_fd);
    return 0;
}
