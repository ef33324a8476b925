// SPDX-License-Identifier: Apache-2.0
// The library against the kernel's IPC router and its name service, with real
// servers of service 7000 instance 1 registered by the test's own sockets.
// Where the kernel has no AF_QIPCRTR the router tests skip, unless
// QUIBEX_REQUIRE_ROUTER=1 makes that a failure.
#include "quibex-ipc.h"

#include "log_capture.h"
#include "raw_router.h"
#include "router_check.h"

#include <android/log.h>
#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Lines = std::vector<LogLine>;

// No socket has this port: the kernel's own ports start at 0x4000.
constexpr uint32_t kFakePort = 0x1234;
// How long a socket is watched for datagrams that must not come.
constexpr int kQuietMs = 200;
// Fills buffers and out-counts that a call must leave alone.
constexpr char kUntouched = 0x5a;
constexpr int kUntouchedCount = 12345;

__attribute__((format(printf, 1, 2))) std::string format(const char* fmt, ...)
{
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    return text;
}

LogLine found_line(const sockaddr_qrtr& server)
{
    return {ANDROID_LOG_DEBUG, true,
            format("quibex_socket_lookup - found service: [7000:1]@[%d:%d]\n", static_cast<int>(server.sq_node),
                   static_cast<int>(server.sq_port))};
}

// An address as family:node:port, for comparisons that print well.
std::string str(const sockaddr_qrtr& addr)
{
    return format("%u:%u:%u", addr.sq_family, addr.sq_node, addr.sq_port);
}

sockaddr* sa(sockaddr_qrtr* addr)
{
    return reinterpret_cast<sockaddr*>(addr);
}

// A raw socket of the family, closed at the end of its scope.
struct Socket {
    int fd = raw::open_socket();
    ~Socket()
    {
        if (fd >= 0)
            close(fd);
    }
};

// The socket's own address; its port is 0 until the socket is bound.
sockaddr_qrtr own_addr(int fd)
{
    sockaddr_qrtr addr{};
    socklen_t len = sizeof(addr);
    EXPECT_EQ(getsockname(fd, sa(&addr), &len), 0) << strerror(errno);
    return addr;
}

// The record that ends the name service's list.
qrtr_ctrl_pkt end_of_list()
{
    qrtr_ctrl_pkt pkt{};
    pkt.cmd = htole32(QRTR_TYPE_NEW_SERVER);
    return pkt;
}

// The servers of service 7000 instance 1 in the order the name service lists
// them, asked for on a socket of the test's own. Once the list has ended, the
// name service has also handled every packet sent to it before.
void listed_now(std::vector<sockaddr_qrtr>* servers)
{
    Socket s;
    ASSERT_GE(s.fd, 0) << strerror(errno);
    ASSERT_GE(raw::list_servers(s.fd, servers), 0) << "no list from the name service";
}

// A server of service 7000 instance 1 once announced, which echoes what it is
// sent; its registration ends with it.
struct Server : raw::EchoPeer {
    Server() { EXPECT_TRUE(ok()) << strerror(errno); }
    void announce() { EXPECT_TRUE(register_server()) << strerror(errno); }
    void withdraw() { EXPECT_TRUE(unregister_server()) << strerror(errno); }
};

// The name service keeps a limited number of lookups at once for the whole
// system (128 on 6.1, 64 on 6.12 and on 5.10's newest; older 5.10 kernels
// have no limit), and ignores a request for one more: it sends no record at
// all. No kernel's limit is above this.
constexpr int kMostLookupsHeld = 256;

// Silences the name service for the lookups of other sockets while it lives,
// by holding every lookup it keeps. silenced stays false on a kernel without
// a limit, where it cannot be done.
struct SilentNameService {
    void hold_every_lookup()
    {
        sockaddr_qrtr ns{};
        ASSERT_GE(s.fd, 0) << strerror(errno);
        ASSERT_TRUE(raw::name_service(s.fd, &ns));
        for (int i = 0; i < kMostLookupsHeld; i++) {
            ASSERT_TRUE(raw::send_ctrl(s.fd, QRTR_TYPE_NEW_LOOKUP, ns)) << strerror(errno);
            // A lookup it holds is answered at once with the end of its list
            // (no server is registered); one past its limit gets nothing.
            pollfd pfd = {s.fd, POLLIN, 0};
            int ready = poll(&pfd, 1, 2000);
            ASSERT_GE(ready, 0) << strerror(errno);
            if (ready == 0) {
                silenced = true;
                return;
            }
            qrtr_ctrl_pkt pkt;
            ASSERT_EQ(recv(s.fd, &pkt, sizeof(pkt), 0), static_cast<ssize_t>(sizeof(pkt)));
            ASSERT_EQ(le32toh(pkt.cmd), static_cast<uint32_t>(QRTR_TYPE_NEW_SERVER));
            ASSERT_EQ(pkt.server.port, 0u) << "a server of service 7000 is registered already";
        }
    }
    bool silenced = false;
    // Closing the socket ends its lookups (the kernel tells the name service).
    Socket s;
};

