// SPDX-License-Identifier: Apache-2.0
// Built into the device test's own libquibex-ipc.so, beside the library's
// source: says, as the library loads, that the program got this one and not
// the build's.
#include <stdio.h>

__attribute__((constructor)) static void say_which_library()
{
    puts("libquibex-ipc.so: the client's own");
}
