// SPDX-License-Identifier: Apache-2.0
// quibex-client ping: the requests, the answers to them (late ones too), the
// statistics and the summary. Its options, help text and lookup are in
// quibex-client.cpp.
#include "quibex-client.h"

#include <math.h>
#include <stdio.h>

namespace client {

namespace {

using process::stop_signal;
using protocol::kInstance;
using protocol::kRecvWaitMs;
using protocol::kService;

// Byte i of request seq.
unsigned char request_byte(const Requests& requests, int seq, int i)
{
    if (i < kSeqBytes)
        return static_cast<unsigned char>(static_cast<unsigned>(seq) >> (8 * i));
    if (requests.pattern_len > 0)
        return static_cast<unsigned char>(requests.pattern[(i - kSeqBytes) % requests.pattern_len]);
    return static_cast<unsigned char>(seq + i);
}

// Puts request seq into request.
void fill_request(const Requests& requests, int seq)
{
    for (int i = 0; i < requests.size; i++)
        request[i] = request_byte(requests, seq, i);
}

// Whether the first got bytes of answer are request seq.
bool answered_by(const Requests& requests, int seq, int got)
{
    if (got != requests.size)
        return false;
    for (int i = 0; i < requests.size; i++) {
        if (answer[i] != request_byte(requests, seq, i))
            return false;
    }
    return true;
}

struct PingStats {
    int sent = 0;
    int received = 0;  // answers within the wait
    int late = 0;      // answers after it
    int mismatched = 0;
    int timed = 0;     // answers with a round-trip time
    double min = 0, max = 0, sum = 0, sum_squares = 0;
};

// A request sent and not answered yet, by its sequence number: the last
// kRemembered of them.
struct Unanswered {
    int seq;  // 0: none in this place
    double sent_ms;
};

struct Ping {
    int* fd;
    sockaddr_qrtr* server;
    Requests requests;
    int count;        // 0: until a stop signal
    double interval;  // seconds from one request to the next
    PingStats stats;
    Unanswered unanswered[kRemembered] = {};
    int newest = 0;  // the last request sent
};

void add_round_trip(PingStats* stats, double ms)
{
    if (stats->timed == 0 || ms < stats->min)
        stats->min = ms;
    if (stats->timed == 0 || ms > stats->max)
        stats->max = ms;
    stats->sum += ms;
    stats->sum_squares += ms * ms;
    stats->timed++;
}

void print_summary(const PingStats& stats)
{
    int lost = stats.sent - stats.received - stats.late;
    (void)printf("--- service %u instance %u ping statistics ---\n", kService, kInstance);
    (void)printf("%d sent, %d received, %d late, %d lost (%d%%), %d mismatched\n", stats.sent,
                 stats.received, stats.late, lost, stats.sent ? lost * 100 / stats.sent : 0, stats.mismatched);
    if (stats.timed > 0) {
        double avg = stats.sum / stats.timed;
        double var = stats.sum_squares / stats.timed - avg * avg;
        (void)printf("rtt min/avg/max/mdev = %.3f/%.3f/%.3f/%.3f ms\n", stats.min, avg, stats.max,
                     var > 0 ? sqrt(var) : 0.0);
    }
}

// The unanswered request whose bytes the answer has, the newest first; 0
// when there is none.
int answered_request(const Ping& ping, int got)
{
    for (int seq = ping.newest; seq > 0 && seq > ping.newest - kRemembered; seq--) {
        if (ping.unanswered[seq % kRemembered].seq == seq && answered_by(ping.requests, seq, got))
            return seq;
    }
    return 0;
}

// Takes the answers that come until until_ms, printing a line for each. With
// current, it ends at the answer to request current, and its first wait is
// the library's own: an answer with bytes of no request is taken as that
// one's, with other bytes. Returns kExitOk, kExitTimeout when current got no
// answer in time, or kExitFailed.
int take_answers(Ping* ping, int current, double until_ms)
{
    for (bool first = true;; first = false) {
        int got;
        int status = current && first ? receive_answer(ping->fd, ping->server, &got)
                                      : receive_answer_until(ping->fd, ping->server, &got, until_ms);
        if (status == kExitTimeout)
            return current ? kExitTimeout : kExitOk;
        if (status != kExitOk)
            return status;
        double now = now_ms();
        int seq = answered_request(*ping, got);
        bool other_bytes = seq == 0;
        if (other_bytes && !current) {
            ping->stats.mismatched++;
            (void)printf("%d bytes from node %u port %u: no request has these bytes (other bytes)\n", got,
                         ping->server->sq_node, ping->server->sq_port);
            (void)fflush(stdout);
            continue;
        }
        if (other_bytes)
            seq = current;
        Unanswered* request = &ping->unanswered[seq % kRemembered];
        double ms = now - request->sent_ms;
        request->seq = 0;
        add_round_trip(&ping->stats, ms);
        bool late = seq != current;
        ping->stats.late += late;
        ping->stats.received += !late;
        ping->stats.mismatched += other_bytes;
        (void)printf("%d bytes from node %u port %u: seq=%d time=%.3f ms%s\n", got, ping->server->sq_node,
                     ping->server->sq_port, seq, ms, late ? " (late)" : other_bytes ? " (other bytes)" : "");
        (void)fflush(stdout);
        if (!late)
            return kExitOk;
    }
}

// Sends the requests one at a time and takes their answers, until the count
// is reached or a stop signal (Ctrl-C, SIGTERM). A send cut off after
// kRecvWaitMs counts as sent and lost. Returns false on a failure other than
// a stop.
bool ping_server(Ping* ping)
{
    int count = ping->count;
    for (int seq = 1; !stop_signal && (count == 0 || seq <= count); seq++) {
        // Answers that wait are taken first: they are not this request's.
        if (take_answers(ping, 0, 0) != kExitOk)
            return stop_signal;
        fill_request(ping->requests, seq);
        double start = now_ms();
        int status = send_request(ping->fd, ping->server, ping->requests.size);
        if (status == kExitFailed)
            return stop_signal;
        ping->unanswered[seq % kRemembered] = {seq, start};
        ping->newest = seq;
        ping->stats.sent++;
        if (status == kExitTimeout) {
            (void)printf("seq=%d: the send blocked for %d ms: the server's processor takes no more datagrams\n", seq,
                         kRecvWaitMs);
        } else {
            status = take_answers(ping, seq, start + kRecvWaitMs);
            if (status == kExitFailed)
                return stop_signal;
            if (status == kExitTimeout)
                (void)printf("seq=%d: no answer within %d ms\n", seq, kRecvWaitMs);
        }
        (void)fflush(stdout);
        // Until the next request, late answers as they come.
        if ((count == 0 || seq < count) && take_answers(ping, 0, start + ping->interval * 1e3) != kExitOk)
            return stop_signal;
    }
    return true;
}

int ping_status(const PingStats& stats, bool failed)
{
    if (failed || stats.mismatched > 0)
        return kExitFailed;
    return stats.received < stats.sent ? kExitTimeout : kExitOk;
}

}  // namespace

int ping(int* fd, sockaddr_qrtr* server, const Requests& requests, int count, double interval)
{
    Ping ping = {fd, server, requests, count, interval, {}};
    bool failed = !ping_server(&ping);
    if (stop_signal)
        (void)putchar('\n');
    print_summary(ping.stats);
    return ping_status(ping.stats, failed);
}

}  // namespace client
