// SPDX-License-Identifier: Apache-2.0
// A client built against the installed library: prints the header's version
// and what each call returned.
#include <quibex-ipc.h>

#include <stdio.h>

int main()
{
    printf("quibex-ipc %d.%d.%d\n", QUIBEX_IPC_VERSION_MAJOR, QUIBEX_IPC_VERSION_MINOR, QUIBEX_IPC_VERSION_PATCH);
    int fd = 0;
    int ret = quibex_socket_open(&fd);
    printf("open returned %d fd=%d\n", ret, fd);
    if (ret != 0)
        return 0;
    sockaddr_qrtr addr;
    quibex_socket_init_addr(&addr);
    printf("lookup returned %d\n", quibex_socket_lookup(fd, &addr));
    printf("close returned %d\n", quibex_socket_close(&fd));
    return 0;
}
