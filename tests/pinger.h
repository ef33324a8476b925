// SPDX-License-Identifier: Apache-2.0
// A client that pings the server of service 7000 on one socket, through the
// library, while a test takes the server away and brings it back: after a
// failed send or a time-out it looks the server up again until one is listed,
// and its pings go on. The restart tests of a local echo server and of a
// remote node share it.
#ifndef QUIBEX_TESTS_PINGER_H
#define QUIBEX_TESTS_PINGER_H

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace pinger {

// The servers whose ports are kept, in the order found.
constexpr int kMaxServers = 8;
// For each step of a test.
constexpr auto kDeadline = std::chrono::seconds(10);

// What the client has seen, read by the test as it goes.
struct Seen {
    std::atomic<int> answers{0};
    std::atomic<int> found{0};  // lookups that found a server
    std::atomic<uint32_t> ports[kMaxServers] = {};  // of the servers found, in order
    std::atomic<int> not_found{0};
    std::atomic<int> send_failures{0};
    std::atomic<int> timeouts{0};
    std::atomic<int> wrong{0};  // failed receives and answers that aren't the request's
    std::atomic<int> fd_changes{0};  // lookups after which the descriptor count differed
    std::atomic<bool> stop{false};

    int failures() const { return send_failures + timeouts; }
};

// The library's log line for a send that failed with err.
std::string send_line(int err);

// The client: pings on one socket until seen->stop.
void run(Seen* seen);

// The number of this process's open descriptors.
int open_fds();

// Waits until done() holds; false when kDeadline passed first.
bool wait_for(const std::function<bool()>& done);

// Checks the library's log lines since the run began: one per failed ping
// (a send failing with one of send_errnos, or a receive's time-out) and one
// per server record read, naming a server that was found; nothing else.
// Prints a summary of the run.
void check_log(const Seen& seen, const std::vector<int>& send_errnos, double seconds);

}  // namespace pinger

#endif
