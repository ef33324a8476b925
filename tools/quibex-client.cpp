// SPDX-License-Identifier: Apache-2.0
// quibex-client: finds the server of service 7000 instance 1 and exchanges
// datagrams with it through libquibex-ipc, for bring-up and diagnosis. This
// file has main, the commands, their options and help texts; the exchanges
// with the server are in quibex-client-exchange.cpp, ping's requests,
// answers and statistics in quibex-client-ping.cpp.
#include "quibex-client.h"

#include <android/log.h>
#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

using namespace client;  // what the client's files share (quibex-client.h)

using protocol::kInstance;
using protocol::kMaxDatagram;
using protocol::kRecvWaitMs;
using protocol::kService;

// Used by ping only when there is neither a SIZE nor a PAYLOAD with bytes in it.
constexpr int kDefaultSize = 56;
// One limit for the check in parse_seconds, the message in ping_option and the help text. It is a
// double, so print it with %g.
constexpr double kMaxInterval = 3600;

// The long forms return the letters of the short ones, so parse_options has one branch for both.
// getopt_long needs the row of zeros to find the end.
const option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"verbose", no_argument, nullptr, 'v'},
    {nullptr, 0, nullptr, 0},
};

// Set by parse_options, for a -v before the command or after it, and never cleared. main reads it
// once both passes are done, run_send when an answer has come.
bool verbose = false;

// --- Help ---

// The exit codes a command can end with. timeout: the end of the line of
// code 4 for a command that waits for answers (null for one that does not);
// failure: what code 5 means for it.
void print_exit_help(const char* timeout, const char* failure)
{
    (void)printf("\n"
                 "Exit status:\n"
                 "  0  success\n"
                 "  1  no server listed for service %u instance %u\n"
                 "  2  bad arguments\n"
                 "  3  no IPC router on this kernel (no AF_QIPCRTR sockets), or none in this network\n"
                 "     namespace (6.1 and later refuse the family outside the initial one)\n",
                 kService, kInstance);
    if (timeout != nullptr)
        (void)printf("  4  no answer within %d ms%s\n", kRecvWaitMs, timeout);
    (void)printf("  5  %s\n", failure);
}

void print_main_help()
{
    (void)printf("usage: quibex-client [-v|--verbose] COMMAND [OPTIONS] [--] [ARGS]\n"
                 "\n"
                 "Talks to the server of service %u instance %u over the kernel's IPC router,\n"
                 "through libquibex-ipc.\n"
                 "\n"
                 "Commands:\n"
                 "  lookup          print the server that the name service lists\n"
                 "  ping            send requests and time their answers\n"
                 "  send PAYLOAD    send one datagram and print the answer\n"
                 "\n"
                 "Options (also after the command):\n"
                 "  -v, --verbose   show the library's log lines, debug ones too, on standard\n"
                 "                  error as well as in the system log\n"
                 "  -h, --help      show this help; COMMAND --help shows the command's\n"
                 "  --              end the options, for a PAYLOAD that starts with '-'\n",
                 kService, kInstance);
    // The first text goes on the line of code 4 right after "no answer within N ms", which is why
    // it starts with a comma.
    print_exit_help(", or a send that blocked that long (send, ping)",
                    "other failure (socket, send or receive error, an answer with other bytes)");
}

void print_lookup_help()
{
    (void)printf("usage: quibex-client lookup [-v|--verbose]\n"
                 "\n"
                 "Asks the name service for service %u instance %u and prints the server it\n"
                 "lists last (the one the library uses): service, instance, node and port.\n",
                 kService, kInstance);
    // lookup asks the name service only and waits for no answer from the server, so its help
    // leaves out code 4.
    print_exit_help(nullptr, "cannot open a socket");
}

void print_send_help()
{
    (void)printf("usage: quibex-client send [-v|--verbose] [--] PAYLOAD\n"
                 "\n"
                 "Looks the server up, sends PAYLOAD (at most %d bytes) as one datagram and\n"
                 "prints the answer: as text when every byte is printable, otherwise as \"hex:\"\n"
                 "and its bytes. A send that blocks for %d ms (the server's processor takes\n"
                 "no more datagrams) is cut off. A PAYLOAD that starts with '-' goes after\n"
                 "'--':\n"
                 "  quibex-client send -- -hello\n"
                 "\n"
                 "The answer printed is the first datagram that comes, from any sender: send\n"
                 "cannot tell it from a late answer to an earlier client that had the same\n"
                 "port (the kernel gives a new socket the lowest port free). ping can: it\n"
                 "matches its sequence numbers.\n",
                 kMaxDatagram, kRecvWaitMs);
    print_exit_help(", or the send blocked that long", "socket, send or receive error");
}

