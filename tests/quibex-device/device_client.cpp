// SPDX-License-Identifier: Apache-2.0
// A client of one's own, as a user runs it with quibex-device: sends each
// argument to the server of service 7000 and prints the answer.
// Exit status: 0 every argument answered, 7 no server listed, 8 any other failure.
#include <quibex-ipc.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char** argv)
{
    int fd;
    if (quibex_socket_open(&fd) != 0) {
        puts("client: no socket");
        return 8;
    }
    sockaddr_qrtr server;
    quibex_socket_init_addr(&server);
    if (quibex_socket_lookup(fd, &server) != 0) {
        puts("client: no server listed");
        return 7;
    }
    for (int i = 1; i < argc; i++) {
        char buf[256];
        int len = static_cast<int>(strnlen(argv[i], sizeof(buf)));
        int sent, received;
        memcpy(buf, argv[i], len);
        if (quibex_socket_sendto(&fd, buf, len, &server, &sent) != len ||
            quibex_socket_recvfrom(&fd, buf, sizeof(buf), &server, &received) <= 0 || received < 0) {
            puts("client: no answer");
            return 8;
        }
        printf("client: %.*s\n", received, buf);
    }
    quibex_socket_close(&fd);
    return 0;
}
