// SPDX-License-Identifier: Apache-2.0
// The library's calls against failures that a kernel won't produce on demand,
// scripted through the fault layer: the socket handle and address, the
// datagram transfer, and a table of every system call failing in each call
// that makes it.
#include "fault_fixture.h"
#include "protocol.h"

#include <android/log.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Socket handle and address

class OpenSuccess : public FaultTest, public testing::WithParamInterface<int> {};

// Descriptor 0 is the socket whenever a process starts with stdin closed, as
// a daemon does.
TEST_P(OpenSuccess, StoresDescriptorSilently)
{
    layer.arm(fault::kSocket, GetParam());
    Guarded<int> fd;
    EXPECT_EQ(quibex_socket_open(&fd.value), 0);
    EXPECT_EQ(fd.value, GetParam());
    EXPECT_TRUE(fd.guards_intact());
    EXPECT_TRUE(take_log_lines().empty());
    EXPECT_EQ(layer.socket_args[0], AF_QIPCRTR);
    // Close-on-exec: a program the client starts must not keep its port alive.
    EXPECT_EQ(layer.socket_args[1], SOCK_DGRAM | SOCK_CLOEXEC);
    EXPECT_EQ(layer.socket_args[2], 0);
}

INSTANTIATE_TEST_SUITE_P(Script, OpenSuccess, testing::Values(kFd, 0));

// With nothing armed the kernel answers, whether it has the family or not.
TEST_F(FaultTest, OpenReportsTheKernelsAnswer)
{
    errno = 0;
    long direct = syscall(SYS_socket, AF_QIPCRTR, SOCK_DGRAM, 0);
    int err = errno;
    int fd = kFd;
    errno = kStaleErrno;
    int ret = quibex_socket_open(&fd);
    if (direct < 0) {
        EXPECT_EQ(ret, 1);
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(take_log_lines(),
                  Lines{error_line("quibex_socket_open - failed to create socket errno=" + errno_text(err) + "\n")});
    } else {
        EXPECT_EQ(ret, 0);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
        EXPECT_TRUE(take_log_lines().empty());
        close(static_cast<int>(direct));
        close(fd);
    }
}

TEST_F(FaultTest, CloseReportsTheKernelsAnswer)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int fd = p[0];
    EXPECT_EQ(quibex_socket_close(&fd), 0);
    EXPECT_TRUE(take_log_lines().empty());
    errno = kStaleErrno;
    EXPECT_EQ(quibex_socket_close(&fd), 1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(fd, p[0]);
    EXPECT_EQ(take_log_lines(),
              Lines{error_line("quibex_socket_close - failed to close socket errno=" + errno_text(EBADF) + "\n")});
    close(p[1]);
}

TEST_F(FaultTest, InitAddrClearsEveryByte)
{
    Guarded<sockaddr_qrtr> addr;
    quibex_socket_init_addr(&addr.value);
    sockaddr_qrtr expected;
    memset(&expected, 0, sizeof(expected));
    expected.sq_family = AF_QIPCRTR;
    EXPECT_EQ(memcmp(&addr.value, &expected, sizeof(expected)), 0);
    EXPECT_EQ(addr.value, (sockaddr_qrtr{AF_QIPCRTR, 0, 0}));
    EXPECT_TRUE(addr.guards_intact());
    for (int n : layer.calls)
        EXPECT_EQ(n, 0);
}

// Datagram transfer

class TransferTest : public FaultTest {
protected:
    void SetUp() override
    {
        FaultTest::SetUp();
        layer.script = true;
        fd = kFd;
    }

    int receive(int len) { return quibex_socket_recvfrom(&fd, buf.value, len, &addr.value, &received.value); }

    void expect_wait_args()
    {
        EXPECT_EQ(layer.polled.fd, kFd);
        EXPECT_EQ(layer.polled.events, POLLIN);
        EXPECT_EQ(layer.poll_nfds, 1u);
        EXPECT_EQ(layer.poll_timeout, 1000);
    }