// The arguments after the text must stay in the order of its conversions: the receive wait stands
// twice, once for the answer and once for the blocked send.
void print_ping_help()
{
    (void)printf("usage: quibex-client ping [-v] [-c COUNT] [-s SIZE] [-i INTERVAL] [--] [PAYLOAD]\n"
                 "\n"
                 "Looks the server up, sends it requests one at a time, waits up to %d ms for\n"
                 "each answer and prints a line per answer, then a summary (also on Ctrl-C\n"
                 "or SIGTERM). A send that blocks for %d ms (the server's processor takes no\n"
                 "more datagrams) is cut off, and its request counts as sent and lost.\n"
                 "\n"
                 "When the server goes away (its processor restarts: a send fails with\n"
                 "ECONNRESET, or no answer comes and the name service no longer lists it),\n"
                 "ping says so, looks the service up again before each request (each lookup\n"
                 "at most %d ms) and goes on with the server it finds; the requests in\n"
                 "between count as sent and lost.\n"
                 "\n"
                 "Each request starts with its sequence number (%d bytes, least significant\n"
                 "first; a shorter request holds its low bytes), and PAYLOAD, repeated, fills\n"
                 "the rest. An answer is a request's when it has the request's bytes. One to an\n"
                 "earlier request (of the last %d) is shown as late, with its delay, and does\n"
                 "not count against the current one; answers that wait are taken before each\n"
                 "request goes out.\n"
                 "\n"
                 "  -c COUNT      stop after COUNT requests, 1 to %d (default: until\n"
                 "                interrupted)\n"
                 "  -s SIZE       bytes per request, 0 to %d (default: %d more than PAYLOAD's\n"
                 "                length, or %d)\n"
                 "  -i INTERVAL   seconds from one request to the next, 0 to %g (default 1)\n"
                 "  PAYLOAD       text that fills each request after its sequence number\n"
                 "                (default: bytes counting up from the sequence number); one\n"
                 "                that starts with '-' goes after '--'\n",
                 kRecvWaitMs, kRecvWaitMs, protocol::kLookupWaitMs, kSeqBytes, kRemembered, INT_MAX, kMaxDatagram, kSeqBytes, kDefaultSize,
                 kMaxInterval);
    // ping_status in quibex-client-ping.cpp decides between the two: a late answer still leaves
    // received below sent, hence code 4, but one answer with other bytes makes it code 5 whatever
    // else happened.
    print_exit_help(" to some request (or a late one, or a\n"
                    "     send that blocked that long), and no other fault",
                    "socket, send or receive error, or an answer with other bytes");
}

// --- Options ---

// Checks and stores the value of option c; false, with the values allowed
// written to range, when arg is not one of them.
using OptionHandler = bool (*)(int c, const char* arg, char* range, size_t range_size);

// A row holds what parse_options, usage_error and main need to know of a command, so a new one
// takes a row in kCommands and its functions. The options before the command are described by a
// row too (kMain).
struct Command {
    const char* name;
    // parse_options puts "+:hv" in front of it in a buffer of 32, which leaves room for 27
    // characters. h and v are taken.
    const char* options;  // getopt's string of the command's own options
    bool payload;         // whether it takes a PAYLOAD
    void (*help)();
    // Must write range before it returns false, since parse_options prints it then.
    OptionHandler on_option;
    // Says itself what is wrong with the arguments before it returns kExitUsage; main adds the
    // line that points to the help.
    int (*run)(int argc, char** argv);  // its arguments from argv[optind]
};

// Called after the message that says what was wrong. With the empty name of kMain the line reads
// 'quibex-client --help', with ping 'quibex-client ping --help'.
int usage_error(const Command& command)
{
    (void)fprintf(stderr, "Try 'quibex-client %s%s--help'.\n", command.name, *command.name ? " " : "");
    return kExitUsage;
}

// Reads a whole decimal number in [lo, hi].
bool parse_int(const char* text, long lo, long hi, int* out)
{
    char* end;
    // strtol tells an overflow by errno alone and does not clear it on success, so an old error
    // would make a good number look bad.
    errno = 0;
    long value = strtol(text, &end, 10);
    // end == text means no digits at all, as in an empty argument; a rest such as the x of "12x"
    // fails too. The range is checked while the value is still a long, so the cast below loses
    // nothing. On failure *out keeps its value.
    if (end == text || *end != '\0' || errno != 0 || value < lo || value > hi)
        return false;
    *out = static_cast<int>(value);
    return true;
}

