// quibex-client: finds the server of service 7000 instance 1 and exchanges
// datagrams with it through libquibex-ipc, for bring-up and diagnosis.
#include "protocol.h"
#include "quibex-ipc.h"

#include <android/log.h>
#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <math.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace {

enum ExitCode {
    kExitOk = 0,
    kExitNoServer = 1,
    kExitUsage = 2,
    kExitNoRouter = 3,
    kExitTimeout = 4,
    kExitFailed = 5,
};

using protocol::kInstance;
using protocol::kMaxDatagram;
using protocol::kRecvWaitMs;
using protocol::kService;

constexpr int kDefaultSize = 56;
constexpr double kMaxInterval = 3600;

const char kExitHelp[] =
    "\n"
    "Exit status:\n"
    "  0  success\n"
    "  1  no server listed for service 7000 instance 1\n"
    "  2  bad arguments\n"
    "  3  no IPC router on this kernel (no AF_QIPCRTR sockets)\n"
    "  4  time-out: no answer within 1000 ms\n"
    "  5  other failure (socket, send or receive error, an answer with other bytes)\n";

const char kMainHelp[] =
    "usage: quibex-client [-v|--verbose] COMMAND [OPTIONS] [ARGS]\n"
    "\n"
    "Talks to the server of service 7000 instance 1 over the kernel's IPC router,\n"
    "through libquibex-ipc.\n"
    "\n"
    "Commands:\n"
    "  lookup          print the server that the name service lists\n"
    "  ping            send requests and time their answers\n"
    "  send PAYLOAD    send one datagram and print the answer\n"
    "\n"
    "Options (also after the command):\n"
    "  -v, --verbose   show the library's log lines on standard error\n"
    "  -h, --help      show this help; COMMAND --help shows the command's\n";

const char kLookupHelp[] =
    "usage: quibex-client lookup [-v|--verbose]\n"
    "\n"
    "Asks the name service for service 7000 instance 1 and prints the server it\n"
    "lists last (the one the library uses): service, instance, node and port.\n";

const char kPingHelp[] =
    "usage: quibex-client ping [-v] [-c COUNT] [-s SIZE] [-i INTERVAL] [PAYLOAD]\n"
    "\n"
    "Looks the server up, sends it requests one at a time, waits for each answer\n"
    "and prints one line per round trip, then a summary (also on Ctrl-C). An\n"
    "answer counts as matching when its bytes are those of the request.\n"
    "\n"
    "  -c COUNT      stop after COUNT requests (default: until interrupted)\n"
    "  -s SIZE       bytes per request, 0 to 65535 (default: PAYLOAD's length,\n"
    "                or 56)\n"
    "  -i INTERVAL   seconds from one request to the next (default 1)\n"
    "  PAYLOAD       text that fills the request, repeated up to SIZE (default:\n"
    "                bytes counting up from the sequence number)\n"
    "\n"
    "The exit status is 0 when every request got a matching answer, 4 when one\n"
    "got none (and none had other bytes), 5 otherwise.\n";

const char kSendHelp[] =
    "usage: quibex-client send [-v|--verbose] PAYLOAD\n"
    "\n"
    "Looks the server up, sends PAYLOAD as one datagram and prints the answer: as\n"
    "text when every byte is printable, otherwise as \"hex:\" and its bytes.\n";

const option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"verbose", no_argument, nullptr, 'v'},
    {nullptr, 0, nullptr, 0},
};

bool verbose = false;
volatile sig_atomic_t interrupted = 0;

unsigned char request[kMaxDatagram];
unsigned char answer[kMaxDatagram + 1];  // one more, to tell a longer answer

}  // namespace

// The library's log lines land here rather than in liblog: shown with
// --verbose, dropped otherwise. errno is kept for the caller.
extern "C" int __android_log_print(int prio, const char* /*tag*/, const char* fmt, ...)
{
    if (!verbose)
        return 0;
    int saved_errno = errno;
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    size_t len = strlen(line);
    const char* end = len > 0 && line[len - 1] == '\n' ? "" : "\n";
    char level = prio >= ANDROID_LOG_VERBOSE && prio <= ANDROID_LOG_FATAL ? "VDIWEF"[prio - 2] : '?';
    fprintf(stderr, "log %c: %s%s", level, line, end);
    errno = saved_errno;
    return 1;
}

