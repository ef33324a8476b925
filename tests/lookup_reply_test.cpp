// SPDX-License-Identifier: Apache-2.0
// The lookup against the name service's replies, scripted through the fault
// layer: a table of reply sequences, and the lookup's deadline on a scripted
// clock under signals and junk datagrams.
#include "fault_fixture.h"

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

const Bytes kRequest = {0x0A, 0, 0, 0, 0x58, 0x1B, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const Bytes kCancel = {0x0B, 0, 0, 0, 0x58, 0x1B, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

fault::Datagram server(uint32_t node, uint32_t port)
{
    return packet(QRTR_TYPE_NEW_SERVER, 7000, 1, node, port);
}

// d cut or padded (with 0xEE) to n bytes.
fault::Datagram sized(fault::Datagram d, size_t n)
{
    d.bytes.resize(n, 0xEE);
    return d;
}

fault::Datagram failure(int err)
{
    return {{}, kNameService, err};
}

const LogLine kNoReply = error_line("quibex_socket_lookup - no reply from name service within 5000 ms\n");

const sockaddr_qrtr kOtherPort = {AF_QIPCRTR, kLocalNode, 0x4444};
const sockaddr_qrtr kOtherNode = {AF_QIPCRTR, 2, QRTR_PORT_CTRL};

struct ReplyCase {
    const char* name;
    std::vector<fault::Datagram> replies;
    int result;
    sockaddr_qrtr addr;  // afterwards
    Lines lines;
    size_t left = 0;  // replies the lookup must leave unread
    int idle_result = 0;
    int idle_err = 0;
    int err = 0;  // errno afterwards when the lookup gives up
};

void PrintTo(const ReplyCase& c, std::ostream* os)
{
    *os << c.name;
}

const std::vector<ReplyCase> kReplyCases = {
    {"EndOnly", {end_of_list()}, -1, kNameService, {}},
    {"OneServer", {server(9, 0x55), end_of_list()}, 0, {AF_QIPCRTR, 9, 0x55}, {found("[7000:1]@[9:85]")}},
    {"TwoServersLastWins",
     {server(9, 0x55), server(11, 0x4002), end_of_list()},
     0,
     {AF_QIPCRTR, 11, 0x4002},
     {found("[7000:1]@[9:85]"), found("[7000:1]@[11:16386]")}},
    {"ShortReplyDropped",
     {sized(server(3, 3), 12), server(9, 0x55), end_of_list()},
     0,
     {AF_QIPCRTR, 9, 0x55},
     {kInvalid, found("[7000:1]@[9:85]")}},
    {"NineteenBytesDropped", {sized(server(3, 3), 19), end_of_list()}, -1, kNameService, {kInvalid}},
    {"Command5Dropped", {packet(QRTR_TYPE_DEL_SERVER, 7000, 1, 9, 0x55), end_of_list()}, -1, kNameService, {kInvalid}},
    {"ZeroCommandIsNotTheEnd",
     {packet(0, 0, 0, 0, 0), server(9, 0x55), end_of_list()},
     0,
     {AF_QIPCRTR, 9, 0x55},
     {kInvalid, found("[7000:1]@[9:85]")}},
    {"NodeZeroFound", {server(0, 0x55), end_of_list()}, 0, {AF_QIPCRTR, 0, 0x55}, {found("[7000:1]@[0:85]")}},
    {"PortZeroNotFound", {server(9, 0), end_of_list()}, -1, kNameService, {found("[7000:1]@[9:0]")}},
    {"ServerWithoutAddressIsNotTheEnd",
     {server(0, 0), server(9, 0x55), end_of_list()},
     0,
     {AF_QIPCRTR, 9, 0x55},
     {found("[7000:1]@[0:0]"), found("[7000:1]@[9:85]")}},
    // The end record has every field 0: with any one set, the list goes on.
    {"ServiceOnlyIsNotTheEnd",
     {packet(QRTR_TYPE_NEW_SERVER, 7000, 0, 0, 0), server(9, 0x55), end_of_list()},
     0,
     {AF_QIPCRTR, 9, 0x55},
     {found("[7000:0]@[0:0]"), found("[7000:1]@[9:85]")}},
    {"InstanceOnlyIsNotTheEnd",
     {packet(QRTR_TYPE_NEW_SERVER, 0, 1, 0, 0), server(9, 0x55), end_of_list()},
     0,
     {AF_QIPCRTR, 9, 0x55},
     {found("[0:1]@[0:0]"), found("[7000:1]@[9:85]")}},
    {"NodeOnlyIsNotTheEnd",
     {packet(QRTR_TYPE_NEW_SERVER, 0, 0, 9, 0), server(11, 0x4002), end_of_list()},
     0,
     {AF_QIPCRTR, 11, 0x4002},
     {found("[0:0]@[9:0]"), found("[7000:1]@[11:16386]")}},
    {"PortOnlyIsNotTheEnd",
     {server(9, 0x55), packet(QRTR_TYPE_NEW_SERVER, 0, 0, 0, 0x66), end_of_list()},
     0,
     {AF_QIPCRTR, 0, 0x66},
     {found("[7000:1]@[9:85]"), found("[0:0]@[0:102]")}},
    {"LastServerNodeZeroWins",
     {server(9, 0x55), server(0, 0x66), end_of_list()},
     0,
     {AF_QIPCRTR, 0, 0x66},
     {found("[7000:1]@[9:85]"), found("[7000:1]@[0:102]")}},
    {"LastServerPortZeroNotFound",
     {server(9, 0x55), server(11, 0), end_of_list()},
     -1,
     kNameService,
     {found("[7000:1]@[9:85]"), found("[7000:1]@[11:0]")}},
    {"ForeignPortDropped",
     {packet(QRTR_TYPE_NEW_SERVER, 7000, 1, 9, 0x55, kOtherPort), end_of_list()},
     -1,
     kNameService,
     {kInvalid}},
    {"ForeignNodeDropped",
     {packet(QRTR_TYPE_NEW_SERVER, 7000, 1, 9, 0x55, kOtherNode), end_of_list()},
     -1,
     kNameService,
     {kInvalid}},
    // Only the name service ends its list with an empty datagram.
    {"ForeignEmptyDatagramDropped",
     {server(9, 0x55), sized(packet(0, 0, 0, 0, 0, kOtherPort), 0), server(11, 0x4002), end_of_list()},
     0,
     {AF_QIPCRTR, 11, 0x4002},
     {found("[7000:1]@[9:85]"), kInvalid, found("[7000:1]@[11:16386]")}},
    {"EmptyDatagramFromOtherNodeDropped",
     {sized(packet(0, 0, 0, 0, 0, kOtherNode), 0), server(9, 0x55), end_of_list()},
     0,
     {AF_QIPCRTR, 9, 0x55},
     {kInvalid, found("[7000:1]@[9:85]")}},
    // However many are dropped, one line says so.
    {"DroppedDatagramsOneLine",
     {sized(server(3, 3), 12), packet(QRTR_TYPE_DEL_SERVER, 7000, 1, 9, 0x55), server(9, 0x55),
      packet(QRTR_TYPE_NEW_SERVER, 7000, 1, 11, 0x77, kOtherPort), failure(EINTR),
      sized(packet(0, 0, 0, 0, 0, kOtherPort), 0), end_of_list()},
     0,
     {AF_QIPCRTR, 9, 0x55},
     {kInvalid, found("[7000:1]@[9:85]")}},
    {"ForeignRecordKeepsEarlierServer",
     {server(9, 0x55), packet(QRTR_TYPE_NEW_SERVER, 7000, 1, 11, 0x77, kOtherPort), end_of_list()},
     0,
     {AF_QIPCRTR, 9, 0x55},
     {found("[7000:1]@[9:85]"), kInvalid}},
    {"EmptyDatagramEndsList",
     {server(9, 0x55), sized(server(0, 0), 0), server(11, 0x4002), end_of_list()},
     0,
     {AF_QIPCRTR, 9, 0x55},
     {found("[7000:1]@[9:85]")},
     2},
    {"EmptyDatagramFirst", {sized(server(0, 0), 0), server(9, 0x55), end_of_list()}, -1, kNameService, {}, 2},
    {"InstanceLowByteOne",
     {packet(QRTR_TYPE_NEW_SERVER, 7000, 0x101, 9, 0x55), end_of_list()},
     0,
     {AF_QIPCRTR, 9, 0x55},
     {found("[7000:1]@[9:85]")}},
    {"InstanceLowByteFF",
     {packet(QRTR_TYPE_NEW_SERVER, 7000, 0xff, 9, 0x55), end_of_list()},
     0,
     {AF_QIPCRTR, 9, 0x55},
     {found("[7000:ff]@[9:85]")}},
    {"AnyServiceSignedFields",
     {packet(QRTR_TYPE_NEW_SERVER, 7001, 0x2ab, 0xFFFFFFFF, 0xFFFFFFF0), end_of_list()},
     0,
     {AF_QIPCRTR, 0xFFFFFFFF, 0xFFFFFFF0},
     {found("[7001:ab]@[-1:-16]")}},
    {"LongReplyCut",
     {sized(server(9, 0x55), 24), end_of_list()},
     0,
     {AF_QIPCRTR, 9, 0x55},
     {found("[7000:1]@[9:85]")}},
    {"LongEndRecordEndsList",
     {server(9, 0x55), sized(end_of_list(), 24), server(11, 0x4002)},
     0,
     {AF_QIPCRTR, 9, 0x55},
     {found("[7000:1]@[9:85]")},
     1},
    {"ReceiveFailureGivesUp",
     {server(9, 0x55), failure(EBADF), server(11, 0x4002), end_of_list()},
     -1,
     kNameService,
     {found("[7000:1]@[9:85]"), kInvalid},
     2,
     0,
     0,
     EBADF},
    {"InterruptedReceiveRepeated",
     {failure(EINTR), server(9, 0x55), end_of_list()},
     0,
     {AF_QIPCRTR, 9, 0x55},
     {kInvalid, found("[7000:1]@[9:85]")}},
    // Another thread of the caller took the datagram that the wait saw.
    {"TakenReceiveRepeated",
     {failure(EAGAIN), server(9, 0x55), end_of_list()},
     0,
     {AF_QIPCRTR, 9, 0x55},
     {kInvalid, found("[7000:1]@[9:85]")}},
    {"NoReplyAtAll", {}, -1, kNameService, {kNoReply}, 0, 0, 0, ETIMEDOUT},
    {"ListNeverEnds", {server(9, 0x55)}, -1, kNameService, {found("[7000:1]@[9:85]"), kNoReply}, 0, 0, 0, ETIMEDOUT},
    {"WaitFails",
     {server(9, 0x55)},
     -1,
     kNameService,
     {found("[7000:1]@[9:85]"),
      error_line("quibex_socket_lookup - failed to wait for lookup reply status=-1 errno=" + errno_text(ENOMEM) + "\n")},
     0,
     -1,
     ENOMEM,
     ENOMEM},
};

class LookupTest : public FaultTest {
protected:
    void SetUp() override
    {
        FaultTest::SetUp();
        layer.script = true;
        layer.self = {AF_QIPCRTR, kLocalNode, 0x4001};
    }

    int lookup() { return quibex_socket_lookup(kFd, &addr.value); }

    // One control packet sent to the name service on the local node.
    static void expect_control(const fault::Sent& s, const Bytes& bytes)
    {
        EXPECT_EQ(s.fd, kFd);
        EXPECT_EQ(s.bytes, bytes);
        EXPECT_EQ(s.len, 20u);
        EXPECT_EQ(s.flags, 0);
        EXPECT_EQ(s.to, kNameService);
        EXPECT_EQ(s.to_len, 12u);
    }

    Guarded<sockaddr_qrtr> addr;
};

class LookupReplies : public LookupTest, public testing::WithParamInterface<ReplyCase> {
protected:
    // err: errno afterwards, or 0 for a lookup that did not fail on a call.
    void run(const Lines& lines, int err)
    {
        const ReplyCase& c = GetParam();
        layer.datagrams.assign(c.replies.begin(), c.replies.end());
        layer.idle_result = c.idle_result;
        layer.idle_err = c.idle_err;
        errno = kStaleErrno;
        EXPECT_EQ(lookup(), c.result);
        if (err != 0)
            EXPECT_EQ(errno, err) << errno_text(errno);
        EXPECT_EQ(addr.value, c.addr);
        EXPECT_TRUE(addr.guards_intact());
        EXPECT_EQ(take_log_lines(), lines);
        EXPECT_EQ(layer.datagrams.size(), c.left);
        EXPECT_EQ(layer.fd[fault::kGetsockname], kFd);
        EXPECT_EQ(layer.sockname_len, 12u);
        ASSERT_EQ(layer.sent.size(), 2u);
        expect_control(layer.sent[0], kRequest);
        expect_control(layer.sent[1], kCancel);
        EXPECT_EQ(layer.polled.fd, kFd);
        EXPECT_EQ(layer.polled.events, POLLIN);
        EXPECT_EQ(layer.poll_timeout, 5000);
        if (layer.calls[fault::kRecvfrom] > 0) {
            EXPECT_EQ(layer.fd[fault::kRecvfrom], kFd);
            EXPECT_EQ(layer.recv_len, 20u);
            EXPECT_EQ(layer.recv_flags, MSG_DONTWAIT);
            EXPECT_TRUE(layer.recv_from);
        }
    }
};

TEST_P(LookupReplies, ResultAddressAndLines)
{
    run(GetParam().lines, GetParam().err);
}

TEST_P(LookupReplies, CancelFailureChangesNothing)
{
    layer.arm(fault::kSendto, -1, ENOBUFS, 1, 1);
    Lines lines = GetParam().lines;
    lines.push_back(
        error_line("quibex_socket_lookup - failed to send lookup cancel status=-1 errno=" + errno_text(ENOBUFS) + "\n"));
    // A lookup that gave up keeps the errno of why; any other shows the cancel's.
    run(lines, GetParam().err ? GetParam().err : ENOBUFS);
}

INSTANTIATE_TEST_SUITE_P(Script, LookupReplies, testing::ValuesIn(kReplyCases),
                         [](const testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

// Standard output that cannot be written (a daemon's, say) must not change
// errno, which is the own-address query's.
TEST_F(LookupTest, GetsocknameErrnoSurvivesAFailedPrint)
{
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    ASSERT_EQ(dup2(full, STDOUT_FILENO), STDOUT_FILENO);
    setvbuf(stdout, nullptr, _IONBF, 0);  // each print is written at once, and fails
    layer.arm(fault::kGetsockname, -1, ENOTSOCK);
    errno = kStaleErrno;
    int ret = lookup();
    int err = errno;
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(full);
    setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(err, ENOTSOCK) << errno_text(err);
}

TEST_F(LookupTest, InterruptedWaitIsRepeatedSilently)
{
    layer.arm(fault::kPoll, -1, EINTR, 2);
    layer.datagrams = {server(9, 0x55), end_of_list()};
    EXPECT_EQ(lookup(), 0);
    EXPECT_EQ(addr.value, (sockaddr_qrtr{AF_QIPCRTR, 9, 0x55}));
    EXPECT_EQ(take_log_lines(), Lines{found("[7000:1]@[9:85]")});
    EXPECT_EQ(layer.calls[fault::kPoll], 4);
    EXPECT_EQ(layer.calls[fault::kRecvfrom], 2);
}

// The lookup's one deadline, on the layer's scripted clock: 5 s from the
// start, whatever arrives or interrupts the waits, each of which waits only
// for what is left.

fault::Datagram at(double ms, fault::Datagram d)
{
    d.at_ms = ms;
    return d;
}

// A foreign server record, as a local socket that knows the lookup's port sends it.
fault::Datagram junk(double ms)
{
    return at(ms, packet(QRTR_TYPE_NEW_SERVER, 7000, 1, 11, 0x77, kOtherPort));
}

struct DeadlineCase {
    const char* name;
    int errno_before;
    double signal_ms;  // a signal interrupts each wait this often
    std::vector<fault::Datagram> replies;
    int result;
    Lines lines;
    double ended_ms;  // on the scripted clock, when the lookup returned
    std::vector<int> waits;  // the time limit of each poll
    size_t left = 0;  // replies the lookup must leave unread
    long long clock_start = fault::kClockStart;
};

void PrintTo(const DeadlineCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<int> countdown(int from, int step, int to)
{
    std::vector<int> v;
    for (int ms = from; ms >= to; ms -= step)
        v.push_back(ms);
    return v;
}

std::vector<fault::Datagram> junk_every(long ms, int count)
{
    std::vector<fault::Datagram> v;
    for (int i = 1; i <= count; i++)
        v.push_back(junk(ms * i));
    return v;
}

const std::vector<DeadlineCase> kDeadlineCases = {
    {"Silent", kStaleErrno, 0, {}, -1, {kNoReply}, 5000, {5000}},
    // errno still EINTR from an earlier call: the time-out leaves it so, and
    // must end the wait all the same.
    {"SilentWithStaleEintr", EINTR, 0, {}, -1, {kNoReply}, 5000, {5000}},
    {"SignalEvery200ms", kStaleErrno, 200, {}, -1, {kNoReply}, 5000, countdown(5000, 200, 200)},
    {"JunkEverySecond", kStaleErrno, 0, junk_every(1000, 9), -1, {kInvalid, kNoReply}, 5000,
     {5000, 4000, 3000, 2000, 1000, 0}, 4},
    {"JunkEvery250msAndSignals", kStaleErrno, 150, junk_every(250, 40), -1, {kInvalid, kNoReply}, 5000,
     [] {
         std::vector<int> v;
         for (int t = 0; t < 5000; t += 250) {  // a signal at +150, then the datagram at +250
             v.push_back(5000 - t);
             v.push_back(5000 - t - 150);
         }
         v.push_back(0);
         return v;
     }(),
     20},
    // Datagrams still queued once the time is up are left there.
    {"JunkQueuedAtTheDeadline", kStaleErrno, 0, {junk(5000), junk(5000), junk(5000)}, -1, {kInvalid, kNoReply}, 5000,
     {5000, 0}, 2},
    {"ListBetweenSignals", kStaleErrno, 300, {at(1000, server(9, 0x55)), at(1100, end_of_list())}, 0,
     {found("[7000:1]@[9:85]")}, 1100, {5000, 4700, 4400, 4100, 4000}},
    {"ListEndsInTheLastMillisecond", kStaleErrno, 0, {at(4999, server(9, 0x55)), at(5000, end_of_list())}, 0,
     {found("[7000:1]@[9:85]")}, 5000, {5000, 1}},
    // The time left is rounded up to the next millisecond: 4999.5 ms is a
    // wait of 5000, which ends past the deadline, not half a millisecond
    // before it.
    {"WaitRoundedUp", kStaleErrno, 0, {junk(0.5)}, -1, {kInvalid, kNoReply}, 5000.5, {5000, 5000}},
    // Signals a quarter of a millisecond past each second: 3999.75 ms left
    // is a wait of 4000, and so on.
    {"SignalsBetweenMilliseconds", kStaleErrno, 1000.25, {}, -1, {kNoReply}, 5000, {5000, 4000, 3000, 2000, 999}},
    // A clock whose nanoseconds pass the deadline's within the same second:
    // 1.7 ms after a start at 0.2 ms into a second, 4998.3 ms are left, a
    // wait of 4999 (the seconds borrow from the nanoseconds).
    {"NanosecondsBorrowFromSeconds", kStaleErrno, 0, {junk(1.7)}, -1, {kInvalid, kNoReply}, 5000.7, {5000, 4999},
     0, 7000000200000LL},
};

class LookupDeadline : public LookupTest, public testing::WithParamInterface<DeadlineCase> {};

TEST_P(LookupDeadline, EndsWithinFiveSeconds)
{
    const DeadlineCase& c = GetParam();
    layer.start_clock(c.clock_start);
    layer.datagrams.assign(c.replies.begin(), c.replies.end());
    layer.signal_ms = c.signal_ms;
    errno = c.errno_before;
    int ret = lookup();
    int err = errno;
    EXPECT_EQ(ret, c.result);
    if (c.result != 0) {
        EXPECT_EQ(err, ETIMEDOUT) << errno_text(err);
        EXPECT_EQ(addr.value, kNameService);
    }
    EXPECT_EQ(take_log_lines(), c.lines);
    EXPECT_EQ(layer.elapsed_ms(), c.ended_ms);
    EXPECT_EQ(layer.poll_timeouts, c.waits);
    EXPECT_EQ(layer.datagrams.size(), c.left);
    ASSERT_EQ(layer.sent.size(), 2u);
    expect_control(layer.sent[1], kCancel);
}

INSTANTIATE_TEST_SUITE_P(Script, LookupDeadline, testing::ValuesIn(kDeadlineCases),
                         [](const testing::TestParamInfo<DeadlineCase>& info) { return info.param.name; });

// The lookup's thread held up between a wait and its receive (a busy
// machine) until 2 ms past the deadline: the next wait is for 0 ms, not for
// a negative time, which poll takes for no limit at all.
TEST_F(LookupTest, WaitPastTheDeadlineIsForNothing)
{
    layer.datagrams = {junk(4999)};
    layer.before_recv = [this] { layer.clock_ns += 2000000; };
    errno = kStaleErrno;
    EXPECT_EQ(lookup(), -1);
    EXPECT_EQ(errno, ETIMEDOUT) << errno_text(errno);
    EXPECT_EQ(take_log_lines(), (Lines{kInvalid, kNoReply}));
    EXPECT_EQ(layer.elapsed_ms(), 5001);
    EXPECT_EQ(layer.poll_timeouts, (std::vector<int>{5000, 0}));
}

}  // namespace
