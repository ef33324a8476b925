// SPDX-License-Identifier: Apache-2.0
// The server on another processor: quibex-remote-node (on PATH) plays a
// remote node on the router's tunnel endpoint, and the library reaches
// it through the kernel's IPC router, its name service and its flow control.
// They need the router and /dev/qrtr-tun (the module qrtr-tun): where either
// is missing they skip, unless QUIBEX_REQUIRE_ROUTER=1 makes that a failure.
#include "log_capture.h"
#include "pinger.h"
#include "protocol.h"
#include "quibex-ipc.h"
#include "remote_node_driver.h"
#include "router_check.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint32_t kPort = 42;
constexpr int kLargest = protocol::kMaxDatagram;
// The router's flow control: it asks for a confirmation (confirm_rx) on the
// 5th unconfirmed datagram of a flow, and holds at most 10 unconfirmed ones.
constexpr int kConfirmEvery = 5;
constexpr int kUnconfirmedMost = 10;

#define QUIBEX_NEEDS_TUNNEL()                                         \
    do {                                                              \
        QUIBEX_NEEDS_ROUTER();                                        \
        if (!tunnel_available() && router_required())                 \
            FAIL() << "the kernel has no /dev/qrtr-tun";              \
        if (!tunnel_available())                                      \
            GTEST_SKIP() << "the kernel has no /dev/qrtr-tun";        \
    } while (0)

std::vector<std::string> node_options(uint32_t node, std::vector<std::string> more = {})
{
    std::vector<std::string> options = {"--node", std::to_string(node), "--port", std::to_string(kPort)};
    options.insert(options.end(), more.begin(), more.end());
    return options;
}

// A library socket, the server its lookup found, and buffers for round trips
// (allocated once: a sanitizer's quarantine would hold every freed one).
struct Client {
    int fd = -1;
    sockaddr_qrtr server;
    bool found = false;
    std::vector<unsigned char> request = std::vector<unsigned char>(kLargest + 1);
    std::vector<unsigned char> answer = std::vector<unsigned char>(kLargest + 1);

    Client()
    {
        if (quibex_socket_open(&fd) != 0)
            return;
        quibex_socket_init_addr(&server);
        found = quibex_socket_lookup(fd, &server) == 0;
    }
    ~Client()
    {
        if (fd >= 0)
            quibex_socket_close(&fd);
    }

    int send(const void* buf, int len)
    {
        int sent = -1;
        return quibex_socket_sendto(&fd, const_cast<void*>(buf), len, &server, &sent);
    }
};

// One request of len bytes, a pattern that differs with seed, and its echo,
// byte for byte.
void round_trip(Client& c, int len, int seed)
{
    for (int i = 0; i < len; i++)
        c.request[static_cast<size_t>(i)] = static_cast<unsigned char>(i * 31 + seed + i / 251);
    ASSERT_EQ(c.send(c.request.data(), len), len);
    int received = -1;
    ASSERT_GT(quibex_socket_recvfrom(&c.fd, c.answer.data(), kLargest + 1, &c.server, &received), 0);
    ASSERT_EQ(received, len);
    ASSERT_EQ(memcmp(c.answer.data(), c.request.data(), static_cast<size_t>(len)), 0)
        << "the echo of " << len << " bytes differs";
}

std::string timeout_line()
{
    return "quibex_socket_recvfrom - failed to recv data on socket ret=0(TIMEOUT) errno=" + errno_text(ETIMEDOUT) +
           "\n";
}

class RemoteLookup : public testing::TestWithParam<uint32_t> {};

