// SPDX-License-Identifier: Apache-2.0
// A client written in C (C11): finds the server on a socket of its own, sends
// it TEXT (by default "hello from C") and prints the answer, which must be
// TEXT again. Every call of the library is made once at least.
// Exit status: 0 answered, 3 no socket (no IPC router), 7 no server listed,
// 8 any other failure.
// usage: c_client [TEXT]
#include <quibex-ipc.h>

#include <stdio.h>
#include <string.h>

// The server's address, looked up on a socket used for nothing else.
static int find_server(struct sockaddr_qrtr* server)
{
    int fd;
    if (quibex_socket_open(&fd) != 0) {
        printf("c_client: no socket, fd=%d\n", fd);
        return 3;
    }
    quibex_socket_init_addr(server);
    int found = quibex_socket_lookup(fd, server) == 0;
    if (quibex_socket_close(&fd) != 0)
        return 8;
    if (!found) {
        puts("c_client: no server listed");
        return 7;
    }
    printf("c_client: server at %u:%u\n", server->sq_node, server->sq_port);
    return 0;
}

int main(int argc, char** argv)
{
    const char* text = argc > 1 ? argv[1] : "hello from C";
    char buf[256];
    size_t n = strlen(text);
    int len = (int)(n < sizeof(buf) ? n : sizeof(buf));
    struct sockaddr_qrtr server;
    int fd, sent, received;

    printf("c_client: quibex-ipc %d.%d.%d\n", QUIBEX_IPC_VERSION_MAJOR, QUIBEX_IPC_VERSION_MINOR,
           QUIBEX_IPC_VERSION_PATCH);
    int status = find_server(&server);
    if (status != 0)
        return status;
    if (quibex_socket_open(&fd) != 0)
        return 8;
    memcpy(buf, text, (size_t)len);
    if (quibex_socket_sendto(&fd, buf, len, &server, &sent) != len || sent != len ||
        quibex_socket_recvfrom(&fd, buf, (int)sizeof(buf), &server, &received) <= 0 || received != len ||
        memcmp(buf, text, (size_t)len) != 0) {
        puts("c_client: no answer, or another");
        status = 8;
    } else {
        printf("c_client: %.*s\n", received, buf);
    }
    if (quibex_socket_close(&fd) != 0)
        status = 8;
    return status;
}