bool parse_seconds(const char* text, double* out)
{
    char* end;
    double value = strtod(text, &end);
    // strtod also reads "nan" and "inf". Every comparison with NaN is false, so the range has to
    // be tested in this negated form: value < 0 || value > kMaxInterval would let NaN through.
    // "1e3" is fine and means 1000 seconds.
    if (end == text || *end != '\0' || !(value >= 0 && value <= kMaxInterval))
        return false;
    *out = value;
    return true;
}

// Parses the command's options, -h and -v among them; -h is acted on once
// all are known to be good. Leaves optind at the first argument. Returns -1
// to go on, or the exit code to end with.
int parse_options(const Command& command, int argc, char** argv)
{
    // The '+' stops getopt at the first word that is no option: in the first pass that is the
    // command, whose own options are left for the second. The ':' after it makes a missing value
    // come back as ':' and not as '?'.
    char optstring[32];
    (void)snprintf(optstring, sizeof(optstring), "+:hv%s", command.options);
    char prefix[32];  // "quibex-client: " and the command's name
    (void)snprintf(prefix, sizeof(prefix), "quibex-client: %s%s", command.name, *command.name ? ": " : "");
    // Only a hint for the messages on unknown options: 'send -hello' is read as options, and the
    // user may have meant a payload.
    const char* hint = command.payload ? " (a PAYLOAD that starts with '-' goes after '--')" : "";
    // main calls this twice, the second time with argv moved on to the command. With 0 getopt
    // drops what it kept of the first scan and starts at element 1.
    optind = 0;  // start afresh on these arguments
    opterr = 0;  // the messages are ours
    // Only noted in the loop, so 'ping -h -c 0' ends with the complaint about COUNT and shows no
    // help.
    bool help = false;
    int c;
    // An unknown short option comes back as '?' with its letter in optopt. For an unknown long one
    // optopt is 0, and the word is the one getopt has just passed, argv[optind - 1].
    while ((c = getopt_long(argc, argv, optstring, kLongOptions, nullptr)) != -1) {
        // Filled by on_option, and read only when that returns false.
        char range[96];
        if (c == 'h') {
            help = true;
        } else if (c == 'v') {
            verbose = true;
        } else if (c == '?' && optopt != 0) {
            (void)fprintf(stderr, "%sunknown option '-%c'%s\n", prefix, optopt, hint);
            return usage_error(command);
        } else if (c == '?') {
            (void)fprintf(stderr, "%sunknown option '%s'%s\n", prefix, argv[optind - 1], hint);
            return usage_error(command);
        } else if (c == ':') {
            (void)fprintf(stderr, "%soption '-%c' needs a value\n", prefix, optopt);
            return usage_error(command);
        } else if (!command.on_option(c, optarg, range, sizeof(range))) {
            (void)fprintf(stderr, "%sbad value '%s' for -%c: %s\n", prefix, optarg, c, range);
            return usage_error(command);
        }
    }
    // Exit codes are 0 or more, so the -1 cannot be taken for one, and main goes on only when it
    // gets it.
    if (!help)
        return -1;
    command.help();
    return kExitOk;
}

// --- The system log ---

#if defined(__ANDROID__) && __ANDROID_API__ >= 30
// Each line to logd, as for any client, and a copy to stderr.
void log_to_logd_and_stderr(const __android_log_message* message)
{
    // The logger set in show_log_lines replaces the library's default one, so the line reaches
    // logd only through this call.
    __android_log_logd_logger(message);
    __android_log_stderr_logger(message);
}
#endif

// --verbose: the library's log lines, debug ones too, on stderr as well as
// in the system log. Without it they go to the system log only, as any
// client's do: on Android to logd; Debian's liblog writes them to stderr.
void show_log_lines()
{
#if !defined(__ANDROID__)
    // The lines go to stderr here anyway; only the debug ones have to be let through.
    __android_log_set_minimum_priority(ANDROID_LOG_DEBUG);
#elif __ANDROID_API__ >= 30
    // The minimum priority applies before a logger is called, so without this the logger set below
    // would not get the debug lines.
    __android_log_set_minimum_priority(ANDROID_LOG_DEBUG);
    __android_log_set_logger(log_to_logd_and_stderr);
#else
    (void)fputs("quibex-client: before Android 11 the library's log lines are in logcat only\n", stderr);
#endif
}

// --- Finding the server ---

