// The library against the kernel's IPC router and its name service, with real
// servers of service 7000 instance 1 registered by the test's own sockets.
// Where the kernel has no AF_QIPCRTR the router tests skip, unless
// QUIBEX_REQUIRE_ROUTER=1 makes that a failure.
#include "quibex-ipc.h"

#include "log_capture.h"

#include <android/log.h>
#include <endian.h>
#include <errno.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Lines = std::vector<LogLine>;

constexpr uint32_t kService = 7000;
constexpr uint32_t kInstance = 1;
// No socket has this port: the kernel's own ports start at 0x4000.
constexpr uint32_t kFakePort = 0x1234;
// How long the name service may take to answer the test's own lookup.
constexpr int kReplyWaitMs = 5000;
// How long a socket is watched for datagrams that must not come.
constexpr int kQuietMs = 200;
// How often the echo peer looks whether it is stopped.
constexpr int kEchoPollMs = 50;
// Fills buffers and out-counts that a call must leave alone.
constexpr char kUntouched = 0x5a;
constexpr int kUntouchedCount = 12345;

bool env_is_set(const char* name)
{
    const char* value = getenv(name);
    return value != nullptr && strcmp(value, "1") == 0;
}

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
            format("quibex_socket_lookup - found service: [%d:%x]@[%d:%d]\n", static_cast<int>(kService),
                   kInstance, static_cast<int>(server.sq_node), static_cast<int>(server.sq_port))};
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
    int fd = socket(AF_QIPCRTR, SOCK_DGRAM, 0);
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

// The name service on the socket's node.
sockaddr_qrtr name_service(int fd)
{
    sockaddr_qrtr addr = own_addr(fd);
    addr.sq_port = QRTR_PORT_CTRL;
    return addr;
}

// A control packet about service 7000 instance 1 at node:port.
qrtr_ctrl_pkt record(uint32_t cmd, uint32_t node, uint32_t port)
{
    qrtr_ctrl_pkt pkt{};
    pkt.cmd = htole32(cmd);
    pkt.server.service = htole32(kService);
    pkt.server.instance = htole32(kInstance);
    pkt.server.node = htole32(node);
    pkt.server.port = htole32(port);
    return pkt;
}

// The record that ends the name service's list.
qrtr_ctrl_pkt end_of_list()
{
    qrtr_ctrl_pkt pkt{};
    pkt.cmd = htole32(QRTR_TYPE_NEW_SERVER);
    return pkt;
}

void send_pkt(int fd, const qrtr_ctrl_pkt& pkt, sockaddr_qrtr to)
{
    EXPECT_EQ(sendto(fd, &pkt, sizeof(pkt), 0, sa(&to), sizeof(to)), static_cast<ssize_t>(sizeof(pkt)))
        << strerror(errno);
}

// The servers of service 7000 instance 1 in the order the name service lists
// them, asked for by a lookup of the test's own. Once the list has ended, the
// name service has also handled every packet sent to it before. Closing the
// socket at the end withdraws the lookup.
void list_servers(std::vector<sockaddr_qrtr>* servers)
{
    Socket s;
    ASSERT_GE(s.fd, 0) << strerror(errno);
    sockaddr_qrtr ns = name_service(s.fd);
    send_pkt(s.fd, record(QRTR_TYPE_NEW_LOOKUP, 0, 0), ns);
    for (;;) {
        pollfd pfd = {s.fd, POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, kReplyWaitMs), 1) << "no reply from the name service";
        qrtr_ctrl_pkt pkt{};
        sockaddr_qrtr from{};
        socklen_t from_len = sizeof(from);
        // Every reply, the end of the list too, is a server record.
        ASSERT_EQ(recvfrom(s.fd, &pkt, sizeof(pkt), 0, sa(&from), &from_len),
                  static_cast<ssize_t>(sizeof(pkt)));
        ASSERT_EQ(le32toh(pkt.cmd), QRTR_TYPE_NEW_SERVER);
        ASSERT_EQ(str(from), str(ns));
        const qrtr_ctrl_pkt end = end_of_list();
        if (memcmp(&pkt, &end, sizeof(pkt)) == 0)
            return;
        EXPECT_EQ(le32toh(pkt.server.service), kService);
        EXPECT_EQ(le32toh(pkt.server.instance), kInstance);
        servers->push_back({AF_QIPCRTR, le32toh(pkt.server.node), le32toh(pkt.server.port)});
    }
}

// A raw socket bound to a port of its own: a server of service 7000 instance 1
// once announced, and an echo peer once started. Closing it at the end of its
// scope removes its registration.
class Server {
public:
    Server()
    {
        EXPECT_GE(s_.fd, 0) << strerror(errno);
        addr_ = own_addr(s_.fd);
        EXPECT_EQ(bind(s_.fd, sa(&addr_), sizeof(addr_)), 0) << strerror(errno);
        addr_ = own_addr(s_.fd);
    }
    ~Server()
    {
        stop_ = true;
        if (echo_.joinable())
            echo_.join();
    }
    const sockaddr_qrtr& addr() const { return addr_; }
    void announce() { tell_name_service(QRTR_TYPE_NEW_SERVER); }
    void withdraw() { tell_name_service(QRTR_TYPE_DEL_SERVER); }
    void start_echo() { echo_ = std::thread(&Server::echo, this); }

private:
    void tell_name_service(uint32_t cmd)
    {
        send_pkt(s_.fd, record(cmd, addr_.sq_node, addr_.sq_port), name_service(s_.fd));
    }

