// SPDX-License-Identifier: Apache-2.0
// The tests' driver of quibex-remote-node (found on PATH), which it runs as a
// child process: the far processor on the router's tunnel endpoint, for the
// tests and the benchmark. Its output goes to a file, read line by line;
// commands go to its standard input.
#ifndef QUIBEX_TESTS_REMOTE_NODE_DRIVER_H
#define QUIBEX_TESTS_REMOTE_NODE_DRIVER_H

#include <sys/socket.h>
#include <sys/types.h>
#include <linux/qrtr.h>

#include <string>
#include <vector>

// True when this kernel has the router's tunnel endpoint (/dev/qrtr-tun).
bool tunnel_available();

class RemoteNode {
public:
    // Starts the tool with these options and waits for its ready line.
    explicit RemoteNode(const std::vector<std::string>& options);
    // Ends it with quit when it still runs.
    ~RemoteNode();
    RemoteNode(const RemoteNode&) = delete;
    RemoteNode& operator=(const RemoteNode&) = delete;

    // It printed its ready line.
    bool ok() const { return ready_; }
    // The server of the last ready line.
    sockaddr_qrtr addr() const { return addr_; }

    // Sends a command line and waits for a new line that starts with the
    // tool's prefix and then reply. False when none came in time.
    bool command(const std::string& line, const std::string& reply);
    // Every line of its output so far (standard output and error).
    const std::vector<std::string>& lines();
    // The number of lines so far that hold text.
    int count(const std::string& text);
    // Sends quit and waits for it to end; its exit status, or -1.
    int quit();

private:
    // Waits for a line at index from or later that starts with the prefix and
    // then text; records a ready line's address. Returns its index, or -1.
    int wait_line(size_t from, const std::string& text);

    // Reaps the tool once it has ended; true while it runs.
    bool running();

    pid_t pid_ = -1;
    int status_ = -1;  // its exit status once reaped
    int commands_ = -1;  // its standard input
    int output_ = -1;    // its output file, read as it grows
    std::string path_;
    std::string partial_;
    std::vector<std::string> lines_;
    bool ready_ = false;
    sockaddr_qrtr addr_ = {};
};

#endif
