// SPDX-License-Identifier: Apache-2.0
// The device's agent: runs the program of `quibex-device run` with its
// streams on virtio-serial ports of their own, apart from the console.
//
// The init starts it before the device is ready (so that a saved state has
// it, waiting): it opens its ports (quibex.control, quibex.stdin,
// quibex.stdout, quibex.stderr), says "ready" on its standard output (the
// init's FIFO), and waits for the job on the control port:
//
//   "job IN OUT ERR ROWS COLS ARGC ENVC SIZE\n" then SIZE bytes: ARGC
//   arguments, then ENVC environment entries, each ending with a NUL.
//
// IN is n (no input: /dev/null), p (a pipe, fed from the stdin port) or t
// (a terminal); OUT is p or t; ERR is p, t or s (the same stream as the
// standard output, as the host's standard output and error are one file).
// The streams that are terminals share one pseudo-terminal of ROWS x COLS,
// which adds no carriage return. Once the init says "go" on the FIFO (the
// job's files are unpacked), the program runs in /root in a session of its
// own, with the exact argument vector and environment. The host's "int\n"
// on the control port is a SIGINT to its foreground process group, and
// "size ROWS COLS\n" the terminal's new size (the kernel sends that group
// SIGWINCH). Its
// output goes to the ports as it comes; once it has ended, the agent sends
// "status STATUS OUT ERR\n" on the control port (OUT and ERR: the bytes it
// sent on each port, as the guest's close of a port tells the host
// nothing), and exits with STATUS (128 + N for a signal N).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

extern char **environ;  // NOLINT: the C library's