    int fd;
    Guarded<unsigned char[16]> buf;
    Guarded<sockaddr_qrtr> addr;
    Guarded<int> received;
    Guarded<int> sent;
};

struct WaitCase {
    const char* name;
    int fd;
    int len;
    int poll_result;
    int poll_err;
    int result;
    std::string text;  // of the line, after "ret="
    int polls;
    int err;  // errno afterwards
};

const std::vector<WaitCase> kWaitCases = {
    {"TimeOut", kFd, 16, 0, 0, 0, "0(TIMEOUT) errno=" + errno_text(ETIMEDOUT), 1, ETIMEDOUT},
    {"WaitInterruptedNotRepeated", kFd, 16, -1, EINTR, -1, "-1(ERROR) errno=" + errno_text(EINTR), 1, EINTR},
    {"NegativeLength", kFd, -1, 1, 0, -1, "-1(ERROR) errno=" + errno_text(EINVAL), 0, EINVAL},
    {"MostNegativeLength", kFd, INT_MIN, 1, 0, -1, "-1(ERROR) errno=" + errno_text(EINVAL), 0, EINVAL},
    // What a failed open leaves in the descriptor: poll would skip it and time out.
    {"NegativeDescriptor", -1, 16, 1, 0, -1, "-1(ERROR) errno=" + errno_text(EBADF), 0, EBADF},
    {"MostNegativeDescriptor", INT_MIN, 16, 1, 0, -1, "-1(ERROR) errno=" + errno_text(EBADF), 0, EBADF},
};

void PrintTo(const WaitCase& c, std::ostream* os)
{
    *os << c.name;
}

class ReceiveWait : public TransferTest, public testing::WithParamInterface<WaitCase> {};

// A datagram is waiting each time: only the wait (or the length) stops it.
TEST_P(ReceiveWait, LogsAndLeavesEverythingElse)
{
    const WaitCase& c = GetParam();
    layer.datagrams = {{{'p', 'i', 'n', 'g'}, kNameService, 0}};
    layer.arm(fault::kPoll, c.poll_result, c.poll_err);
    fd = c.fd;
    errno = kStaleErrno;
    EXPECT_EQ(receive(c.len), c.result);
    EXPECT_EQ(errno, c.err) << errno_text(errno);
    EXPECT_EQ(take_log_lines(), Lines{error_line("quibex_socket_recvfrom - failed to recv data on socket ret=" + c.text + "\n")});
    EXPECT_TRUE(received.untouched());
    EXPECT_TRUE(buf.untouched());
    EXPECT_TRUE(addr.untouched());
    EXPECT_EQ(layer.calls[fault::kPoll], c.polls);
    EXPECT_EQ(layer.calls[fault::kRecvfrom], 0);
    if (c.polls > 0)
        expect_wait_args();
}

INSTANTIATE_TEST_SUITE_P(Script, ReceiveWait, testing::ValuesIn(kWaitCases),
                         [](const testing::TestParamInfo<WaitCase>& info) { return info.param.name; });

class ReceiveData : public TransferTest, public testing::WithParamInterface<int> {};

// Descriptor 0 is a socket like any other (a daemon's, with stdin closed).
TEST_P(ReceiveData, ResultIsTheWaitsAndCountGoesToReceived)
{
    fd = GetParam();
    layer.datagrams = {{{'p', 'i', 'n', 'g'}, kNameService, 0}};
    EXPECT_EQ(receive(16), 1);
    EXPECT_EQ(received.value, 4);
    EXPECT_TRUE(received.guards_intact());
    EXPECT_EQ(memcmp(buf.value, "ping", 4), 0);
    EXPECT_TRUE(filled(buf.value + 4, sizeof(buf.value) - 4));
    EXPECT_TRUE(buf.guards_intact());
    EXPECT_TRUE(addr.untouched());
    EXPECT_TRUE(take_log_lines().empty());
    EXPECT_EQ(layer.polled.fd, GetParam());
    EXPECT_EQ(layer.polled.events, POLLIN);
    EXPECT_EQ(layer.poll_timeout, 1000);
    EXPECT_EQ(layer.fd[fault::kRecvfrom], GetParam());
    EXPECT_EQ(layer.recv_len, 16u);
    EXPECT_EQ(layer.recv_flags, MSG_DONTWAIT);
    EXPECT_FALSE(layer.recv_from);
}

