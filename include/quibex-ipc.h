// SPDX-License-Identifier: Apache-2.0
// libquibex-ipc: a client of one service (7000, instance 1) over the
// kernel's IPC router datagram sockets (AF_QIPCRTR).
//
// The caller owns the descriptor, the address records and the buffers; the
// library keeps no state, allocates nothing and starts no threads. Every
// failure is reported by the result (or an out-count) and, except where said,
// by one ANDROID_LOG_ERROR line with a null tag, beginning with the call's
// name. After a failed call errno is that of the system call that failed (or
// the library's own EINVAL, EBADF or ETIMEDOUT, as said below); writing the
// log line does not change it. No call checks its pointers: every pointer
// must be valid.
//
// C clients (C11) include it too. The functions have C++ linkage, and in C
// each declaration names the C++ symbol that the library exports, with an
// asm label (GCC and Clang); the library has no other names.
#ifndef QUIBEX_IPC_H
#define QUIBEX_IPC_H

#include <sys/socket.h>
#include <linux/qrtr.h>

// The library's version (the SONAME carries none, as on Android's platform
// libraries: libquibex-ipc.so).
#define QUIBEX_IPC_VERSION_MAJOR 1
#define QUIBEX_IPC_VERSION_MINOR 1
#define QUIBEX_IPC_VERSION_PATCH 0

// The symbol a declaration binds to: in C++ the compiler's own mangled name,
// in C that name given by hand (ELF, where symbols have no prefix).
#ifdef __cplusplus
#define QUIBEX_IPC_SYMBOL(mangled)
#else
#define QUIBEX_IPC_SYMBOL(mangled) __asm__(#mangled)
#endif

// Creates the socket, close-on-exec (a program the caller starts does not
// inherit it), and stores it in *fd (-1 on failure).
// Returns 0 on success, 1 on failure.
int quibex_socket_open(int* fd) QUIBEX_IPC_SYMBOL(_Z18quibex_socket_openPi);

// Closes *fd once (an interrupted close is not repeated); *fd is not changed.
// Returns 0 on success, 1 on failure.
int quibex_socket_close(int* fd) QUIBEX_IPC_SYMBOL(_Z19quibex_socket_closePi);

// Sets *addr to family AF_QIPCRTR, node 0, port 0, every other byte zero.
void quibex_socket_init_addr(struct sockaddr_qrtr* addr)
    QUIBEX_IPC_SYMBOL(_Z23quibex_socket_init_addrP13sockaddr_qrtr);

// Asks the local name service for service 7000 instance 1 and writes the node
// and port of the last server listed into *addr: the request (NEW_LOOKUP) goes
// to the name service's port on the socket's own node, and the list of its
// NEW_SERVER records ends with an all-zero one (or an empty datagram from it).
// Returns 0 when one was found (on any node, node 0 included; a record with
// port 0 is no server), -1 otherwise; then *addr names the name service,
// unless the socket's own address could not be read: that failure is printed
// to stdout, not logged, and leaves *addr as the kernel left it.
//
// Every datagram that reaches fd during the call is consumed: one that is
// short, not a server record, or not from the name service (an empty one
// included: only the name service's ends the list) is dropped, and one line
// tells of all those dropped in the call. The call gives up with -1 when a
// receive fails (other than by EINTR, or EAGAIN when another thread took the
// datagram) or when the name service has not ended its list 5 seconds after
// the call began (ETIMEDOUT), on the monotonic clock: signals and dropped
// datagrams do not extend that, and datagrams still queued then are left
// unread. A -1 for no server listed is no failure and sets no errno. Once its
// request was sent, it withdraws it (DEL_LOOKUP) before returning, so the name
// service stops telling the socket of servers that come and go. A notice it
// sent just before it took the withdrawal can still arrive later (a 20-byte
// control packet); a client that must never receive one looks up on a socket
// of its own and closes it. On a socket whose receive queue is full the name
// service drops the records it cannot queue (the kernel logs "failed to send
// lookup notification"): the lookup can then miss servers, and report none.
//
// Who wins: the last server listed, and the name service lists servers in
// ascending node order. So any local process that may open the family can
// register service 7000 instance 1 on this device's node and win over the
// server of a processor on a lower node (node 0, often the modem's). The
// library does not check who serves: the platform's access rules (SELinux on
// Android) are what guard the service.
int quibex_socket_lookup(int fd, struct sockaddr_qrtr* addr)
    QUIBEX_IPC_SYMBOL(_Z20quibex_socket_lookupiP13sockaddr_qrtr);

// Sends len bytes of buf to *addr. Returns the count sent, also stored in
// *sent, or -1 (then *sent is not written). A negative len fails with EINVAL.
//
// A send to a server on another processor (a remote node: a modem, a DSP)
// can block without a limit. The router lets at most 10 datagrams to one
// server go unconfirmed by its processor, counted over every sender on this
// device; when that processor stops confirming (it stalls), the next send
// waits until it confirms again, whatever the descriptor's O_NONBLOCK says.
// Only two things end the wait: a signal whose handler was installed without
// SA_RESTART (-1, EINTR, and the send's log line; with SA_RESTART the send
// goes on waiting), and the link to that processor going down (-1, EPIPE).
// A send under way as the link goes down fails with EPIPE or ENODEV; while
// the link is down, sends to its node fail with ECONNRESET. The
// library cannot bound the wait, as it has no timer or thread of its own: a
// client that must, arms an alarm around the send (a SIGALRM handler without
// SA_RESTART) or has a watchdog thread send the sending thread a signal
// (pthread_kill).
int quibex_socket_sendto(int* fd, void* buf, int len, struct sockaddr_qrtr* addr, int* sent)
    QUIBEX_IPC_SYMBOL(_Z20quibex_socket_sendtoPiPviP13sockaddr_qrtrS_);

// Waits up to 1000 ms for a datagram on *fd, then receives at most len bytes
// of it into buf (the rest of a longer datagram is lost) without waiting
// again, repeating a receive interrupted by a signal. No call takes longer
// than its wait.
//
// The result is the wait's, not the byte count: positive once data was ready,
// 0 on time-out (ETIMEDOUT), -1 when the wait failed, or when *fd is not open
// (EBADF), or at once when len is negative (EINVAL) or *fd is negative, as a
// failed open leaves it (EBADF). A signal during the wait ends the call with
// -1 and EINTR; only the receive after a ready wait is repeated. The byte
// count goes to *received, which is -1 when the receive itself failed (not
// logged; EAGAIN when another thread of the caller took the datagram between
// the wait and the receive); on a result of 0 or -1 *received is not written.
// addr is neither read nor written: datagrams from any sender are delivered,
// a late answer to an earlier socket among them: the kernel gives a new socket
// the lowest port free, so an answer to a client that has gone can reach the
// next client on the same port. A client that must tell them apart puts a
// sequence number in its requests.
int quibex_socket_recvfrom(int* fd, void* buf, int len, struct sockaddr_qrtr* addr, int* received)
    QUIBEX_IPC_SYMBOL(_Z22quibex_socket_recvfromPiPviP13sockaddr_qrtrS_);

#endif