void on_alarm(int) {}

// A client socket opened by the library on a kernel with the IPC router.
class Router : public ::testing::Test {
protected:
    void SetUp() override
    {
        QUIBEX_NEEDS_ROUTER();
        ASSERT_EQ(quibex_socket_open(&fd_), 0);
        EXPECT_EQ(take_log_lines(), Lines{});
        ASSERT_TRUE(raw::name_service(fd_, &ns_));
        quibex_socket_init_addr(&addr_);
    }
    void TearDown() override
    {
        if (fd_ >= 0)
            close(fd_);
    }

    int fd_ = -1;
    sockaddr_qrtr ns_{};
    sockaddr_qrtr addr_{};
};

TEST_F(Router, NoServerListed)
{
    std::vector<sockaddr_qrtr> listed;
    ASSERT_NO_FATAL_FAILURE(listed_now(&listed));
    ASSERT_TRUE(listed.empty()) << "a server of service 7000 is registered already";

    memset(&addr_, kUntouched, sizeof(addr_));
    EXPECT_EQ(quibex_socket_lookup(fd_, &addr_), -1);
    EXPECT_EQ(str(addr_), str(ns_));
    EXPECT_EQ(take_log_lines(), Lines{});
}

TEST_F(Router, OneServer)
{
    Server server;
    server.announce();

    EXPECT_EQ(quibex_socket_lookup(fd_, &addr_), 0);
    EXPECT_EQ(str(addr_), str(server.addr()));
    EXPECT_EQ(take_log_lines(), Lines{found_line(server.addr())});
}

TEST_F(Router, LastListedServerWins)
{
    Server a;
    Server b;
    // Announced against the order of their ports.
    b.announce();
    a.announce();
    std::vector<sockaddr_qrtr> listed;
    ASSERT_NO_FATAL_FAILURE(listed_now(&listed));
    ASSERT_EQ(listed.size(), 2u);

    EXPECT_EQ(quibex_socket_lookup(fd_, &addr_), 0);
    EXPECT_EQ(str(addr_), str(listed[1]));
    EXPECT_EQ(take_log_lines(), (Lines{found_line(listed[0]), found_line(listed[1])}));
}