// Looks the server up into *server and opens the socket for the exchange.
int find_server(int* fd, sockaddr_qrtr* server)
{
    // The lookup comes first, so no socket is opened for an exchange when no server is listed. A
    // caller closes *fd only after kExitOk.
    int status = look_up(server);
    if (status == kExitNoServer)
        return no_server();
    return status == kExitOk ? open_socket(fd) : status;
}

// --- lookup ---

int run_lookup(int argc, char** /*argv*/)
{
    // parse_options left optind at the first argument: for 'lookup x' argc is 2 and optind 1.
    if (optind != argc) {
        (void)fprintf(stderr, "quibex-client: lookup takes no arguments\n");
        return kExitUsage;
    }
    sockaddr_qrtr server;
    // Not find_server, since lookup exchanges nothing and needs no socket for it.
    int status = look_up(&server);
    if (status == kExitNoServer)
        return no_server();
    if (status != kExitOk)
        return status;
    (void)printf("service %u instance %u at node %u port %u\n", kService, kInstance, server.sq_node,
                 server.sq_port);
    return kExitOk;
}

// --- send ---

// Prints an answer as text, or as hex when a byte is not printable.
void print_answer(int len)
{
    // Stays true for an empty answer, which prints as an empty line. One byte outside the range
    // turns the whole answer to hex: "A" and a newline give "hex: 41 0a".
    bool text = true;
    for (int i = 0; i < len; i++)
        text = text && ((answer[i] >= 0x20 && answer[i] < 0x7f) || answer[i] == '\t');
    if (text) {
        (void)fwrite(answer, 1, len, stdout);
    } else {
        (void)fputs("hex:", stdout);
        for (int i = 0; i < len; i++)
            (void)printf(" %02x", answer[i]);
    }
    (void)putchar('\n');
}

int run_send(int argc, char** argv)
{
    if (argc - optind != 1) {
        (void)fprintf(stderr, "quibex-client: send takes one PAYLOAD\n");
        return kExitUsage;
    }
    size_t len = strlen(argv[optind]);
    // Must come before the copy into the shared request buffer, and it also makes the cast of len
    // to int below lossless. An empty PAYLOAD passes and goes out as a datagram of no bytes.
    if (len > kMaxDatagram) {
        (void)fprintf(stderr, "quibex-client: send: PAYLOAD is longer than %d bytes\n", kMaxDatagram);
        return kExitUsage;
    }
    // send_request gets only a length; the bytes it sends are the ones put here.
    memcpy(request, argv[optind], len);

    int fd;
    sockaddr_qrtr server;
    int status = find_server(&fd, &server);
    if (status != kExitOk)
        return status;
    double start = now_ms();
    int got;
    bound_sends();
    // On kExitFailed the message below reads errno, so no call that may change it can go in
    // between.
    status = send_request(&fd, &server, static_cast<int>(len));
    if (status == kExitTimeout) {
        (void)fprintf(stderr, "quibex-client: the send blocked for %d ms: the server's processor takes no more datagrams\n",
                      kRecvWaitMs);
    } else if (status == kExitFailed) {
        (void)fprintf(stderr, "quibex-client: send failed: %s\n", strerror(errno));
    } else {
        // Reached only when the send went through. got has a value only after kExitOk, so it is
        // not read in the other branches.
        status = receive_answer(&fd, &server, &got);
        if (status == kExitOk) {
            // On stderr, so that standard output holds nothing but the answer.
            if (verbose)
                (void)fprintf(stderr, "%d bytes from node %u port %u in %.3f ms\n", got, server.sq_node,
                              server.sq_port, now_ms() - start);
            print_answer(got);
        } else if (status == kExitTimeout) {
            (void)fprintf(stderr, "quibex-client: no answer within %d ms\n", kRecvWaitMs);
        } else {
            (void)fprintf(stderr, "quibex-client: receive failed: %s\n", strerror(errno));
        }
    }
    // Every outcome after find_server succeeded ends here, so do not return from the branches
    // above: the socket would stay open.
    quibex_socket_close(&fd);
    return status;
}

// --- ping ---

struct PingOptions {
    int count = 0;  // 0: until interrupted
    // 0 cannot stand for "not given", as it is a SIZE the user may ask for.
    int size = -1;  // -1: not given
    double interval = 1;
};

// An OptionHandler has no parameter for a place to store values, so ping_option leaves them here
// for run_ping. Of an option given twice the last value counts.
PingOptions ping_options;

