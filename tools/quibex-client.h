// SPDX-License-Identifier: Apache-2.0
// What quibex-client's two files share: the exit codes, the datagrams and the
// exchanges with the server (quibex-client.cpp, with the commands' options,
// help texts, lookup and send), and ping's requests, late answers and
// statistics (quibex-client-ping.cpp).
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

// Sends the first len bytes of request to the server, for at most
// kRecvWaitMs. Returns kExitOk, kExitTimeout when the send blocked that long
// and was cut off (nothing was sent), or kExitFailed.
int send_request(int* fd, sockaddr_qrtr* server, int len);

// Takes one answer into answer, its length into *got, with the library's
// wait of kRecvWaitMs.
int receive_answer(int* fd, sockaddr_qrtr* server, int* got);

// Waits until until_ms (not at all when it has passed) for an answer, then
// takes it like receive_answer.
int receive_answer_until(int* fd, sockaddr_qrtr* server, int* got, double until_ms);

// What ping sends: SIZE bytes, the sequence number and then the pattern.
struct Requests {
    int size;
    const char* pattern;  // "": bytes counting up from the sequence number
    size_t pattern_len;
};

// Pings the server on *fd: count requests (0: until a stop signal), one each
// interval seconds, a line for each answer, then the summary. Returns the
// exit status.
int ping(int* fd, sockaddr_qrtr* server, const Requests& requests, int count, double interval);

}  // namespace client

#endif