TEST_F(Router, EchoExchange)
{
    Server server;
    server.announce();
    ASSERT_EQ(quibex_socket_lookup(fd_, &addr_), 0);
    take_log_lines();
    const sockaddr_qrtr found = addr_;

    struct Case {
        int len;
        int cap;
        int received;
    };
    const Case cases[] = {
        {5, 64, 5},
        {64, 16, 16},  // the rest of the datagram is lost
        {0, 64, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(format("len %d, cap %d", c.len, c.cap));
        char out[64];
        for (size_t i = 0; i < sizeof(out); i++)
            out[i] = static_cast<char>('a' + (i + c.len) % 26);
        int sent = kUntouchedCount;
        EXPECT_EQ(quibex_socket_sendto(&fd_, out, c.len, &addr_, &sent), c.len);
        EXPECT_EQ(sent, c.len);

        char in[sizeof(out)];
        memset(in, kUntouched, sizeof(in));
        int received = kUntouchedCount;
        // As an earlier interrupted call leaves it: the receive must not take
        // it for its own interruption (of an empty datagram, say).
        errno = EINTR;
        EXPECT_GT(quibex_socket_recvfrom(&fd_, in, c.cap, &addr_, &received), 0);
        ASSERT_EQ(received, c.received);
        EXPECT_EQ(std::string(in, c.received), std::string(out, c.received));
        EXPECT_EQ(std::string(in + c.received, sizeof(in) - c.received),
                  std::string(sizeof(in) - c.received, kUntouched));
        EXPECT_EQ(recv(fd_, in, sizeof(in), MSG_DONTWAIT), -1) << "more than one datagram came back";
        EXPECT_EQ(str(addr_), str(found));
    }
    EXPECT_EQ(take_log_lines(), Lines{});
}

// The largest datagram the tools and helpers assume is the kernel's: it goes
// to the server and comes back whole; one byte more fails with EMSGSIZE.
TEST_F(Router, LargestDatagram)
{
    Server server;
    server.announce();
    ASSERT_EQ(quibex_socket_lookup(fd_, &addr_), 0);
    take_log_lines();

    const int largest = protocol::kMaxDatagram;
    std::string out(largest + 1, '\0');
    for (size_t i = 0; i < out.size(); i++)
        out[i] = static_cast<char>(i % 251);
    std::string in(out.size(), kUntouched);
    int sent = kUntouchedCount;
    int received = kUntouchedCount;
    EXPECT_EQ(quibex_socket_sendto(&fd_, &out[0], largest, &addr_, &sent), largest);
    EXPECT_GT(quibex_socket_recvfrom(&fd_, &in[0], largest + 1, &addr_, &received), 0);
    ASSERT_EQ(received, largest);
    EXPECT_TRUE(in.compare(0, largest, out, 0, largest) == 0) << "the echo differs";

    EXPECT_EQ(quibex_socket_sendto(&fd_, &out[0], largest + 1, &addr_, &sent), -1);
    EXPECT_EQ(take_log_lines(),
              Lines{error_line("quibex_socket_sendto - failed to sendto socket ret=-1 errno=" + errno_text(EMSGSIZE) + "\n")});
}

TEST_F(Router, ReceiveTimesOut)
{
    char buf[16];
    memset(buf, kUntouched, sizeof(buf));
    int received = kUntouchedCount;
    auto start = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(quibex_socket_recvfrom(&fd_, buf, sizeof(buf), &addr_, &received), 0);
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);

    EXPECT_GE(waited.count(), 990);
    EXPECT_LT(waited.count(), 5000);
    EXPECT_EQ(received, kUntouchedCount);
    EXPECT_EQ(std::string(buf, sizeof(buf)), std::string(sizeof(buf), kUntouched));
    EXPECT_EQ(take_log_lines(),
              Lines{error_line("quibex_socket_recvfrom - failed to recv data on socket ret=0(TIMEOUT) errno=" +
                               errno_text(ETIMEDOUT) + "\n")});
}