namespace {

double now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

void on_interrupt(int)
{
    interrupted = 1;
}

int usage_error(const char* command)
{
    fprintf(stderr, "Try 'quibex-client %s%s--help'.\n", command, *command ? " " : "");
    return kExitUsage;
}

// Reads a whole decimal number in [lo, hi].
bool parse_int(const char* text, long lo, long hi, int* out)
{
    char* end;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || value < lo || value > hi)
        return false;
    *out = static_cast<int>(value);
    return true;
}

bool parse_seconds(const char* text, double* out)
{
    char* end;
    double value = strtod(text, &end);
    if (end == text || *end != '\0' || !(value >= 0 && value <= kMaxInterval))
        return false;
    *out = value;
    return true;
}

// Parses the options of a command; optstring holds the command's own, which
// on_option handles. Leaves optind at the first argument. Returns -1 to go on,
// or the exit code to end with.
int parse_options(int argc, char** argv, const char* optstring, const char* help,
                  bool (*on_option)(int c, const char* arg))
{
    optind = 0;  // start afresh on this command's arguments
    int c;
    while ((c = getopt_long(argc, argv, optstring, kLongOptions, nullptr)) != -1) {
        if (c == 'h') {
            fputs(help, stdout);
            fputs(kExitHelp, stdout);
            return kExitOk;
        }
        if (c == 'v') {
            verbose = true;
            continue;
        }
        if (c == '?')
            return usage_error(argv[0]);
        if (!on_option(c, optarg)) {
            fprintf(stderr, "quibex-client: bad value '%s' for -%c\n", optarg, c);
            return usage_error(argv[0]);
        }
    }
    return -1;
}

bool no_option(int, const char*)
{
    return false;
}

// Opens the socket, telling a kernel without the IPC router apart.
int open_socket(int* fd)
{
    if (quibex_socket_open(fd) == 0)
        return kExitOk;
    // errno is the socket call's: the log hook above keeps it.
    if (errno == EAFNOSUPPORT) {
        fprintf(stderr, "quibex-client: no IPC router on this kernel (%s)\n", strerror(errno));
        return kExitNoRouter;
    }
    fprintf(stderr, "quibex-client: cannot open a socket: %s\n", strerror(errno));
    return kExitFailed;
}

// Opens the socket and looks the server up into *server.
int find_server(int* fd, sockaddr_qrtr* server)
{
    int status = open_socket(fd);
    if (status != kExitOk)
        return status;
    quibex_socket_init_addr(server);
    if (quibex_socket_lookup(*fd, server) == 0)
        return kExitOk;
    fprintf(stderr, "quibex-client: no server listed for service %u instance %u\n", kService, kInstance);
    quibex_socket_close(fd);
    return kExitNoServer;
}

// Sends the first len bytes of request to the server.
int send_request(int* fd, sockaddr_qrtr* server, int len)
{
    int sent;
    if (quibex_socket_sendto(fd, request, len, server, &sent) >= 0)
        return kExitOk;
    if (!interrupted)
        fprintf(stderr, "quibex-client: send failed: %s\n", strerror(errno));
    return kExitFailed;
}

// Takes one answer into answer, its length into *got.
int receive_answer(int* fd, sockaddr_qrtr* server, int* got)
{
    // The result is the wait's; the byte count (or -1) goes to *got.
    int ready = quibex_socket_recvfrom(fd, answer, sizeof(answer), server, got);
    if (ready == 0)
        return kExitTimeout;
    if (ready > 0 && *got >= 0)
        return kExitOk;
    if (!interrupted)
        fprintf(stderr, "quibex-client: receive failed: %s\n", strerror(errno));
    return kExitFailed;
}

int run_lookup(int argc, char** argv)
{
    int status = parse_options(argc, argv, "+hv", kLookupHelp, no_option);
    if (status >= 0)
        return status;
    if (optind != argc) {
        fprintf(stderr, "quibex-client: lookup takes no arguments\n");
        return usage_error("lookup");
    }
    int fd;
    sockaddr_qrtr server;
    status = find_server(&fd, &server);
    if (status != kExitOk)
        return status;
    printf("service %u instance %u at node %u port %u\n", kService, kInstance, server.sq_node,
           server.sq_port);
    quibex_socket_close(&fd);
    return kExitOk;
}