bool ping_option(int c, const char* arg, char* range, size_t range_size)
{
    // Each case writes the range first, so the message is ready should the parse fail.
    switch (c) {
    case 'c':
        (void)snprintf(range, range_size, "COUNT is a whole number from 1 to %d", INT_MAX);
        return parse_int(arg, 1, INT_MAX, &ping_options.count);
    case 's':
        (void)snprintf(range, range_size, "SIZE is a whole number from 0 to %d", kMaxDatagram);
        return parse_int(arg, 0, kMaxDatagram, &ping_options.size);
    case 'i':
        (void)snprintf(range, range_size, "INTERVAL is a number of seconds from 0 to %g", kMaxInterval);
        return parse_seconds(arg, &ping_options.interval);
    }
    return false;
}

int run_ping(int argc, char** argv)
{
    if (argc - optind > 1) {
        (void)fprintf(stderr, "quibex-client: ping takes at most one PAYLOAD\n");
        return kExitUsage;
    }
    // getopt has already stepped over a '--'. An empty PAYLOAD is the same as none from here on.
    const char* pattern = optind < argc ? argv[optind] : "";
    size_t pattern_len = strlen(pattern);
    int size = ping_options.size;
    // Matters only without -s, when the size is made from the PAYLOAD's length. With -s a longer
    // PAYLOAD is allowed, and request_byte uses just the part that fits.
    if (size < 0 && pattern_len > static_cast<size_t>(kMaxDatagram - kSeqBytes)) {
        (void)fprintf(stderr, "quibex-client: ping: PAYLOAD is longer than %d bytes\n", kMaxDatagram - kSeqBytes);
        return kExitUsage;
    }
    // "hello" gives kSeqBytes + 5, so that it appears once whole after the sequence number; no
    // PAYLOAD gives 56.
    if (size < 0)
        size = pattern_len ? kSeqBytes + static_cast<int>(pattern_len) : kDefaultSize;

    catch_stops();  // from here on they end ping's next wait, or the one they come in
    bound_sends();

    int fd;
    sockaddr_qrtr server;
    int status = find_server(&fd, &server);
    if (status != kExitOk)
        return status;
    (void)printf("PING service %u instance %u at node %u port %u: %d bytes\n", kService, kInstance,
                 server.sq_node, server.sq_port, size);
    (void)fflush(stdout);

    // ping writes a server it finds later into server, and pattern points into argv, so both
    // outlive the call. Counts and interval have passed their checks in ping_option.
    status = ping(&fd, &server, {size, pattern, pattern_len}, ping_options.count, ping_options.interval);
    quibex_socket_close(&fd);
    return status;
}

// For commands without options of their own. getopt then knows only h and v, which parse_options
// handles itself, and returns '?' for other letters; this keeps on_option from being null.
bool no_option(int, const char*, char* range, size_t range_size)
{
    (void)snprintf(range, range_size, "no such option");
    return false;
}

// Stands for quibex-client itself while the options before the command are parsed. Its run is
// null, and main must not call it.
const Command kMain = {"", "", false, print_main_help, no_option, nullptr};

// main compares whole names, so 'look' is not lookup. A letter in the options string needs its
// case in the row's handler.
const Command kCommands[] = {
    {"lookup", "", false, print_lookup_help, no_option, run_lookup},
    {"ping", "c:s:i:", true, print_ping_help, ping_option, run_ping},
    {"send", "", true, print_send_help, no_option, run_send},
};

}  // namespace

// Parses in two passes, first the options before the command, then those after it, and runs the
// command once both are good.
int main(int argc, char** argv)
{
    int status = parse_options(kMain, argc, argv);
    if (status >= 0)
        return status;
    if (optind == argc) {
        (void)fprintf(stderr, "quibex-client: no command given\n");
        return usage_error(kMain);
    }
    // Puts the command's name where getopt expects the program's. 'quibex-client -v ping -c 3'
    // stops the first pass at optind 2, so argc goes from 5 to 3 and argv[0] is "ping"; the second
    // pass ends with optind 3, equal to argc: no PAYLOAD.
    argc -= optind;
    argv += optind;
    for (const Command& command : kCommands) {
        if (strcmp(argv[0], command.name) != 0)
            continue;
        status = parse_options(command, argc, argv);
        if (status >= 0)
            return status;
        // After both passes, so that -v works in either place, and before the run, so that the
        // lines of its lookup show.
        if (verbose)
            show_log_lines();
        status = command.run(argc, argv);
        return status == kExitUsage ? usage_error(command) : status;
    }
    (void)fprintf(stderr, "quibex-client: unknown command '%s'\n", argv[0]);
    return usage_error(kMain);
}