INSTANTIATE_TEST_SUITE_P(Script, ReceiveData, testing::Values(kFd, 0));

// A descriptor that is not open: the wait reports it ready with POLLNVAL,
// which is no datagram.
TEST_F(FaultTest, ReceiveOnClosedDescriptorFailsWithEbadf)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[0]);
    close(p[1]);
    int fd = p[0];
    Guarded<unsigned char[16]> buf;
    Guarded<int> received;
    sockaddr_qrtr addr = {};
    errno = kStaleErrno;
    EXPECT_EQ(quibex_socket_recvfrom(&fd, buf.value, sizeof(buf.value), &addr, &received.value), -1);
    EXPECT_EQ(errno, EBADF) << errno_text(errno);
    EXPECT_EQ(take_log_lines(), Lines{error_line("quibex_socket_recvfrom - failed to recv data on socket ret=-1(ERROR) "
                                                 "errno=Bad file descriptor(9)\n")});
    EXPECT_TRUE(received.untouched());
    EXPECT_TRUE(buf.untouched());
    EXPECT_EQ(layer.calls[fault::kPoll], 1);
    EXPECT_EQ(layer.calls[fault::kRecvfrom], 0);
}

// Two datagram sockets of the family, s[1] connected to s[0]. False (errno
// set) when the kernel lacks the family.
bool datagram_pair(int family, int s[2])
{
    if (family == AF_UNIX)
        return socketpair(AF_UNIX, SOCK_DGRAM, 0, s) == 0;
    s[0] = socket(family, SOCK_DGRAM, 0);
    if (s[0] < 0)
        return false;
    s[1] = socket(family, SOCK_DGRAM, 0);
    sockaddr_qrtr a = {};
    socklen_t len = sizeof(a);
    getsockname(s[0], reinterpret_cast<sockaddr*>(&a), &len);
    bind(s[0], reinterpret_cast<sockaddr*>(&a), sizeof(a));  // port 0: the kernel picks one
    len = sizeof(a);
    getsockname(s[0], reinterpret_cast<sockaddr*>(&a), &len);
    return connect(s[1], reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
}

class TakenDatagram : public FaultTest, public testing::WithParamInterface<int> {};

// Another thread of the caller takes the datagram between the wait and the
// receive: the receive finds none and returns at once. A blocking receive
// would wait for the next datagram; here the socket's 3 s receive time-out
// would end it. On a local socket pair, and on the kernel's IPC router where
// it has one.
TEST_P(TakenDatagram, EndsTheReceiveAtOnce)
{
    int s[2] = {-1, -1};
    if (!datagram_pair(GetParam(), s)) {
        const char* required = getenv("QUIBEX_REQUIRE_ROUTER");
        if (required != nullptr && strcmp(required, "1") == 0)
            FAIL() << "no socket of family " << GetParam() << ": " << strerror(errno);
        GTEST_SKIP() << "no socket of family " << GetParam() << ": " << strerror(errno);
    }
    timeval limit = {3, 0};
    ASSERT_EQ(setsockopt(s[0], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)), 0);
    ASSERT_EQ(write(s[1], "ping", 4), 4) << strerror(errno);
    layer.before_recv = [&] {
        pollfd pfd = {s[0], POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, 1000), 1);
        char taken[8];
        EXPECT_EQ(recv(s[0], taken, sizeof(taken), MSG_DONTWAIT), 4);
    };
    char buf[16] = {};
    sockaddr_qrtr addr = {};
    int received = 7777;
    auto start = std::chrono::steady_clock::now();
    errno = kStaleErrno;
    int ret = quibex_socket_recvfrom(&s[0], buf, sizeof(buf), &addr, &received);
    int err = errno;
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(ret, 1);
    EXPECT_EQ(received, -1);
    EXPECT_EQ(err, EAGAIN) << errno_text(err);
    EXPECT_LT(took.count(), 1000) << "the receive waited longer than its wait";
    EXPECT_EQ(layer.recv_flags, MSG_DONTWAIT);
    EXPECT_TRUE(take_log_lines().empty());
    close(s[0]);
    close(s[1]);
}