TEST_F(Router, ClosedDescriptor)
{
    int fd = fd_;
    fd_ = -1;
    EXPECT_EQ(quibex_socket_close(&fd), 0);
    EXPECT_EQ(take_log_lines(), Lines{});

    const int closed = fd;
    EXPECT_EQ(quibex_socket_close(&fd), 1);
    EXPECT_EQ(fd, closed);
    EXPECT_EQ(take_log_lines(),
              Lines{error_line("quibex_socket_close - failed to close socket errno=" + errno_text(EBADF) + "\n")});

    char buf[16] = {};
    int received = kUntouchedCount;
    errno = 0;
    EXPECT_EQ(quibex_socket_recvfrom(&fd, buf, sizeof(buf), &addr_, &received), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(received, kUntouchedCount);
    EXPECT_EQ(take_log_lines(), Lines{error_line("quibex_socket_recvfrom - failed to recv data on socket ret=-1(ERROR) "
                                                 "errno=Bad file descriptor(9)\n")});

    int sent = kUntouchedCount;
    EXPECT_EQ(quibex_socket_sendto(&fd, buf, sizeof(buf), &addr_, &sent), -1);
    EXPECT_EQ(sent, kUntouchedCount);
    EXPECT_EQ(take_log_lines(),
              Lines{error_line("quibex_socket_sendto - failed to sendto socket ret=-1 errno=" + errno_text(EBADF) + "\n")});
}

// Whatever other sockets send the client during its lookup is dropped, with
// one line for all of it: an empty datagram too, which ends the list only
// when the name service sends it.
TEST_F(Router, ForeignDatagramsAreDropped)
{
    Server server;
    server.announce();
    // Bound now, so that a foreign socket can reach the client before its lookup.
    sockaddr_qrtr client = own_addr(fd_);
    ASSERT_EQ(bind(fd_, sa(&client), sizeof(client)), 0) << strerror(errno);
    client = own_addr(fd_);
    const qrtr_ctrl_pkt fake_server = protocol::ctrl_packet(QRTR_TYPE_NEW_SERVER, client.sq_node, kFakePort);
    const qrtr_ctrl_pkt fake_end = end_of_list();
    const struct {
        const char* what;
        const void* bytes;
        size_t len;
    } fakes[] = {
        {"a server", &fake_server, sizeof(fake_server)},
        {"the end of the list", &fake_end, sizeof(fake_end)},
        {"an empty datagram", &fake_end, 0},
        {"a short one", &fake_server, 12},
    };

    Socket foreign;
    for (const auto& fake : fakes)
        ASSERT_EQ(sendto(foreign.fd, fake.bytes, fake.len, 0, sa(&client), sizeof(client)),
                  static_cast<ssize_t>(fake.len))
            << fake.what;
    EXPECT_EQ(quibex_socket_lookup(fd_, &addr_), 0);
    EXPECT_EQ(str(addr_), str(server.addr()));
    EXPECT_EQ(take_log_lines(),
              (Lines{error_line("quibex_socket_lookup - quibex_socket_lookup received invalid/short packet"),
                     found_line(server.addr())}));
}

// What disturbs a lookup against a silent name service: a timer signal every
// 200 ms, a foreign datagram every 300 ms, both or neither. errno is EINTR
// when it begins (as an earlier interrupted call leaves it), and after each
// interrupted wait.
struct Disturbance {
    const char* name;
    bool signals;
    bool junk;
};

void PrintTo(const Disturbance& d, std::ostream* os)
{
    *os << d.name;
}

class RouterDeadline : public Router, public testing::WithParamInterface<Disturbance> {};

// The lookup ends 5 s after it began, with one line for all it dropped. The
// disturbances stop after 12 s, and a lookup still running then finds a file
// that is no socket in place of its own and fails, so that a lookup that
// never ends fails here instead of hanging.
TEST_P(RouterDeadline, LookupEndsFiveSecondsAfterItBegan)
{
    const Disturbance& d = GetParam();
    sockaddr_qrtr client = own_addr(fd_);
    ASSERT_EQ(bind(fd_, sa(&client), sizeof(client)), 0) << strerror(errno);
    client = own_addr(fd_);
    SilentNameService silent;
    ASSERT_NO_FATAL_FAILURE(silent.hold_every_lookup());
    if (!silent.silenced)
        GTEST_SKIP() << "this kernel's name service holds any number of lookups: it cannot be silenced "
                        "(the scripted deadline tests of lookup_reply_test cover the lookup's deadline)";

    struct sigaction sa_alarm = {};
    sa_alarm.sa_handler = on_alarm;  // without SA_RESTART: each signal ends a wait
    struct sigaction old_alarm;
    ASSERT_EQ(sigaction(SIGALRM, &sa_alarm, &old_alarm), 0);
    std::atomic<bool> done{false};
    std::thread disturber([&] {
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
        Socket foreign;
        const qrtr_ctrl_pkt fake = protocol::ctrl_packet(QRTR_TYPE_NEW_SERVER, client.sq_node, kFakePort);
        for (int i = 0; i < 40 && !done; i++) {
            if (d.junk)
                sendto(foreign.fd, &fake, sizeof(fake), 0, sa(&client), sizeof(client));
            usleep(300 * 1000);
        }
        itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
        if (!done) {
            int null = open("/dev/null", O_RDONLY);
            dup2(null, fd_);
            close(null);
        }
    });
    itimerval every = {{0, 200 * 1000}, {0, 200 * 1000}};
    if (d.signals)
        EXPECT_EQ(setitimer(ITIMER_REAL, &every, nullptr), 0);

    auto start = std::chrono::steady_clock::now();
    errno = EINTR;
    int ret = quibex_socket_lookup(fd_, &addr_);
    int err = errno;
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    done = true;
    disturber.join();
    sigaction(SIGALRM, &old_alarm, nullptr);

    EXPECT_EQ(ret, -1);
    EXPECT_EQ(err, ETIMEDOUT) << strerror(err);
    EXPECT_EQ(str(addr_), str(ns_));
    EXPECT_GE(took.count(), 4990);
    EXPECT_LT(took.count(), 7000) << "the lookup outlived its 5 s";
    Lines lines;
    if (d.junk)
        lines.push_back(error_line("quibex_socket_lookup - quibex_socket_lookup received invalid/short packet"));
    lines.push_back(error_line("quibex_socket_lookup - no reply from name service within 5000 ms\n"));
    EXPECT_EQ(take_log_lines(), lines);
}

INSTANTIATE_TEST_SUITE_P(Silent, RouterDeadline,
                         testing::Values(Disturbance{"Undisturbed", false, false},
                                         Disturbance{"SignalsAndJunk", true, true}),
                         [](const testing::TestParamInfo<Disturbance>& info) { return info.param.name; });

// A program the client starts does not inherit the socket (and keep its port).
TEST_F(Router, SocketIsCloseOnExec)
{
    EXPECT_EQ(fcntl(fd_, F_GETFD), FD_CLOEXEC);
}

TEST_F(Router, LookupIsWithdrawn)
{
    Server a;
    a.announce();
    ASSERT_EQ(quibex_socket_lookup(fd_, &addr_), 0);
    ASSERT_EQ(str(addr_), str(a.addr()));
    take_log_lines();

    // What the name service would report to a lookup still registered.
    Server b;
    b.announce();
    a.withdraw();
    std::vector<sockaddr_qrtr> listed;
    ASSERT_NO_FATAL_FAILURE(listed_now(&listed));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(str(listed[0]), str(b.addr()));

    pollfd pfd = {fd_, POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, kQuietMs), 0) << "a notification of the name service reached the client";
    EXPECT_EQ(take_log_lines(), Lines{});
}

