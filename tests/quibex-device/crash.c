// SPDX-License-Identifier: Apache-2.0
// A program that crashes, for the debugger on the device: crash_here()
// writes through a null pointer (SIGSEGV).
#include <stdio.h>

static int* volatile target;

__attribute__((noinline)) static void crash_here(int value)
{
    *target = value;
}

int main(void)
{
    puts("crash: writing through a null pointer");
    fflush(stdout);
    crash_here(7);
    return 0;
}