namespace {

const char kFifo[] = "/tmp/quibex-device-agent";
const int kPortWaitMs = 30000;
// How long the output is read after the program's end while it still comes
// (a background process of the program's that holds the stream).
const int kDrainMs = 200;
const size_t kChunk = 65536;

[[noreturn]] void die(const char *what) {
    std::fprintf(stderr, "quibex-device-agent: %s: %s\n", what, std::strerror(errno));
    std::exit(125);
}

[[noreturn]] void die_text(const char *what) {
    std::fprintf(stderr, "quibex-device-agent: %s\n", what);
    std::exit(125);
}

// The device node of the virtio port NAME (/dev/vportNpM), once it is there.
std::string find_port(const char *name) {
    for (int waited = 0; waited < kPortWaitMs; waited += 10) {
        DIR *dir = opendir("/sys/class/virtio-ports");
        if (dir != nullptr) {
            while (dirent *entry = readdir(dir)) {
                if (entry->d_name[0] == '.')
                    continue;
                std::string base = std::string("/sys/class/virtio-ports/") + entry->d_name;
                FILE *file = std::fopen((base + "/name").c_str(), "r");
                if (file == nullptr)
                    continue;
                char line[64] = {};
                bool same = std::fgets(line, sizeof line, file) != nullptr &&
                            std::strncmp(line, name, std::strlen(name)) == 0 &&
                            (line[std::strlen(name)] == '\n' || line[std::strlen(name)] == '\0');
                std::fclose(file);
                std::string dev = std::string("/dev/") + entry->d_name;
                if (same && access(dev.c_str(), F_OK) == 0) {
                    closedir(dir);
                    return dev;
                }
            }
            closedir(dir);
        }
        usleep(10000);
    }
    std::fprintf(stderr, "quibex-device-agent: no virtio port %s\n", name);
    std::exit(125);
}

int open_port(const char *name, int flags) {
    std::string path = find_port(name);
    int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        die(path.c_str());
    return fd;
}

bool write_all(int fd, const char *data, size_t size) {
    while (size > 0) {
        ssize_t done = write(fd, data, size);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += done;
        size -= static_cast<size_t>(done);
    }
    return true;
}

// Reads exactly SIZE bytes; false at an early end.
bool read_exact(int fd, char *data, size_t size) {
    while (size > 0) {
        ssize_t got = read(fd, data, size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        data += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

struct Job {
    char in = 'n', out = 'p', err = 'p';
    unsigned short rows = 24, cols = 80;
    std::vector<char *> argv, envp;
    std::vector<char> blob;
};

Job read_job(int control) {
    std::string header;
    char c;
    while (true) {
        ssize_t got = read(control, &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            die_text("the control port ended before the job");
        if (c == '\n')
            break;
        header += c;
        if (header.size() > 200)
            die_text("a bad job header");
    }
    Job job;
    unsigned rows = 0, cols = 0;
    unsigned long argc = 0, envc = 0, size = 0;
    if (std::sscanf(header.c_str(), "job %c %c %c %u %u %lu %lu %lu", &job.in, &job.out, &job.err, &rows, &cols,
                    &argc, &envc, &size) != 8 || argc == 0 || size > (64ul << 20))
        die_text("a bad job header");
    job.rows = static_cast<unsigned short>(rows);
    job.cols = static_cast<unsigned short>(cols);
    job.blob.resize(size + 1);
    if (!read_exact(control, job.blob.data(), size))
        die_text("the control port ended within the job");
    job.blob[size] = '\0';
    char *at = job.blob.data();
    char *end = at + size;
    for (unsigned long n = 0; n < argc + envc; ++n) {
        if (at >= end)
            die_text("a job with fewer strings than its header says");
        (n < argc ? job.argv : job.envp).push_back(at);
        at += std::strlen(at) + 1;
    }
    job.argv.push_back(nullptr);
    job.envp.push_back(nullptr);
    return job;
}

// The init's word that the job's files are in place.
void wait_for_go() {
    int fifo;
    while ((fifo = open(kFifo, O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (fifo < 0)
        die(kFifo);
    char buffer[16];
    while (read(fifo, buffer, sizeof buffer) > 0) {
    }
    close(fifo);
}

// The job's own libraries first (the folders that its tar made, 64-bit
// first: the loader passes over a library of another class), then
// LD_LIBRARY_PATH as the job gives it.
void own_libraries_first(Job &job) {
    std::string folders;
    for (const char *folder : {"/usr/local/lib64", "/usr/local/lib"}) {
        struct stat info;
        if (stat(folder, &info) == 0 && S_ISDIR(info.st_mode))
            folders += (folders.empty() ? "" : ":") + std::string(folder);
    }
    if (folders.empty())
        return;
    static std::string entry;
    entry = "LD_LIBRARY_PATH=" + folders;
    for (char *&item : job.envp) {
        if (item != nullptr && std::strncmp(item, "LD_LIBRARY_PATH=", 16) == 0) {
            if (item[16] != '\0')
                entry += std::string(":") + (item + 16);
            item = entry.data();
            return;
        }
    }
    job.envp.insert(job.envp.end() - 1, entry.data());
}

struct Relay {
    int from;   // the program's side (a pipe, the terminal's master), -1 once ended
    int to;     // the port
    long long *count;
};

} // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    int control = open_port("quibex.control", O_RDWR);
    int out_port = open_port("quibex.stdout", O_WRONLY);
    int err_port = open_port("quibex.stderr", O_WRONLY);
    int in_port = open_port("quibex.stdin", O_RDONLY);
    // Ready: the init may let the device be saved now.
    if (!write_all(1, "ready\n", 6))
        die("standard output");
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0)
        die("/dev/null");
    dup2(null, 1);

    Job job = read_job(control);
    wait_for_go();
    own_libraries_first(job);

    bool terminal = job.in == 't' || job.out == 't' || job.err == 't';
    int master = -1, slave = -1;
    if (terminal) {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            die("/dev/ptmx");
        slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0)
            die("the terminal");
        termios mode;
        tcgetattr(slave, &mode);
        mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // bytes as the program writes them
        // No terminal of the host's reads what the terminal echoes: no echo.
        if (job.out != 't' && job.err != 't')
            mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
        tcsetattr(slave, TCSANOW, &mode);
        winsize size = {job.rows, job.cols, 0, 0};
        ioctl(master, TIOCSWINSZ, &size);
    }
    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, in_pipe[2] = {-1, -1};
    if (job.out == 'p' && pipe2(out_pipe, O_CLOEXEC) != 0)
        die("pipe");
    if (job.err == 'p' && pipe2(err_pipe, O_CLOEXEC) != 0)
        die("pipe");
    if (job.in == 'p' && pipe2(in_pipe, O_CLOEXEC) != 0)
        die("pipe");
    int program_out = job.out == 't' ? slave : out_pipe[1];
    int program_err = job.err == 't' ? slave : job.err == 's' ? program_out : err_pipe[1];
    int program_in = job.in == 't' ? slave : job.in == 'p' ? in_pipe[0] : null;

    sigset_t child_set;
    sigemptyset(&child_set);
    sigaddset(&child_set, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child_set, nullptr);
    int child_fd = signalfd(-1, &child_set, SFD_CLOEXEC);
    if (child_fd < 0)
        die("signalfd");

    pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        setsid();
        if (terminal)
            ioctl(slave, TIOCSCTTY, 0);
        dup2(program_in, 0);
        dup2(program_out, 1);
        dup2(program_err, 2);
        sigprocmask(SIG_UNBLOCK, &child_set, nullptr);
        // The init's background job ignores SIGINT and SIGQUIT: the program
        // gets every signal's default, as a local program would.
        for (int sig = 1; sig < NSIG; ++sig)
            signal(sig, SIG_DFL);
        rlimit core = {RLIM_INFINITY, RLIM_INFINITY};
        setrlimit(RLIMIT_CORE, &core);
        if (chdir("/root") != 0)
            _exit(125);
        environ = job.envp.data();
        execvp(job.argv[0], job.argv.data());
        int error = errno;
        if (error == ENOENT && std::strchr(job.argv[0], '/') == nullptr)
            std::fprintf(stderr, "quibex-device: no command %s on the device, nor a file of that name here\n",
                         job.argv[0]);
        else
            std::fprintf(stderr, "quibex-device: cannot run %s: %s\n", job.argv[0], std::strerror(error));
        _exit(error == ENOENT ? 127 : 126);
    }
    // The program's ends of the pipes are its own; the terminal's slave is
    // kept until the program has ended, so that what it wrote stays to read.
    for (int fd : {out_pipe[1], err_pipe[1], in_pipe[0]})
        if (fd >= 0)
            close(fd);
    long long counts[2] = {0, 0};
    std::vector<Relay> relays;
    if (terminal && (job.out == 't' || job.err == 't'))
        relays.push_back({master, job.out == 't' ? out_port : err_port, &counts[job.out == 't' ? 0 : 1]});
    if (out_pipe[0] >= 0)
        relays.push_back({out_pipe[0], out_port, &counts[0]});
    if (err_pipe[0] >= 0)
        relays.push_back({err_pipe[0], err_port, &counts[1]});
    int feed = job.in == 't' ? master : job.in == 'p' ? in_pipe[1] : -1;
    if (feed >= 0)
        fcntl(feed, F_SETFL, fcntl(feed, F_GETFL) | O_NONBLOCK);
    bool input_open = feed >= 0;
    std::string pending;  // input read from the port that the program has not taken yet
    std::string commands;
    std::vector<char> buffer(kChunk);
    int status = -1;

    while (true) {
        std::vector<pollfd> fds;
        fds.push_back({control, POLLIN, 0});
        fds.push_back({child_fd, POLLIN, 0});
        bool want_input = input_open && pending.empty() && status < 0;
        fds.push_back({want_input ? in_port : -1, POLLIN, 0});
        fds.push_back({!pending.empty() && status < 0 ? feed : -1, POLLOUT, 0});
        bool open_relays = false;
        for (const Relay &relay : relays) {
            fds.push_back({relay.from, POLLIN, 0});
            open_relays = open_relays || relay.from >= 0;
        }
        if (status >= 0 && !open_relays)
            break;
        int ready = poll(fds.data(), fds.size(), status >= 0 ? kDrainMs : -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            die("poll");
        }
        if (ready == 0)
            break;  // the program has ended, and its output has stopped coming
        if (fds[0].revents & POLLIN) {
            ssize_t got = read(control, buffer.data(), buffer.size());
            if (got > 0) {
                commands.append(buffer.data(), static_cast<size_t>(got));
                size_t line;
                while ((line = commands.find('\n')) != std::string::npos) {
                    unsigned short rows = 0, cols = 0;
                    if (terminal && std::sscanf(commands.c_str(), "size %hu %hu\n", &rows, &cols) == 2) {
                        // The kernel tells the foreground process group (SIGWINCH).
                        winsize size = {rows, cols, 0, 0};
                        ioctl(master, TIOCSWINSZ, &size);
                    } else if (commands.compare(0, line, "int") == 0 && status < 0) {
                        pid_t group = pid;
                        if (terminal) {
                            pid_t foreground = tcgetpgrp(master);
                            if (foreground > 0)
                                group = foreground;
                        }
                        kill(-group, SIGINT);
                    }
                    commands.erase(0, line + 1);
                }
            }
        }
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info;
            while (read(child_fd, &info, sizeof info) < 0 && errno == EINTR) {
            }
            int wstatus;
            if (status < 0 && waitpid(pid, &wstatus, WNOHANG) == pid) {
                status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
                if (feed >= 0 && feed != master)
                    close(feed);
                feed = -1;
                input_open = false;
                pending.clear();
            }
        }
        if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t got = read(in_port, buffer.data(), buffer.size());
            if (got > 0) {
                pending.assign(buffer.data(), static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                // The host's end of input.
                input_open = false;
                if (feed == master) {
                    char eof = '\x04';
                    termios mode;
                    if (tcgetattr(slave, &mode) == 0)
                        eof = static_cast<char>(mode.c_cc[VEOF]);
                    pending.assign(1, eof);
                } else {
                    close(feed);
                    feed = -1;
                }
            }
        }
        if (fds[3].revents & (POLLOUT | POLLERR | POLLHUP)) {
            ssize_t done = write(feed, pending.data(), pending.size());
            if (done > 0) {
                pending.erase(0, static_cast<size_t>(done));
            } else if (done < 0 && errno != EAGAIN && errno != EINTR) {
                pending.clear();  // the program no longer reads it
                input_open = false;
                if (feed != master) {
                    close(feed);
                    feed = -1;
                }
            }
            if (pending.empty() && !input_open && feed >= 0 && feed != master) {
                close(feed);
                feed = -1;
            }
        }
        for (size_t n = 0; n < relays.size(); ++n) {
            Relay &relay = relays[n];
            short events = fds[4 + n].revents;
            if (relay.from < 0 || !(events & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t got = read(relay.from, buffer.data(), buffer.size());
            if (got > 0) {
                if (!write_all(relay.to, buffer.data(), static_cast<size_t>(got)))
                    die("a port");
                *relay.count += got;
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                if (relay.from != master)
                    close(relay.from);
                relay.from = -1;  // its end (EIO: the terminal's last holder closed it)
            }
        }
        // Once the program has ended, the terminal is the only one left to
        // hold its slave: let the master read its end.
        if (status >= 0 && slave >= 0) {
            close(slave);
            slave = -1;
        }
    }
    char line[96];
    int size = std::snprintf(line, sizeof line, "status %d %lld %lld\n", status, counts[0], counts[1]);
    if (!write_all(control, line, static_cast<size_t>(size)))
        die("the control port");
    return status;
}
