// SPDX-License-Identifier: Apache-2.0
#include "pinger.h"

#include "log_capture.h"
#include "quibex-ipc.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace pinger {

namespace {

// Runs a ping loop against a looked-up server and counts what happens in a shared Seen, then
// compares those counts with the captured log. run alternates between two states: without a server
// it looks one up, and with one it sends a request and checks the echo. A failed send or a
// time-out returns it to the lookup state. check_log empties the captured lines and matches them
// to the counters, so it belongs after run has returned, when neither changes any more.
constexpr auto kRetry = std::chrono::milliseconds(20);  // between lookups that find none

}  // namespace

std::string send_line(int err)
{
    return "quibex_socket_sendto - failed to sendto socket ret=-1 errno=" + errno_text(err) + "\n";
}

// The count takes in the entries "." and ".." and the descriptor opendir itself holds. These are
// the same on each call, so run compares two counts and relies only on their difference.
int open_fds()
{
    DIR* d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    int n = 0;
    while (readdir(d))
        n++;
    closedir(d);
    return n;
}

void run(Seen* seen)
{
    int fd = -1;
    if (quibex_socket_open(&fd) != 0) {
        ADD_FAILURE() << "open failed";
        return;
    }
    // Taken once the socket is open, so a later difference comes from something other than this
    // socket.
    int fds = open_fds();
    sockaddr_qrtr server;
    bool have_server = false;
    uint32_t seq = 0;
    while (!seen->stop) {
        if (!have_server) {
            quibex_socket_init_addr(&server);
            have_server = quibex_socket_lookup(fd, &server) == 0;
            if (!have_server)
                seen->not_found++;
            else if (int n = seen->found++; n < kMaxServers)
                seen->ports[n] = server.sq_port;
            if (open_fds() != fds)
                seen->fd_changes++;
            if (!have_server)
                std::this_thread::sleep_for(kRetry);
            continue;
        }
        seq++;
        // The first three words change with seq, so a late echo of an earlier ping doesn't pass
        // for this one. For seq 1 they are 1, 0xFFFFFFFE and 7.
        uint32_t req[4] = {seq, ~seq, seq * 7, 0x51AB1E};
        int sent = 0;
        if (quibex_socket_sendto(&fd, req, sizeof(req), &server, &sent) != static_cast<int>(sizeof(req))) {
            seen->send_failures++;
            have_server = false;
            continue;
        }
        uint32_t answer[4] = {};
        int received = 0;
        int ready = quibex_socket_recvfrom(&fd, answer, sizeof(answer), &server, &received);
        if (ready == 0) {
            seen->timeouts++;
            have_server = false;
        } else if (ready < 0 || received != static_cast<int>(sizeof(req)) || memcmp(answer, req, sizeof(req)) != 0) {
            seen->wrong++;
        } else {
            seen->answers++;
        }
    }
    EXPECT_EQ(quibex_socket_close(&fd), 0);
}

bool wait_for(const std::function<bool()>& done)
{
    auto until = std::chrono::steady_clock::now() + kDeadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void check_log(const Seen& seen, const std::vector<int>& send_errnos, double seconds)
{
    // A lookup that finds none may leave the socket one more record: the name
    // service's notice of a server that registered before it had handled the
    // lookup's withdrawal. The next lookup reads it too.
    int records = 0;
    int timeouts = 0;
    std::vector<int> sends(send_errnos.size());
    const std::string timeout_line =
        "quibex_socket_recvfrom - failed to recv data on socket ret=0(TIMEOUT) errno=" + errno_text(ETIMEDOUT) + "\n";
    for (const LogLine& l : take_log_lines()) {
        unsigned node;
        unsigned port;
        size_t e = 0;
        // Ends with e as the index of the matching errno, or send_errnos.size() when the line is
        // no expected send failure.
        while (e < send_errnos.size() && l.text != send_line(send_errnos[e]))
            e++;
        if (sscanf(l.text.c_str(), "quibex_socket_lookup - found service: [7000:1]@[%u:%u]\n", &node, &port) == 2) {
            records++;
            bool known = false;
            for (const auto& p : seen.ports)
                known = known || p == port;
            EXPECT_TRUE(known) << l.text;
        } else if (e < send_errnos.size()) {
            sends[e]++;
        } else if (l.text == timeout_line) {
            timeouts++;
        } else {
            ADD_FAILURE() << "unexpected line: " << l.text;
        }
    }
    EXPECT_GE(records, seen.found);
    // With 3 servers found, for example, 3 to 6 records pass.
    EXPECT_LE(records, 2 * seen.found);
    EXPECT_EQ(timeouts, seen.timeouts);
    std::string failed_sends;
    int send_lines = 0;
    for (size_t e = 0; e < sends.size(); e++) {
        send_lines += sends[e];
        // Builds text such as " (EPIPE 1, ENODEV 2"; the closing bracket is in the printf format
        // below.
        failed_sends += std::string(e ? ", " : " (") + strerrorname_np(send_errnos[e]) + " " +
                        std::to_string(sends[e]);
    }
    EXPECT_EQ(send_lines, seen.send_failures);
    printf("%.2f s: %d answers, %d failed sends%s), %d time-outs, %d lookups that found none, %d late notices\n",
           seconds, seen.answers.load(), seen.send_failures.load(), failed_sends.c_str(), seen.timeouts.load(),
           seen.not_found.load(), records - seen.found);
}

}  // namespace pinger
