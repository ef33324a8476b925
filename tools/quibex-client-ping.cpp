// SPDX-License-Identifier: Apache-2.0
// quibex-client ping: the requests, the answers to them (late ones too), the
// server looked up again when it goes away, the statistics and the summary.
// Its options and help text are in quibex-client.cpp, the exchanges it makes
// in quibex-client-exchange.cpp.
#include "quibex-client.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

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
    bool gone = false;  // the server went away, and none is listed yet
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

// The server went away: ping says so, and why, in one line, and looks the
// service up again from then on before each request.
void lose_server(Ping* ping, int seq, const char* why)
{
    (void)printf("seq=%d: the server at node %u port %u is gone (%s): looking the service up again\n", seq,
                 ping->server->sq_node, ping->server->sq_port, why);
    (void)fflush(stdout);
    ping->gone = true;
}

// Looks the service up (at most the lookup's own 5 s). Returns kExitOk with
// the server listed in *found, kExitNoServer, or kExitFailed (no socket).
int look_up_again(sockaddr_qrtr* found)
{
    int status = look_up(found);
    return status == kExitOk || status == kExitNoServer ? status : kExitFailed;
}

// Goes on with the server found, and says where it is.
void use_server(Ping* ping, const sockaddr_qrtr& found)
{
    *ping->server = found;
    ping->gone = false;
    (void)printf("service %u instance %u is at node %u port %u now\n", kService, kInstance, found.sq_node,
                 found.sq_port);
    (void)fflush(stdout);
}

// Once the server is gone: a lookup before request seq. Returns kExitOk when
// it found one, kExitNoServer (said, for request seq), or kExitFailed.
int find_again(Ping* ping, int seq)
{
    sockaddr_qrtr found;
    int status = look_up_again(&found);
    if (status == kExitOk)
        use_server(ping, found);
    else if (status == kExitNoServer)
        (void)printf("seq=%d: no server listed for service %u instance %u\n", seq, kService, kInstance);
    return status;
}

// Request seq got no answer in time: is the server still the one listed? A
// server that moved (its processor came back at another port) or is no
// longer listed is gone. Returns kExitOk, or kExitFailed.
int check_listing(Ping* ping, int seq)
{
    sockaddr_qrtr found;
    int status = look_up_again(&found);
    if (status == kExitFailed)
        return status;
    if (status == kExitOk && found.sq_node == ping->server->sq_node && found.sq_port == ping->server->sq_port)
        return kExitOk;
    lose_server(ping, seq, "no answer, and no longer listed");
    if (status == kExitOk)
        use_server(ping, found);
    return kExitOk;
}

// A send or receive for request seq failed with err: the server is gone when
// err says so (then true), otherwise ping ends with the failure, said unless
// a stop signal caused it.
bool gone_after_failure(Ping* ping, int seq, const char* what, int err)
{
    if (process::stop_signal)
        return false;
    if (server_gone(err) && ping->gone)
        return true;  // said already
    if (server_gone(err)) {
        char why[96];
        (void)snprintf(why, sizeof(why), "%s failed: %s", what, strerror(err));
        lose_server(ping, seq, why);
        return true;
    }
    (void)fflush(stdout);
    (void)fprintf(stderr, "quibex-client: %s failed: %s\n", what, strerror(err));
    return false;
}

// Takes the answers that come until until_ms, printing a line for each. With
// current, it ends at the answer to request current, and its first wait is
// the library's own: an answer with bytes of no request is taken as that
// one's, with other bytes. Returns kExitOk, kExitTimeout when current got no
// answer in time, or kExitFailed (errno the failing call's).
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

// Takes the answers that come until until_ms while no request waits for one
// (see take_answers), around request seq. False when ping must end.
bool take_late_answers(Ping* ping, int seq, double until_ms)
{
    int status = take_answers(ping, 0, until_ms);
    return status == kExitOk || gone_after_failure(ping, seq, "receive", errno);
}

// Sends request seq and takes its answer. False when ping must end.
bool ping_once(Ping* ping, int seq)
{
    fill_request(ping->requests, seq);
    double start = now_ms();  // after a lookup, if there was one
    int status = send_request(ping->fd, ping->server, ping->requests.size);
    if (status == kExitFailed && !gone_after_failure(ping, seq, "send", errno))
        return false;
    ping->unanswered[seq % kRemembered] = {seq, start};
    ping->newest = seq;
    ping->stats.sent++;
    if (status == kExitFailed)
        return true;  // sent and lost: the server went away
    if (status == kExitTimeout) {
        (void)printf("seq=%d: the send blocked for %d ms: the server's processor takes no more datagrams\n", seq,
                     kRecvWaitMs);
        return true;
    }
    status = take_answers(ping, seq, start + kRecvWaitMs);
    if (status == kExitFailed)
        return gone_after_failure(ping, seq, "receive", errno);
    if (status == kExitTimeout) {
        (void)printf("seq=%d: no answer within %d ms\n", seq, kRecvWaitMs);
        (void)fflush(stdout);
        return process::stop_signal || check_listing(ping, seq) == kExitOk;
    }
    return true;
}

// Sends the requests one at a time and takes their answers, until the count
// is reached or a stop signal (Ctrl-C, SIGTERM). A send cut off after
// kRecvWaitMs counts as sent and lost; so does a request while the server is
// gone and no other is listed. Returns false on a failure other than a stop.
bool ping_server(Ping* ping)
{
    int count = ping->count;
    for (int seq = 1; !stop_signal && (count == 0 || seq <= count); seq++) {
        // Answers that wait are taken first: they are not this request's.
        if (!take_late_answers(ping, seq, 0))
            return stop_signal;
        double start = now_ms();
        int found = ping->gone ? find_again(ping, seq) : kExitOk;
        if (found == kExitFailed)
            return false;
        if (found == kExitNoServer)
            ping->stats.sent++;  // and lost
        else if (!ping_once(ping, seq))
            return stop_signal;
        (void)fflush(stdout);
        // Until the next request, late answers as they come.
        if ((count == 0 || seq < count) && !take_late_answers(ping, seq, start + ping->interval * 1e3))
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
