// SPDX-License-Identifier: Apache-2.0
#include "remote_node_driver.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Runs the tool as a child process and talks to it through two channels: a pipe feeds its standard
// input, and a temporary file collects its output. Commands go down the pipe, then wait_line polls
// the file through lines() until a matching reply turns up, the child ends or the deadline passes.
// running() and quit() both reap the child, and pid_ drops to -1 once either has, so no later call
// signals or waits for a stale process id.
extern char** environ;

namespace {

const char kProgram[] = "quibex-remote-node";  // on the device's PATH
const char kPrefix[] = "quibex-remote-node: ";
const char kTunnel[] = "/dev/qrtr-tun";
// How long the tool may take to answer a command (it waits for the name
// service up to 5 s itself).
constexpr long kReplyWaitMs = 10000;
constexpr long kPollMs = 2;

long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 12 s and 345678901 ns give 12345.
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

}  // namespace

bool tunnel_available()
{
    return access(kTunnel, F_OK) == 0;
}

RemoteNode::RemoteNode(const std::vector<std::string>& options)
{
    char path[] = "/tmp/quibex-remote-node.XXXXXX";
    int out = mkstemp(path);
    int in[2];
    if (out < 0)
        return;
    path_ = path;
    if (pipe2(in, O_CLOEXEC) != 0) {
        close(out);
        return;
    }
    std::vector<char*> argv = {const_cast<char*>(kProgram)};
    for (const std::string& o : options)
        argv.push_back(const_cast<char*>(o.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out, STDERR_FILENO);
    int err = posix_spawnp(&pid_, kProgram, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out);
    commands_ = in[1];
    if (err != 0) {
        // After a failed spawn the value of pid_ is unspecified; -1 makes running() and command()
        // return false.
        pid_ = -1;
        return;
    }
    // A command written once it has ended fails instead of ending the caller.
    signal(SIGPIPE, SIG_IGN);
    // A second open has its own file offset, so reading starts at 0 and doesn't move the position
    // the child writes at.
    output_ = open(path, O_RDONLY | O_CLOEXEC);
    wait_line(0, "serving ");
}

RemoteNode::~RemoteNode()
{
    // Must come before the pipe is closed, as quit() writes to it.
    quit();
    if (commands_ >= 0)
        close(commands_);
    if (output_ >= 0)
        close(output_);
    if (!path_.empty())
        unlink(path_.c_str());
}

const std::vector<std::string>& RemoteNode::lines()
{
    char buf[4096];
    ssize_t n;
    // At the current end of the file read returns 0, and the next call goes on from there. A line
    // caught half written waits in partial_ until its newline arrives.
    while (output_ >= 0 && (n = read(output_, buf, sizeof(buf))) > 0) {
        partial_.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
            lines_.push_back(partial_.substr(0, nl));
            partial_.erase(0, nl + 1);
        }
    }
    return lines_;
}

int RemoteNode::count(const std::string& text)
{
    int n = 0;
    for (const std::string& l : lines())
        n += l.find(text) != std::string::npos;
    return n;
}

int RemoteNode::wait_line(size_t from, const std::string& text)
{
    std::string want = kPrefix + text;
    long deadline = now_ms() + kReplyWaitMs;
    do {
        const std::vector<std::string>& all = lines();
        for (size_t i = from; i < all.size(); i++) {
            if (all[i].compare(0, want.size(), want) != 0)
                continue;
            unsigned node, port;
            if (sscanf(all[i].c_str(), "quibex-remote-node: serving service 7000 instance 1 at node %u port %u",
                       &node, &port) == 2) {
                // Each ready line waited for replaces the address, so it follows a server that
                // comes back at another port.
                addr_ = {AF_QIPCRTR, node, port};
                ready_ = true;
            }
            return static_cast<int>(i);
        }
        usleep(kPollMs * 1000);
    } while (running() && now_ms() < deadline);
    lines();
    return -1;
}

bool RemoteNode::running()
{
    int status;
    // With WNOHANG, waitpid returns 0 while the child still runs.
    if (pid_ < 0 || waitpid(pid_, &status, WNOHANG) != pid_)
        return pid_ >= 0;
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
}

bool RemoteNode::command(const std::string& line, const std::string& reply)
{
    // Taken before the write, so an older line with the same text can't pass for the reply.
    size_t from = lines().size();
    std::string text = line + "\n";
    if (pid_ < 0 || write(commands_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return false;
    return wait_line(from, reply) >= 0;
}

int RemoteNode::quit()
{
    if (running()) {
        static const char kQuit[] = "quit\n";
        // If the command can't be written, SIGTERM ends the child; otherwise the wait below could
        // block forever.
        if (write(commands_, kQuit, sizeof(kQuit) - 1) < 0)
            kill(pid_, SIGTERM);
        int status;
        if (waitpid(pid_, &status, 0) == pid_)
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = -1;
    }
    lines();
    // A repeated call skips the block above and returns the saved status; death by a signal gives
    // -1.
    return status_;
}