INSTANTIATE_TEST_SUITE_P(Socket, TakenDatagram, testing::Values(AF_UNIX, AF_QIPCRTR),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::string(info.param == AF_UNIX ? "LocalPair" : "IpcRouter");
                         });

// On a real socket pair: the forced interruptions come before the kernel's datagram.
TEST_F(FaultTest, InterruptedReceiveIsRepeatedWithoutNewWait)
{
    int s[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, s), 0);
    ASSERT_EQ(write(s[1], "pong", 4), 4);
    layer.arm(fault::kRecvfrom, -1, EINTR, 2);
    char buf[16] = {};
    sockaddr_qrtr addr = {};
    int received = -7;
    EXPECT_EQ(quibex_socket_recvfrom(&s[0], buf, sizeof(buf), &addr, &received), 1);
    EXPECT_EQ(received, 4);
    EXPECT_STREQ(buf, "pong");
    LogLine interrupted = error_line("quibex_socket_recvfrom - recv errno=" + errno_text(EINTR) + "\n");
    EXPECT_EQ(take_log_lines(), (Lines{interrupted, interrupted}));
    EXPECT_EQ(layer.calls[fault::kPoll], 1);
    EXPECT_EQ(layer.calls[fault::kRecvfrom], 3);
    close(s[0]);
    close(s[1]);
}

TEST_F(TransferTest, SendPassesDatagramAndStoresCount)
{
    unsigned char data[] = {'h', 'e', 'l', 'l', 'o'};
    addr.value = {AF_QIPCRTR, 9, 0x55};
    EXPECT_EQ(quibex_socket_sendto(&fd, data, 5, &addr.value, &sent.value), 5);
    EXPECT_EQ(sent.value, 5);
    EXPECT_TRUE(sent.guards_intact());
    ASSERT_EQ(layer.sent.size(), 1u);
    const fault::Sent& s = layer.sent[0];
    EXPECT_EQ(s.fd, kFd);
    EXPECT_EQ(s.bytes, Bytes(data, data + 5));
    EXPECT_EQ(s.flags, 0);
    EXPECT_EQ(s.to, addr.value);
    EXPECT_EQ(s.to_len, 12u);
    EXPECT_TRUE(addr.guards_intact());

    layer.arm(fault::kSendto, 0);
    EXPECT_EQ(quibex_socket_sendto(&fd, data, 5, &addr.value, &sent.value), 0);
    EXPECT_EQ(sent.value, 0);
    EXPECT_TRUE(take_log_lines().empty());
}

// An empty datagram is a datagram: neither call refuses a length of 0.
TEST_F(TransferTest, ZeroLengthSendAndReceive)
{
    EXPECT_EQ(quibex_socket_sendto(&fd, buf.value, 0, &addr.value, &sent.value), 0);
    EXPECT_EQ(sent.value, 0);
    ASSERT_EQ(layer.sent.size(), 1u);
    EXPECT_EQ(layer.sent[0].len, 0u);

    // errno left EINTR by an earlier call must not make the receive of the
    // empty datagram look interrupted.
    layer.datagrams = {{{}, kNameService, 0}};
    errno = EINTR;
    EXPECT_EQ(receive(0), 1);
    EXPECT_EQ(received.value, 0);
    EXPECT_EQ(layer.recv_len, 0u);
    EXPECT_EQ(layer.calls[fault::kRecvfrom], 1);
    EXPECT_TRUE(buf.untouched());
    EXPECT_TRUE(take_log_lines().empty());
}

class SendNegativeLength : public TransferTest, public testing::WithParamInterface<int> {};