// Prints an answer as text, or as hex when a byte is not printable.
void print_answer(int len)
{
    bool text = true;
    for (int i = 0; i < len; i++)
        text = text && ((answer[i] >= 0x20 && answer[i] < 0x7f) || answer[i] == '\t');
    if (text) {
        fwrite(answer, 1, len, stdout);
    } else {
        fputs("hex:", stdout);
        for (int i = 0; i < len; i++)
            printf(" %02x", answer[i]);
    }
    putchar('\n');
}

int run_send(int argc, char** argv)
{
    int status = parse_options(argc, argv, "+hv", kSendHelp, no_option);
    if (status >= 0)
        return status;
    if (argc - optind != 1) {
        fprintf(stderr, "quibex-client: send takes one PAYLOAD\n");
        return usage_error("send");
    }
    size_t len = strlen(argv[optind]);
    if (len > kMaxDatagram) {
        fprintf(stderr, "quibex-client: PAYLOAD is longer than %d bytes\n", kMaxDatagram);
        return usage_error("send");
    }
    memcpy(request, argv[optind], len);

    int fd;
    sockaddr_qrtr server;
    status = find_server(&fd, &server);
    if (status != kExitOk)
        return status;
    double start = now_ms();
    int got;
    status = send_request(&fd, &server, static_cast<int>(len));
    if (status == kExitOk)
        status = receive_answer(&fd, &server, &got);
    if (status == kExitOk) {
        if (verbose)
            fprintf(stderr, "%d bytes from node %u port %u in %.3f ms\n", got, server.sq_node,
                    server.sq_port, now_ms() - start);
        print_answer(got);
    } else if (status == kExitTimeout) {
        fprintf(stderr, "quibex-client: no answer within %d ms\n", kRecvWaitMs);
    }
    quibex_socket_close(&fd);
    return status;
}

struct PingOptions {
    int count = 0;  // 0: until interrupted
    int size = -1;  // -1: not given
    double interval = 1;
};

PingOptions ping_options;

bool ping_option(int c, const char* arg)
{
    switch (c) {
    case 'c':
        return parse_int(arg, 1, INT_MAX, &ping_options.count);
    case 's':
        return parse_int(arg, 0, kMaxDatagram, &ping_options.size);
    case 'i':
        return parse_seconds(arg, &ping_options.interval);
    }
    return false;
}

struct PingStats {
    int sent = 0;
    int received = 0;
    int mismatched = 0;
    double min = 0, max = 0, sum = 0, sum_squares = 0;
};

void add_round_trip(PingStats* stats, double ms)
{
    if (stats->received == 0 || ms < stats->min)
        stats->min = ms;
    if (stats->received == 0 || ms > stats->max)
        stats->max = ms;
    stats->sum += ms;
    stats->sum_squares += ms * ms;
    stats->received++;
}

void print_summary(const PingStats& stats)
{
    int lost = stats.sent - stats.received;
    printf("--- service %u instance %u ping statistics ---\n", kService, kInstance);
    printf("%d sent, %d received, %d lost (%d%%), %d mismatched\n", stats.sent, stats.received,
           lost, stats.sent ? lost * 100 / stats.sent : 0, stats.mismatched);
    if (stats.received > 0) {
        double avg = stats.sum / stats.received;
        double var = stats.sum_squares / stats.received - avg * avg;
        printf("rtt min/avg/max/mdev = %.3f/%.3f/%.3f/%.3f ms\n", stats.min, avg, stats.max,
               var > 0 ? sqrt(var) : 0.0);
    }
}

// Fills the request: the pattern repeated, or bytes counting up from seq.
void fill_request(const char* pattern, size_t pattern_len, int size, int seq)
{
    for (int i = 0; i < size; i++)
        request[i] = pattern_len ? pattern[i % pattern_len] : static_cast<unsigned char>(seq + i);
}