    // Sends every datagram back to its sender until stopped.
    void echo()
    {
        while (!stop_) {
            pollfd pfd = {s_.fd, POLLIN, 0};
            if (poll(&pfd, 1, kEchoPollMs) != 1)
                continue;
            char buf[256];
            sockaddr_qrtr from{};
            socklen_t from_len = sizeof(from);
            ssize_t n = recvfrom(s_.fd, buf, sizeof(buf), 0, sa(&from), &from_len);
            if (n >= 0)
                sendto(s_.fd, buf, static_cast<size_t>(n), 0, sa(&from), from_len);
        }
    }

    Socket s_;
    sockaddr_qrtr addr_{};
    std::atomic<bool> stop_{false};
    std::thread echo_;
};

// A client socket opened by the library on a kernel with the IPC router.
class Router : public ::testing::Test {
protected:
    void SetUp() override
    {
        Socket probe;
        if (probe.fd < 0) {
            if (env_is_set("QUIBEX_REQUIRE_ROUTER"))
                FAIL() << "no IPC router: " << strerror(errno);
            GTEST_SKIP() << "the kernel has no IPC router (AF_QIPCRTR)";
        }
        ASSERT_EQ(quibex_socket_open(&fd_), 0);
        EXPECT_EQ(take_log_lines(), Lines{});
        ns_ = name_service(fd_);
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
    ASSERT_NO_FATAL_FAILURE(list_servers(&listed));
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
    ASSERT_NO_FATAL_FAILURE(list_servers(&listed));
    ASSERT_EQ(listed.size(), 2u);

    EXPECT_EQ(quibex_socket_lookup(fd_, &addr_), 0);
    EXPECT_EQ(str(addr_), str(listed[1]));
    EXPECT_EQ(take_log_lines(), (Lines{found_line(listed[0]), found_line(listed[1])}));
}

TEST_F(Router, EchoExchange)
{
    Server server;
    server.announce();
    server.start_echo();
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
              Lines{error_line("quibex_socket_recvfrom - failed to recv data on socket ret=0(TIMEOUT) errno=" + errno_text(0) + "\n")});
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
    EXPECT_GT(quibex_socket_recvfrom(&fd, buf, sizeof(buf), &addr_, &received), 0);
    EXPECT_EQ(received, -1);
    EXPECT_EQ(take_log_lines(), Lines{});

    int sent = kUntouchedCount;
    EXPECT_EQ(quibex_socket_sendto(&fd, buf, sizeof(buf), &addr_, &sent), -1);
    EXPECT_EQ(sent, kUntouchedCount);
    EXPECT_EQ(take_log_lines(),
              Lines{error_line("quibex_socket_sendto - failed to sendto socket ret=-1 errno=" + errno_text(EBADF) + "\n")});
}

TEST_F(Router, ForeignServerRecordIsDropped)
{
    Server server;
    server.announce();
    // Bound now, so that a foreign socket can reach the client before its lookup.
    sockaddr_qrtr client = own_addr(fd_);
    ASSERT_EQ(bind(fd_, sa(&client), sizeof(client)), 0) << strerror(errno);
    client = own_addr(fd_);
    const struct {
        const char* what;
        qrtr_ctrl_pkt pkt;
    } fakes[] = {
        {"a server", record(QRTR_TYPE_NEW_SERVER, client.sq_node, kFakePort)},
        {"the end of the list", end_of_list()},
    };

    for (const auto& fake : fakes) {
        SCOPED_TRACE(std::string("fake record of ") + fake.what);
        Socket foreign;
        send_pkt(foreign.fd, fake.pkt, client);
        EXPECT_EQ(quibex_socket_lookup(fd_, &addr_), 0);
        EXPECT_EQ(str(addr_), str(server.addr()));
        EXPECT_EQ(take_log_lines(),
                  (Lines{error_line("quibex_socket_lookup - quibex_socket_lookup received invalid/short packet"),
                         found_line(server.addr())}));
    }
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
    ASSERT_NO_FATAL_FAILURE(list_servers(&listed));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(str(listed[0]), str(b.addr()));

    pollfd pfd = {fd_, POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, kQuietMs), 0) << "a notification of the name service reached the client";
    EXPECT_EQ(take_log_lines(), Lines{});
}

// Run on a kernel without the IPC router family: in the guest, before its
// module is loaded.
TEST(NoRouterFamily, OpenFails)
{
    Socket probe;
    if (probe.fd >= 0) {
        if (env_is_set("QUIBEX_GUEST"))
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