TEST_P(SendNegativeLength, FailsWithEinvalBeforeTheKernel)
{
    unsigned char data[4] = {1, 2, 3, 4};
    sockaddr_qrtr to = {AF_QIPCRTR, 9, 0x55};
    errno = kStaleErrno;
    EXPECT_EQ(quibex_socket_sendto(&fd, data, GetParam(), &to, &sent.value), -1);
    EXPECT_EQ(errno, EINVAL) << errno_text(errno);
    EXPECT_TRUE(sent.untouched());
    EXPECT_EQ(take_log_lines(),
              Lines{error_line("quibex_socket_sendto - failed to sendto socket ret=-1 errno=" + errno_text(EINVAL) +
                               "\n")});
    EXPECT_EQ(layer.calls[fault::kSendto], 0);
}

INSTANTIATE_TEST_SUITE_P(Script, SendNegativeLength, testing::Values(-1, INT_MIN));

// Counts at the ends of their range. The kernel takes a length as size_t and
// gives a count as ssize_t, 64 bits wide on a 64-bit ABI and 32 on 32-bit
// ARM; the calls take and give int. A length up to INT_MAX reaches the
// kernel as it is, and the count that comes back is the kernel's, which is
// at most the length and the router's largest datagram: on every ABI.
struct CountCase {
    const char* name;
    int len;              // given to the call
    size_t datagram;      // bytes the kernel moves (the receive's datagram)
    int kernel_err;       // the send's failure, or 0
};

void PrintTo(const CountCase& c, std::ostream* os)
{
    *os << c.name;
}

const std::vector<CountCase> kCountCases = {
    {"LargestDatagram", protocol::kMaxDatagram, protocol::kMaxDatagram, 0},
    // A length above the largest datagram: the router refuses the send and
    // cuts nothing from the receive, which moves the datagram's bytes.
    {"LengthIntMax", INT_MAX, protocol::kMaxDatagram, EMSGSIZE},
    {"LengthOne", 1, 1, 0},
};

class Counts : public TransferTest, public testing::WithParamInterface<CountCase> {};

TEST_P(Counts, SendPassesLengthAndCount)
{
    const CountCase& c = GetParam();
    std::vector<unsigned char> data(protocol::kMaxDatagram + 1, 0x5A);
    if (c.kernel_err)
        layer.arm(fault::kSendto, -1, c.kernel_err);
    else
        layer.arm(fault::kSendto, static_cast<long>(c.datagram));
    sockaddr_qrtr to = {AF_QIPCRTR, 9, 0x55};
    errno = kStaleErrno;
    int ret = quibex_socket_sendto(&fd, data.data(), c.len, &to, &sent.value);
    ASSERT_EQ(layer.sent.size(), 1u);
    EXPECT_EQ(layer.sent[0].len, static_cast<size_t>(c.len));
    if (c.kernel_err) {
        EXPECT_EQ(ret, -1);
        EXPECT_EQ(errno, c.kernel_err) << errno_text(errno);
        EXPECT_TRUE(sent.untouched());
        EXPECT_EQ(take_log_lines(), Lines{error_line("quibex_socket_sendto - failed to sendto socket ret=-1 errno=" +
                                                     errno_text(c.kernel_err) + "\n")});
    } else {
        EXPECT_EQ(ret, static_cast<int>(c.datagram));
        EXPECT_EQ(sent.value, static_cast<int>(c.datagram));
        EXPECT_TRUE(sent.guards_intact());
        EXPECT_TRUE(take_log_lines().empty());
    }
}

TEST_P(Counts, ReceivePassesLengthAndCount)
{
    const CountCase& c = GetParam();
    std::vector<unsigned char> in(protocol::kMaxDatagram + 1, kGuard);
    layer.datagrams = {{Bytes(c.datagram, 0x5A), kNameService, 0}};
    errno = kStaleErrno;
    EXPECT_EQ(quibex_socket_recvfrom(&fd, in.data(), c.len, &addr.value, &received.value), 1);
    EXPECT_EQ(layer.recv_len, static_cast<size_t>(c.len));
    EXPECT_EQ(received.value, static_cast<int>(c.datagram));
    EXPECT_TRUE(received.guards_intact());
    EXPECT_EQ(std::count(in.begin(), in.end(), 0x5A), static_cast<long>(c.datagram));
    EXPECT_EQ(in[c.datagram], kGuard);
    EXPECT_TRUE(take_log_lines().empty());
}

