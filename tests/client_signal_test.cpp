// SPDX-License-Identifier: Apache-2.0
// quibex-client's exchanges (tools/quibex-client-exchange.cpp) and ping
// against signals that land at their races, raised there through the fault
// layer's hooks: a stop signal just before ping's wait for its next request,
// and the send's timer expiring just before the send begins to block.
#include "fault_fixture.h"
#include "quibex-client.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/time.h>

#include <gtest/gtest.h>

namespace {

const sockaddr_qrtr kServer = {AF_QIPCRTR, 1, 0x4002};

class ClientSignalTest : public FaultTest {
protected:
    void SetUp() override
    {
        FaultTest::SetUp();
        sigprocmask(SIG_BLOCK, nullptr, &mask_);
        sigaction(SIGINT, nullptr, &int_action_);
        sigaction(SIGTERM, nullptr, &term_action_);
        sigaction(SIGALRM, nullptr, &alarm_action_);
        process::stop_signal = 0;
        layer.script = true;
        server = kServer;
    }

    void TearDown() override
    {
        itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGINT, &int_action_, nullptr);
        sigaction(SIGTERM, &term_action_, nullptr);
        sigaction(SIGALRM, &alarm_action_, nullptr);
        sigprocmask(SIG_SETMASK, &mask_, nullptr);
        process::stop_signal = 0;
    }

    int fd = kFd;
    sockaddr_qrtr server;

private:
    sigset_t mask_;
    struct sigaction int_action_, term_action_, alarm_action_;
};

// The race: ping has checked its stop flag and is about to wait an hour for
// the next request when Ctrl-C comes. The hook raises SIGINT as the wait
// starts; the wait must end then, not an hour later on the scripted clock.
TEST_F(ClientSignalTest, StopJustBeforePingsWaitEndsIt)
{
    layer.echo_ms = 2;
    bool raised = false;
    layer.before_wait = [&raised](long long limit_ns) {
        if (limit_ns > 1000000000LL && !raised) {  // the wait for the next request
            raised = true;
            raise(SIGINT);
        }
    };
    client::catch_stops();
    client::bound_sends();
    client::Requests requests = {56, "", 0};
    int status = client::ping(&fd, &server, requests, 2, 3600);
    EXPECT_TRUE(raised);
    EXPECT_EQ(process::stop_signal, SIGINT);
    EXPECT_EQ(status, client::kExitOk);  // 1 sent, 1 answered
    EXPECT_EQ(layer.sent.size(), 1u) << "the second request went out";
    // The answer came 2 ms after the request; the signal came right after.
    EXPECT_EQ(layer.elapsed_ms(), 2);
}

// A stop signal during the initial lookup or an exchange, while the stop
// signals are blocked, is taken at the next wait too: ping sends nothing.
TEST_F(ClientSignalTest, StopWhileBlockedEndsTheFirstWait)
{
    layer.echo_ms = 2;
    client::catch_stops();
    client::bound_sends();
    raise(SIGTERM);  // blocked: pending until a wait lets it through
    EXPECT_EQ(process::stop_signal, 0);
    client::Requests requests = {56, "", 0};
    int status = client::ping(&fd, &server, requests, 3, 3600);
    EXPECT_EQ(process::stop_signal, SIGTERM);
    EXPECT_EQ(status, client::kExitOk);  // nothing sent, nothing lost
    EXPECT_TRUE(layer.sent.empty());
    EXPECT_EQ(layer.elapsed_ms(), 0);
}

// The send's timer runs out just before the send begins to block (the hook
// makes it expire then, and waits for its signal). The send then blocks
// with no alarm ahead of it, unless the timer fires again: it must be cut
// off all the same.
TEST_F(ClientSignalTest, TimerJustBeforeTheSendStillBoundsIt)
{
    layer.send_blocks = true;
    bool expired = false;
    layer.before_send = [&expired] {
        itimerval timer;
        getitimer(ITIMER_REAL, &timer);
        if (timer.it_value.tv_sec == 0 && timer.it_value.tv_usec == 0)
            return;  // no timer armed: nothing to race with
        sigset_t alarm, before;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        sigprocmask(SIG_BLOCK, &alarm, &before);
        timer.it_value = {0, 1};
        setitimer(ITIMER_REAL, &timer, nullptr);
        sigset_t waiting = before;
        sigdelset(&waiting, SIGALRM);
        sigsuspend(&waiting);  // until its signal's handler has run
        sigprocmask(SIG_SETMASK, &before, nullptr);
        expired = true;
    };
    client::bound_sends();
    int status = client::send_request(&fd, &server, 8);
    int err = errno;
    EXPECT_TRUE(expired) << "the send had no timer armed";
    EXPECT_EQ(layer.unbounded_sends, 0) << "the send blocked for " << fault::kMaxBlockMs << " ms";
    EXPECT_EQ(status, client::kExitTimeout) << strerror(err);
    EXPECT_EQ(take_log_lines(),
              Lines{error_line("quibex_socket_sendto - failed to sendto socket ret=-1 errno=Interrupted system "
                               "call(4)\n")});
    // Nothing fires once the send has returned.
    itimerval timer;
    getitimer(ITIMER_REAL, &timer);
    EXPECT_EQ(timer.it_value.tv_sec, 0);
    EXPECT_EQ(timer.it_value.tv_usec, 0);
}

// A send that blocks from its start is cut off by the timer's first signal.
TEST_F(ClientSignalTest, BlockedSendCutOff)
{
    layer.send_blocks = true;
    client::bound_sends();
    EXPECT_EQ(client::send_request(&fd, &server, 8), client::kExitTimeout);
    EXPECT_EQ(layer.unbounded_sends, 0);
    take_log_lines();
}

}  // namespace