// A daemon starts with stdin closed: its socket is descriptor 0, and every
// call works on it.
TEST(RouterSocket, WorksOnDescriptorZero)
{
    QUIBEX_NEEDS_ROUTER();
    take_log_lines();
    Server server;
    server.announce();
    int saved = dup(STDIN_FILENO);
    ASSERT_GE(saved, 0);
    close(STDIN_FILENO);
    int fd = kUntouchedCount;
    int ret = quibex_socket_open(&fd);
    sockaddr_qrtr self{};
    socklen_t len = sizeof(self);
    int named = getsockname(STDIN_FILENO, sa(&self), &len);
    sockaddr_qrtr found{};
    quibex_socket_init_addr(&found);
    int looked_up = quibex_socket_lookup(STDIN_FILENO, &found);
    char out[] = "zero";
    char in[16] = {};
    int sent = kUntouchedCount;
    int received = kUntouchedCount;
    int sent_ret = quibex_socket_sendto(&fd, out, 4, &found, &sent);
    int ready = quibex_socket_recvfrom(&fd, in, sizeof(in), &found, &received);
    int closed = fd == STDIN_FILENO ? quibex_socket_close(&fd) : -1;
    dup2(saved, STDIN_FILENO);
    close(saved);

    EXPECT_EQ(ret, 0);
    EXPECT_EQ(fd, STDIN_FILENO);
    EXPECT_EQ(named, 0) << "descriptor 0 is not the router socket";
    EXPECT_EQ(self.sq_family, AF_QIPCRTR);
    EXPECT_EQ(looked_up, 0);
    EXPECT_EQ(str(found), str(server.addr()));
    EXPECT_EQ(sent_ret, 4);
    EXPECT_GT(ready, 0);
    EXPECT_EQ(received, 4);
    EXPECT_EQ(std::string(in), "zero");
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(take_log_lines(), Lines{found_line(server.addr())});
}

// Run on a kernel without the IPC router family: in the guest, before its
// module is loaded.
TEST(NoRouterFamily, OpenFails)
{
    Socket probe;
    if (probe.fd >= 0) {
        if (getenv("QUIBEX_GUEST") != nullptr)
            FAIL() << "the IPC router is loaded already";
        GTEST_SKIP() << "the kernel has the IPC router";
    }
    ASSERT_EQ(errno, EAFNOSUPPORT);
    take_log_lines();

    int fd = kUntouchedCount;
    EXPECT_EQ(quibex_socket_open(&fd), 1);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(take_log_lines(),
              Lines{error_line("quibex_socket_open - failed to create socket errno=" + errno_text(EAFNOSUPPORT) + "\n")});
}

}  // namespace