INSTANTIATE_TEST_SUITE_P(Script, Counts, testing::ValuesIn(kCountCases),
                         [](const testing::TestParamInfo<CountCase>& info) { return info.param.name; });

// The fault matrix: each call the library makes, failing in each operation
// that makes it, with one realistic errno (another errno takes the same path).
// Every row starts from the same caller storage, all of it guarded.

enum Op { kOpen, kClose, kLookup, kSend, kReceive };

struct MatrixCase {
    const char* name;
    Op op;
    fault::Call call;  // fails with -1 and err
    int skip;          // calls of that kind that succeed first
    int err;
    int result;
    Lines lines;
    std::string out;           // printed to standard output
    int calls[fault::kCalls];  // made, of each kind
    int fd;                    // the caller's storage afterwards
    sockaddr_qrtr addr;
    int count;
};

void PrintTo(const MatrixCase& c, std::ostream* os)
{
    *os << c.name;
}

constexpr sockaddr_qrtr kServer = {AF_QIPCRTR, 9, 0x55};
constexpr sockaddr_qrtr kListed = {AF_QIPCRTR, 11, 0x4002};  // what the script lists
constexpr int kCount = 7777;  // in the out-count before the call

std::string failed(const std::string& what, int err)
{
    return what + " errno=" + errno_text(err) + "\n";
}

// Calls made: socket, close, getsockname, sendto, recvfrom, poll.
const std::vector<MatrixCase> kMatrix = {
    {"OpenSocket", kOpen, fault::kSocket, 0, EMFILE, 1,
     {error_line(failed("quibex_socket_open - failed to create socket", EMFILE))}, "",
     {1, 0, 0, 0, 0, 0}, -1, kServer, kCount},
    {"CloseClose", kClose, fault::kClose, 0, EINTR, 1,
     {error_line(failed("quibex_socket_close - failed to close socket", EINTR))}, "",
     {0, 1, 0, 0, 0, 0}, kFd, kServer, kCount},
    {"LookupGetsockname", kLookup, fault::kGetsockname, 0, EBADF, -1,
     {}, failed("failed to getsockname status=-1", EBADF),
     {0, 0, 1, 0, 0, 0}, kFd, kServer, kCount},
    {"LookupRequest", kLookup, fault::kSendto, 0, ENETUNREACH, -1,
     {error_line(failed("quibex_socket_lookup - failed to send lookup cmd status=-1", ENETUNREACH))}, "",
     {0, 0, 1, 1, 0, 0}, kFd, kNameService, kCount},
    {"LookupPoll", kLookup, fault::kPoll, 0, ENOMEM, -1,
     {error_line(failed("quibex_socket_lookup - failed to wait for lookup reply status=-1", ENOMEM))}, "",
     {0, 0, 1, 2, 0, 1}, kFd, kNameService, kCount},
    {"LookupRecvfrom", kLookup, fault::kRecvfrom, 0, ENETRESET, -1,
     {kInvalid}, "",
     {0, 0, 1, 2, 1, 1}, kFd, kNameService, kCount},
    {"LookupCancel", kLookup, fault::kSendto, 1, ENOBUFS, 0,
     {found("[7000:1]@[11:16386]"),
      error_line(failed("quibex_socket_lookup - failed to send lookup cancel status=-1", ENOBUFS))}, "",
     {0, 0, 1, 2, 2, 2}, kFd, kListed, kCount},
    {"SendtoSendto", kSend, fault::kSendto, 0, EHOSTUNREACH, -1,
     {error_line(failed("quibex_socket_sendto - failed to sendto socket ret=-1", EHOSTUNREACH))}, "",
     {0, 0, 0, 1, 0, 0}, kFd, kServer, kCount},
    {"RecvfromPoll", kReceive, fault::kPoll, 0, ENOMEM, -1,
     {error_line(failed("quibex_socket_recvfrom - failed to recv data on socket ret=-1(ERROR)", ENOMEM))}, "",
     {0, 0, 0, 0, 0, 1}, kFd, kServer, kCount},
    {"RecvfromRecvfrom", kReceive, fault::kRecvfrom, 0, EBADF, 1,
     {}, "",
     {0, 0, 0, 0, 1, 1}, kFd, kServer, -1},
};

