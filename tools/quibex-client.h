// SPDX-License-Identifier: Apache-2.0
// What quibex-client's files share: the exit codes, the datagrams, finding
// the server and the exchanges with it (quibex-client-exchange.cpp: a send
// bounded by a timer, a receive with the library's wait or until a time, the
// stop signals let through only where they end a wait), and ping's requests,
// late answers, restarts and statistics (quibex-client-ping.cpp). The main
// file, quibex-client.cpp, has the commands, their options and help texts.
#ifndef QUIBEX_TOOLS_QUIBEX_CLIENT_H
#define QUIBEX_TOOLS_QUIBEX_CLIENT_H

#include "process.h"
#include "protocol.h"
#include "quibex-ipc.h"

#include <stddef.h>

namespace client {

using process::kExitOk;
using process::kExitUsage;
constexpr int kExitNoServer = 1;
constexpr int kExitTimeout = 4;
constexpr int kExitFailed = 5;

// Each ping request starts with its sequence number, in this many bytes.
constexpr int kSeqBytes = 4;
// The requests ping remembers, so that a late answer is known for one.
constexpr int kRemembered = 64;

// The datagram to send, and the one taken (one byte more, to tell a longer
// answer).
extern unsigned char request[protocol::kMaxDatagram];
extern unsigned char answer[protocol::kMaxDatagram + 1];

double now_ms();

// --- Finding the server (quibex-client-exchange.cpp) ---

// Opens a socket, telling a kernel without the IPC router apart (said on
// stderr, like any failure to open one).
int open_socket(int* fd);

// Looks the server up into *server, on a socket of its own. Returns kExitOk,
// kExitNoServer (nothing said), or open_socket's failure.
int look_up(sockaddr_qrtr* server);

// Says that no server is listed, and returns kExitNoServer.
int no_server();

// --- Signals ---

// From here on the stop signals (SIGINT, SIGTERM) are caught, and blocked
// but in the calls that wait: the waits of receive_answer_until, and the
// library's send and receive. One that comes elsewhere ends the next wait
// at once.
void catch_stops();

// Catches the timer signal (SIGALRM) that bounds each send.
void bound_sends();

// --- Exchanges ---

// Each returns kExitOk, kExitTimeout or kExitFailed; after kExitFailed,
// errno is the failing call's, and nothing has been said about it.

// Sends the first len bytes of request to the server, for at most about
// kRecvWaitMs (kExitTimeout: the send blocked that long and was cut off;
// nothing was sent).
int send_request(int* fd, sockaddr_qrtr* server, int len);

// Takes one answer into answer, its length into *got, with the library's
// wait of kRecvWaitMs.
int receive_answer(int* fd, sockaddr_qrtr* server, int* got);

// Waits until until_ms (not at all when it has passed) for an answer, then
// takes it like receive_answer.
int receive_answer_until(int* fd, sockaddr_qrtr* server, int* got, double until_ms);

// Whether a send or receive that failed with err says that the server's port
// is gone: its processor went down (a subsystem restart), or the router
// dropped the node.
bool server_gone(int err);

// --- ping (quibex-client-ping.cpp) ---

// What ping sends: SIZE bytes, the sequence number and then the pattern.
struct Requests {
    int size;
    const char* pattern;  // "": bytes counting up from the sequence number
    size_t pattern_len;
};

// Pings the server on *fd: count requests (0: until a stop signal), one each
// interval seconds, a line for each answer, then the summary. When the
// server goes away it looks the service up again, and goes on with the
// server listed. Returns the exit status.
int ping(int* fd, sockaddr_qrtr* server, const Requests& requests, int count, double interval);

}  // namespace client

#endif