// Sleeps until start_ms + interval; a signal cuts it short.
void wait_interval(double start_ms, double interval)
{
    double until = start_ms + interval * 1e3;
    timespec ts;
    ts.tv_sec = static_cast<time_t>(until / 1e3);
    ts.tv_nsec = static_cast<long>((until - ts.tv_sec * 1e3) * 1e6);
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}

// Sends the requests one at a time and times their answers, until the count
// is reached or Ctrl-C. Returns false on a failure other than Ctrl-C.
bool ping_server(int* fd, sockaddr_qrtr* server, const char* pattern, int size, PingStats* stats)
{
    size_t pattern_len = strlen(pattern);
    int count = ping_options.count;
    for (int seq = 1; !interrupted && (count == 0 || seq <= count); seq++) {
        fill_request(pattern, pattern_len, size, seq);
        double start = now_ms();
        if (send_request(fd, server, size) != kExitOk)
            return interrupted;
        stats->sent++;
        int got;
        int status = receive_answer(fd, server, &got);
        double ms = now_ms() - start;
        if (status == kExitFailed)
            return interrupted;
        if (status == kExitTimeout) {
            printf("seq=%d: no answer within %d ms\n", seq, kRecvWaitMs);
        } else {
            bool same = got == size && memcmp(answer, request, size) == 0;
            stats->mismatched += !same;
            add_round_trip(stats, ms);
            printf("%d bytes from node %u port %u: seq=%d time=%.3f ms%s\n", got, server->sq_node,
                   server->sq_port, seq, ms, same ? "" : " (other bytes)");
        }
        fflush(stdout);
        if (count == 0 || seq < count)
            wait_interval(start, ping_options.interval);
    }
    return true;
}

int ping_status(const PingStats& stats, bool failed)
{
    if (failed || stats.mismatched > 0)
        return kExitFailed;
    return stats.received < stats.sent ? kExitTimeout : kExitOk;
}

int run_ping(int argc, char** argv)
{
    int status = parse_options(argc, argv, "+hvc:s:i:", kPingHelp, ping_option);
    if (status >= 0)
        return status;
    if (argc - optind > 1) {
        fprintf(stderr, "quibex-client: ping takes at most one PAYLOAD\n");
        return usage_error("ping");
    }
    const char* pattern = optind < argc ? argv[optind] : "";
    size_t pattern_len = strlen(pattern);
    int size = ping_options.size;
    if (size < 0)
        size = pattern_len ? static_cast<int>(pattern_len) : kDefaultSize;
    if (size > kMaxDatagram) {
        fprintf(stderr, "quibex-client: PAYLOAD is longer than %d bytes\n", kMaxDatagram);
        return usage_error("ping");
    }

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_interrupt;  // no SA_RESTART: the wait ends at once
    sigaction(SIGINT, &sa, nullptr);

    int fd;
    sockaddr_qrtr server;
    status = find_server(&fd, &server);
    if (status != kExitOk)
        return status;
    printf("PING service %u instance %u at node %u port %u: %d bytes\n", kService, kInstance,
           server.sq_node, server.sq_port, size);

    PingStats stats;
    bool failed = !ping_server(&fd, &server, pattern, size, &stats);
    if (interrupted)
        putchar('\n');
    print_summary(stats);
    quibex_socket_close(&fd);
    return ping_status(stats, failed);
}

struct Command {
    const char* name;
    int (*run)(int argc, char** argv);
};

const Command kCommands[] = {
    {"lookup", run_lookup},
    {"ping", run_ping},
    {"send", run_send},
};

}  // namespace

int main(int argc, char** argv)
{
    int c;
    while ((c = getopt_long(argc, argv, "+hv", kLongOptions, nullptr)) != -1) {
        if (c == 'h') {
            fputs(kMainHelp, stdout);
            fputs(kExitHelp, stdout);
            return kExitOk;
        }
        if (c != 'v')
            return usage_error("");
        verbose = true;
    }
    if (optind == argc) {
        fprintf(stderr, "quibex-client: no command given\n");
        return usage_error("");
    }
    for (const Command& command : kCommands) {
        if (strcmp(argv[optind], command.name) == 0)
            return command.run(argc - optind, argv + optind);
    }
    fprintf(stderr, "quibex-client: unknown command '%s'\n", argv[optind]);
    return usage_error("");
}