class FaultMatrix : public FaultTest, public testing::WithParamInterface<MatrixCase> {
protected:
    int run(Op op)
    {
        switch (op) {
        case kOpen:
            return quibex_socket_open(&fd.value);
        case kClose:
            return quibex_socket_close(&fd.value);
        case kLookup:
            return quibex_socket_lookup(fd.value, &addr.value);
        case kSend:
            return quibex_socket_sendto(&fd.value, buf.value, 4, &addr.value, &count.value);
        case kReceive:
            return quibex_socket_recvfrom(&fd.value, buf.value, sizeof(buf.value), &addr.value, &count.value);
        }
        return -2;
    }

    Guarded<int> fd;
    Guarded<sockaddr_qrtr> addr;
    Guarded<unsigned char[16]> buf;
    Guarded<int> count;
};

TEST_P(FaultMatrix, ResultOutParametersAndOneLine)
{
    const MatrixCase& c = GetParam();
    layer.script = true;
    layer.self = {AF_QIPCRTR, kLocalNode, 0x4001};
    if (c.op == kLookup)
        layer.datagrams = {packet(QRTR_TYPE_NEW_SERVER, 7000, 1, kListed.sq_node, kListed.sq_port), end_of_list()};
    else
        layer.datagrams = {{{'p', 'i', 'n', 'g'}, kNameService, 0}};
    fd.value = kFd;
    addr.value = kServer;
    count.value = kCount;

    // The capture opens and closes files: only the library's calls are counted.
    testing::internal::CaptureStdout();
    std::fill(std::begin(layer.calls), std::end(layer.calls), 0);
    layer.arm(c.call, -1, c.err, 1, c.skip);
    errno = kStaleErrno;
    int ret = run(c.op);
    int err = errno;
    std::vector<int> calls(std::begin(layer.calls), std::end(layer.calls));
    std::vector<int> fds(std::begin(layer.fd), std::end(layer.fd));
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(ret, c.result);
    EXPECT_EQ(err, c.err) << "errno afterwards: " << errno_text(err);
    EXPECT_EQ(take_log_lines(), c.lines);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(calls, std::vector<int>(std::begin(c.calls), std::end(c.calls)));
    for (int k = 0; k < fault::kCalls; k++)
        if (k != fault::kSocket && calls[k] > 0)
            EXPECT_EQ(fds[k], kFd) << "descriptor of call kind " << k;
    EXPECT_EQ(fd.value, c.fd);
    EXPECT_EQ(addr.value, c.addr);
    EXPECT_EQ(count.value, c.count);
    EXPECT_TRUE(fd.guards_intact());
    EXPECT_TRUE(addr.guards_intact());
    EXPECT_TRUE(count.guards_intact());
    EXPECT_TRUE(buf.untouched());
}

INSTANTIATE_TEST_SUITE_P(Call, FaultMatrix, testing::ValuesIn(kMatrix),
                         [](const testing::TestParamInfo<MatrixCase>& info) { return info.param.name; });

// The fault layer itself

// The layer is armed for its own thread only.
TEST_F(FaultTest, OtherThreadsReachTheKernel)
{
    layer.arm(fault::kClose, -1, EIO, INT_MAX);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int ret[2] = {-2, -2};
    std::thread other([&] {
        for (int i = 0; i < 2; i++)
            ret[i] = quibex_socket_close(&p[i]);
    });
    other.join();
    EXPECT_EQ(ret[0], 0);
    EXPECT_EQ(ret[1], 0);
    EXPECT_TRUE(take_log_lines().empty());
    EXPECT_EQ(layer.calls[fault::kClose], 0);
}

}  // namespace