TEST_P(RemoteLookup, FindsTheServerOnItsNodeUntilWithdrawn)
{
    QUIBEX_NEEDS_TUNNEL();
    uint32_t node = GetParam();
    RemoteNode remote(node_options(node));
    ASSERT_TRUE(remote.ok());
    take_log_lines();
    {
        Client c;
        ASSERT_TRUE(c.found);
        EXPECT_EQ(c.server.sq_family, AF_QIPCRTR);
        EXPECT_EQ(c.server.sq_node, node);
        EXPECT_EQ(c.server.sq_port, kPort);
    }
    std::string found = "quibex_socket_lookup - found service: [7000:1]@[" + std::to_string(node) + ":" +
                        std::to_string(kPort) + "]\n";
    EXPECT_EQ(take_log_lines(), (std::vector<LogLine>{{ANDROID_LOG_DEBUG, true, found}}));

    ASSERT_TRUE(remote.command("withdraw", "withdrawn "));
    EXPECT_FALSE(Client().found);
    ASSERT_TRUE(remote.command("announce", "serving "));
    EXPECT_TRUE(Client().found);
    EXPECT_EQ(remote.quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Nodes, RemoteLookup, testing::Values(0u, 5u),
                         [](const testing::TestParamInfo<uint32_t>& info) {
                             return "node" + std::to_string(info.param);
                         });

TEST(RemoteRoundTrip, ByteExactUpToTheLargestDatagram)
{
    QUIBEX_NEEDS_TUNNEL();
    RemoteNode remote(node_options(7, {"--echo"}));
    ASSERT_TRUE(remote.ok());
    Client c;
    ASSERT_TRUE(c.found);
    for (int len : {1, 16384, kLargest}) {
        SCOPED_TRACE(len);
        round_trip(c, len, len);
    }
    take_log_lines();
    errno = 0;
    EXPECT_EQ(c.send(c.request.data(), kLargest + 1), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_EQ(take_log_lines(), std::vector<LogLine>{error_line(pinger::send_line(EMSGSIZE))});
}

TEST(RemoteRoundTrip, TwoThousandInARowTurnTheFlowControlWindowOver)
{
    QUIBEX_NEEDS_TUNNEL();
    constexpr int kRounds = 2000;
    RemoteNode remote(node_options(7, {"--echo", "--verbose"}));
    ASSERT_TRUE(remote.ok());
    Client c;
    ASSERT_TRUE(c.found);
    take_log_lines();
    for (int i = 0; i < kRounds; i++) {
        round_trip(c, 64, i);
        if (HasFatalFailure())
            FAIL() << "round trip " << i;
    }
    EXPECT_EQ(take_log_lines(), std::vector<LogLine>{});
    EXPECT_EQ(remote.quit(), 0);
    EXPECT_EQ(remote.count("64 bytes from node"), kRounds);
    // Each confirm_rx was answered before its echo, so each window is one of 5.
    EXPECT_EQ(remote.count(", confirm_rx"), kRounds / kConfirmEvery);
    EXPECT_EQ(remote.count("RESUME_TX to node"), kRounds / kConfirmEvery);
}

// An empty datagram reaches the far side (a packet of size 0), but the router
// refuses one from a link: the far side's write fails with EINVAL, and the
// client's wait for the echo times out.
TEST(RemoteRoundTrip, EmptyDatagramReachesTheRemoteButNoneComesBack)
{
    QUIBEX_NEEDS_TUNNEL();
    RemoteNode remote(node_options(7, {"--echo", "--verbose"}));
    ASSERT_TRUE(remote.ok());
    Client c;
    ASSERT_TRUE(c.found);
    take_log_lines();
    char buf[16] = {};
    EXPECT_EQ(c.send(buf, 0), 0);
    int received = 12345;
    EXPECT_EQ(quibex_socket_recvfrom(&c.fd, buf, sizeof(buf), &c.server, &received), 0);
    EXPECT_EQ(received, 12345);
    EXPECT_EQ(take_log_lines(), std::vector<LogLine>{error_line(timeout_line())});
    EXPECT_EQ(remote.count(" 0 bytes from node"), 1);
    std::vector<std::string> refused;
    for (const std::string& l : remote.lines())
        if (l.find("echo of 0 bytes to node") != std::string::npos)
            refused.push_back(l);
    ASSERT_EQ(refused.size(), 1u);
    std::string einval = std::string(": ") + strerror(EINVAL);
    EXPECT_EQ(refused[0].substr(refused[0].size() - einval.size()), einval) << refused[0];
    // The link and the flow go on.
    round_trip(c, 3, 0);
}

std::atomic<int> signals_caught{0};

void on_signal(int)
{
    signals_caught++;
}

// Installs the handler of SIGALRM with flags; the old one comes back when done.
struct AlarmHandler {
    struct sigaction old;
    explicit AlarmHandler(int flags)
    {
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = on_signal;
        sa.sa_flags = flags;
        sigaction(SIGALRM, &sa, &old);
        signals_caught = 0;
    }
    ~AlarmHandler() { sigaction(SIGALRM, &old, nullptr); }
};

// A client whose sends to a stalled remote have filled the router's window:
// the remote took 10 datagrams and confirmed none, so the next send blocks,
// whatever the socket's flags say, until the remote confirms.
class Stalled : public testing::Test {
protected:
    void SetUp() override
    {
        QUIBEX_NEEDS_TUNNEL();
        remote.emplace(node_options(7, {"--echo", "--stall", "--verbose"}));
        ASSERT_TRUE(remote->ok());
        client.emplace();
        ASSERT_TRUE(client->found);
        for (int i = 0; i < kUnconfirmedMost; i++)
            ASSERT_NO_FATAL_FAILURE(round_trip(*client, 16, i));
        take_log_lines();
    }

    // What a blocked send came to.
    struct Outcome {
        int ret;
        int err;
        Clock::duration took;
    };

    // Sends 16 bytes while meanwhile(sender) runs on another thread, to end
    // the send; sender is the sending thread, for pthread_kill.
    Outcome send_while(const std::function<void(pthread_t)>& meanwhile)
    {
        std::thread other(meanwhile, pthread_self());
        char buf[16] = {};
        auto start = Clock::now();
        errno = 0;
        int ret = client->send(buf, sizeof(buf));
        Outcome o = {ret, errno, Clock::now() - start};
        other.join();
        return o;
    }

    std::optional<RemoteNode> remote;
    std::optional<Client> client;
};

class StalledDescriptor : public Stalled, public testing::WithParamInterface<bool> {};

TEST_P(StalledDescriptor, SignalEndsTheBlockedSendWithEINTR)
{
    int fd = client->fd;
    if (GetParam())
        ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
    AlarmHandler handler(0);  // no SA_RESTART
    Outcome o = send_while([](pthread_t sender) {
        std::this_thread::sleep_for(milliseconds(500));
        pthread_kill(sender, SIGALRM);
    });
    EXPECT_EQ(o.ret, -1);
    EXPECT_EQ(o.err, EINTR);
    EXPECT_GE(o.took, milliseconds(450));
    EXPECT_EQ(signals_caught, 1);
    EXPECT_EQ(take_log_lines(), std::vector<LogLine>{error_line(pinger::send_line(EINTR))});
    EXPECT_EQ(remote->count("16 bytes from node"), kUnconfirmedMost);
    EXPECT_EQ(remote->count("confirm_rx left unanswered"), 1) << "the router asks once, at the 5th";

    // Confirmed, the flow goes on.
    ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK), 0);
    ASSERT_TRUE(remote->command("confirm", "confirming"));
    round_trip(*client, 16, 99);
}

