// SPDX-License-Identifier: Apache-2.0
// Restarts: a client keeps pinging the echo server (quibex-echo-server, in the
// working folder) while the test kills it and starts it again. After each kill
// the client sees its pings fail, looks the server up again on the same socket
// until the new one is listed, and its pings go on. No call hangs, every answer
// matches its request, and the client's descriptors stay as they were.
#include "log_capture.h"
#include "pinger.h"
#include "router_check.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const char kServer[] = "./quibex-echo-server";
constexpr int kRestarts = 5;
constexpr int kPings = 200;  // answered by each server before it is killed
constexpr auto kDownTime = std::chrono::milliseconds(300);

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
    int fds_before = pinger::open_fds();

    pinger::Seen seen;
    // Ends the program: a client that hangs in a call could never be joined.
    auto give_up = [&](int server, const char* what) {
        ADD_FAILURE() << "server " << server << ": " << what << " within " << pinger::kDeadline.count()
                      << " s; answers " << seen.answers << ", found " << seen.found << ", not found "
                      << seen.not_found << ", failed sends " << seen.send_failures << ", time-outs "
                      << seen.timeouts << ", wrong " << seen.wrong;
        for (const LogLine& l : take_log_lines())
            printf("log: %s", l.text.c_str());
        fflush(stdout);
        _exit(1);
    };
    std::thread client(pinger::run, &seen);
    auto start = Clock::now();
    for (int i = 0; i < kRestarts; i++) {
        char* argv[] = {const_cast<char*>(kServer), nullptr};
        pid_t pid;
        if (posix_spawn(&pid, kServer, nullptr, nullptr, argv, environ) != 0)
            give_up(i, "not started");
        int answered = seen.answers;
        if (!pinger::wait_for([&] { return seen.answers >= answered + kPings; }))
            give_up(i, "too few answers");
        int failed = seen.failures();
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        bind(spares[i], reinterpret_cast<sockaddr*>(&local), sizeof(local));
        if (!pinger::wait_for([&] { return seen.failures() > failed; }))
            give_up(i, "killed, and the client saw no failure");
        std::this_thread::sleep_for(kDownTime);
    }
    seen.stop = true;
    client.join();
    std::chrono::duration<double> took = Clock::now() - start;

    EXPECT_EQ(seen.found, kRestarts) << "one fresh lookup per server";
    for (int i = 1; i < kRestarts; i++)
        EXPECT_NE(seen.ports[i], seen.ports[i - 1]) << "server " << i << " was found at the port of the one before";
    EXPECT_GT(seen.not_found, 0);
    EXPECT_EQ(seen.failures(), kRestarts) << "one failed ping per kill";
    EXPECT_EQ(seen.wrong, 0);
    EXPECT_EQ(seen.fd_changes, 0);
    EXPECT_EQ(pinger::open_fds(), fds_before);
    for (int fd : spares)
        close(fd);
    // A send to the killed server's port finds no socket there.
    pinger::check_log(seen, {ENODEV}, took.count());
}

}  // namespace
