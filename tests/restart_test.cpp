// SPDX-License-Identifier: Apache-2.0
// Restarts: a client keeps pinging the echo server (quibex-echo-server, in the
// working folder) while the test kills it and starts it again. After each kill
// the client sees its pings fail, looks the server up again on the same socket
// until the new one is listed, and its pings go on. No call hangs, every answer
// matches its request, and the client's descriptors stay as they were.
#include "log_capture.h"
#include "router_check.h"
#include "quibex-ipc.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const char kServer[] = "./quibex-echo-server";
constexpr int kRestarts = 5;
constexpr int kPings = 200;  // answered by each server before it is killed
constexpr auto kDeadline = std::chrono::seconds(10);  // for each step of the test
constexpr auto kDownTime = std::chrono::milliseconds(300);
constexpr auto kRetry = std::chrono::milliseconds(20);  // between lookups that find none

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

// What the client thread has seen, read by the test as it goes.
struct Seen {
    std::atomic<int> answers{0};
    std::atomic<int> found{0};  // lookups that found a server
    std::atomic<uint32_t> ports[kRestarts] = {};  // of the servers found, in order
    std::atomic<int> not_found{0};
    std::atomic<int> send_failures{0};
    std::atomic<int> timeouts{0};
    std::atomic<int> wrong{0};  // failed receives and answers that aren't the request's
    std::atomic<int> fd_changes{0};  // lookups after which the descriptor count differed
    std::atomic<bool> stop{false};

    int failures() const { return send_failures + timeouts; }
};

// Pings on one socket until stopped; after a failed send or a time-out it
// looks the server up again.
void client(Seen* seen)
{
    int fd = -1;
    if (quibex_socket_open(&fd) != 0) {
        ADD_FAILURE() << "open failed";
        return;
    }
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
            else if (int n = seen->found++; n < kRestarts)
                seen->ports[n] = server.sq_port;
            if (open_fds() != fds)
                seen->fd_changes++;
            if (!have_server)
                std::this_thread::sleep_for(kRetry);
            continue;
        }
        seq++;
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

// Waits until done() holds; false when the deadline passed first.
template <typename Done>
bool wait_for(Done done)
{
    auto until = Clock::now() + kDeadline;
    while (!done()) {
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(Restart, ClientFindsEachNewServer)
{
    QUIBEX_NEEDS_ROUTER();
    ASSERT_EQ(access(kServer, X_OK), 0) << kServer << ": " << strerror(errno);
    // A killed server's port goes to a spare socket, so that the next server
    // gets a port of its own, which only a fresh lookup finds.
    int spares[kRestarts];
    for (int& fd : spares)
        ASSERT_GE(fd = raw::open_socket(), 0);
    sockaddr_qrtr local = {};
    socklen_t len = sizeof(local);
    ASSERT_EQ(getsockname(spares[0], reinterpret_cast<sockaddr*>(&local), &len), 0);
    take_log_lines();
    int fds_before = open_fds();

    Seen seen;
    // Ends the program: a client that hangs in a call could never be joined.
    auto give_up = [&](int server, const char* what) {
        ADD_FAILURE() << "server " << server << ": " << what << " within " << kDeadline.count() << " s; answers "
                      << seen.answers << ", found " << seen.found << ", not found " << seen.not_found
                      << ", failed sends " << seen.send_failures << ", time-outs " << seen.timeouts << ", wrong "
                      << seen.wrong;
        for (const LogLine& l : take_log_lines())
            printf("log: %s", l.text.c_str());
        fflush(stdout);
        _exit(1);
    };
    std::thread pinger(client, &seen);
    auto start = Clock::now();
    for (int i = 0; i < kRestarts; i++) {
        char* argv[] = {const_cast<char*>(kServer), nullptr};
        pid_t pid;
        if (posix_spawn(&pid, kServer, nullptr, nullptr, argv, environ) != 0)
            give_up(i, "not started");
        int answered = seen.answers;
        if (!wait_for([&] { return seen.answers >= answered + kPings; }))
            give_up(i, "too few answers");
        int failed = seen.failures();
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        bind(spares[i], reinterpret_cast<sockaddr*>(&local), sizeof(local));
        if (!wait_for([&] { return seen.failures() > failed; }))
            give_up(i, "killed, and the client saw no failure");
        std::this_thread::sleep_for(kDownTime);
    }
    seen.stop = true;
    pinger.join();
    std::chrono::duration<double> took = Clock::now() - start;

    EXPECT_EQ(seen.found, kRestarts) << "one fresh lookup per server";
    for (int i = 1; i < kRestarts; i++)
        EXPECT_NE(seen.ports[i], seen.ports[i - 1]) << "server " << i << " was found at the port of the one before";
    EXPECT_GT(seen.not_found, 0);
    EXPECT_EQ(seen.failures(), kRestarts) << "one failed ping per kill";
    EXPECT_EQ(seen.wrong, 0);
    EXPECT_EQ(seen.fd_changes, 0);
    EXPECT_EQ(open_fds(), fds_before);
    for (int fd : spares)
        close(fd);
    // A line per failed ping and per server record read, naming a server that
    // was found. A lookup that finds none may leave the socket one more record:
    // the name service's notice of a server that registered before it had
    // handled the lookup's withdrawal. The next lookup reads it too.
    int records = 0;
    int failed = 0;
    for (const LogLine& l : take_log_lines()) {
        unsigned node;
        unsigned port;
        if (sscanf(l.text.c_str(), "quibex_socket_lookup - found service: [7000:1]@[%u:%u]\n", &node, &port) == 2) {
            records++;
            bool known = false;
            for (const auto& p : seen.ports)
                known = known || p == port;
            EXPECT_TRUE(known) << l.text;
        } else if (l.text == "quibex_socket_sendto - failed to sendto socket ret=-1 errno=" + errno_text(ENODEV) +
                                 "\n" ||
                   l.text.rfind("quibex_socket_recvfrom - failed to recv data on socket ret=0(TIMEOUT)", 0) == 0) {
            failed++;
        } else {
            ADD_FAILURE() << "unexpected line: " << l.text;
        }
    }
    EXPECT_GE(records, seen.found);
    EXPECT_LE(records, 2 * seen.found);
    EXPECT_EQ(failed, seen.failures());
    printf("%d restarts in %.2f s: %d answers, %d failed sends, %d time-outs, %d lookups that found none, "
           "%d late notices\n",
           kRestarts, took.count(), seen.answers.load(), seen.send_failures.load(), seen.timeouts.load(),
           seen.not_found.load(), records - seen.found);
}

}  // namespace