INSTANTIATE_TEST_SUITE_P(Flags, StalledDescriptor, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "nonblocking" : "blocking";
                         });

// A signal whose handler has SA_RESTART starts the blocked send again; the
// link going down ends it with EPIPE, and sends to the node that went with it
// fail with ECONNRESET.
TEST_F(Stalled, LinkDownEndsTheBlockedSendWithEPIPE)
{
    AlarmHandler handler(SA_RESTART);
    bool down = false;
    Outcome o = send_while([&](pthread_t sender) {
        std::this_thread::sleep_for(milliseconds(300));
        pthread_kill(sender, SIGALRM);
        std::this_thread::sleep_for(milliseconds(700));
        down = remote->command("down", "link down");
    });
    EXPECT_TRUE(down);
    EXPECT_EQ(o.ret, -1);
    EXPECT_EQ(o.err, EPIPE);
    EXPECT_GE(o.took, milliseconds(950));
    EXPECT_EQ(signals_caught, 1);
    char buf[16] = {};
    errno = 0;
    EXPECT_EQ(client->send(buf, sizeof(buf)), -1);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_EQ(take_log_lines(), (std::vector<LogLine>{error_line(pinger::send_line(EPIPE)),
                                                       error_line(pinger::send_line(ECONNRESET))}));
}

// A subsystem restart under a pinging client: the link goes down, and while
// it goes and is down the client's sends fail (EPIPE, ENODEV, ECONNRESET) or
// its wait for an answer times out; each time it comes back at the next port, a lookup finds it and
// the pings go on. Nothing else reaches the client.
TEST(RemoteRestart, ClientFindsTheServerAtEachNewPort)
{
    QUIBEX_NEEDS_TUNNEL();
    constexpr int kRestarts = 5;
    constexpr int kPings = 200;  // answered at each port before the link goes down
    constexpr auto kDownTime = milliseconds(300);
    RemoteNode remote(node_options(9, {"--echo"}));
    ASSERT_TRUE(remote.ok());
    take_log_lines();
    int fds_before = pinger::open_fds();

    pinger::Seen seen;
    std::thread client(pinger::run, &seen);
    auto start = Clock::now();
    bool steps_done = true;
    for (int i = 0; i < kRestarts && steps_done; i++) {
        SCOPED_TRACE(i);
        if (i > 0)
            steps_done = remote.command("up", "serving ");
        int answered = seen.answers;
        steps_done = steps_done && pinger::wait_for([&] { return seen.answers >= answered + kPings; });
        int failed = seen.failures();
        steps_done = steps_done && remote.command("down", "link down");
        steps_done = steps_done && pinger::wait_for([&] { return seen.failures() > failed; });
        std::this_thread::sleep_for(kDownTime);
    }
    seen.stop = true;
    client.join();
    std::chrono::duration<double> took = Clock::now() - start;

    ASSERT_TRUE(steps_done) << "answers " << seen.answers << ", found " << seen.found << ", failures "
                            << seen.failures();
    EXPECT_EQ(seen.found, kRestarts) << "one fresh lookup per port";
    for (int i = 0; i < kRestarts; i++)
        EXPECT_EQ(seen.ports[i], kPort + static_cast<uint32_t>(i));
    EXPECT_GT(seen.not_found, 0);
    EXPECT_EQ(seen.failures(), kRestarts) << "one failed ping per restart";
    EXPECT_EQ(seen.wrong, 0);
    EXPECT_EQ(seen.fd_changes, 0);
    EXPECT_EQ(pinger::open_fds(), fds_before);
    // A send while the link goes down finds the node without its link (EPIPE
    // before the router queues the datagram, ENODEV as it hands it to the
    // link); once the link is gone, there is no node to send to.
    pinger::check_log(seen, {EPIPE, ENODEV, ECONNRESET}, took.count());
}

}  // namespace
