// SPDX-License-Identifier: Apache-2.0
// No call of the library allocates on its success path.
//
// This program defines malloc, calloc, realloc and free: while a Count lives,
// each call made from its thread is counted, then handed to glibc's allocator.
// The test's own C++ containers (the log capture's lines among them) allocate
// through operator new, which this program also defines, straight to glibc
// and uncounted: so a count is what the library, and libc on its behalf, took
// from the C allocator. The library links no C++ runtime, so it has no
// operator new of its own to call (the abi test checks its NEEDED list).
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include <android/log.h>
#include <gtest/gtest.h>

#include "log_capture.h"
#include "quibex-ipc.h"
#include "raw_router.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t size);
void __libc_free(void* p);
}

namespace {

thread_local bool armed;
thread_local int allocs;

void count()
{
    if (armed)
        ++allocs;
}

// Counts the allocator calls of this thread while it lives.
struct Count {
    Count()
    {
        allocs = 0;
        armed = true;
    }
    ~Count() { armed = false; }
    int calls() const { return allocs; }
};

}  // namespace

extern "C" void* malloc(size_t size)
{
    count();
    return __libc_malloc(size);
}

extern "C" void* calloc(size_t n, size_t size)
{
    count();
    return __libc_calloc(n, size);
}

extern "C" void* realloc(void* p, size_t size)
{
    count();
    return __libc_realloc(p, size);
}

extern "C" void free(void* p)
{
    count();
    __libc_free(p);
}

void* operator new(size_t size)
{
    void* p = __libc_malloc(size ? size : 1);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete(void* p, size_t) noexcept { __libc_free(p); }

namespace {

// The counter sees this thread's allocations, also those libc makes itself.
TEST(AllocCount, SeesMallocFreeAndLibcInternalAllocation)
{
    char* volatile copy;
    int calls;
    {
        Count c;
        copy = strdup("counted");
        free(copy);
        calls = c.calls();
    }
    EXPECT_EQ(calls, 2);
}

// The log capture allocates through operator new, so the lookup's debug line
// is not in its count.
TEST(AllocCount, LeavesOutTheLogCapture)
{
    take_log_lines();
    int calls;
    {
        Count c;
        __android_log_print(ANDROID_LOG_DEBUG, nullptr, "%s - a line longer than a short string\n", "x");
        calls = c.calls();
    }
    EXPECT_EQ(take_log_lines().size(), 1u);
    EXPECT_EQ(calls, 0);
}

class NoAllocation : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!raw::router_available()) {
            if (const char* require = getenv("QUIBEX_REQUIRE_ROUTER"); require && strcmp(require, "1") == 0)
                FAIL() << "QUIBEX_REQUIRE_ROUTER=1 but socket(AF_QIPCRTR) fails: " << strerror(errno);
            GTEST_SKIP() << "this kernel has no AF_QIPCRTR";
        }
        take_log_lines();
    }
};

// One client's whole life, each call counted on its own.
TEST_F(NoAllocation, OnEverySuccessPath)
{
    int server = raw::open_socket();
    ASSERT_GE(server, 0);
    ASSERT_TRUE(raw::register_server(server));
    ASSERT_TRUE(raw::wait_listed(1));
    raw::EchoPeer echo;
    ASSERT_TRUE(echo.ok());

    int fd = -1;
    sockaddr_qrtr addr;
    char buf[64] = "ping";
    int sent = -1;
    int received = -1;
    int result;
    {
        Count c;
        result = quibex_socket_open(&fd);
        EXPECT_EQ(c.calls(), 0) << "open";
    }
    ASSERT_EQ(result, 0);
    {
        Count c;
        quibex_socket_init_addr(&addr);
        EXPECT_EQ(c.calls(), 0) << "init_addr";
    }
    {
        Count c;
        result = quibex_socket_lookup(fd, &addr);
        EXPECT_EQ(c.calls(), 0) << "lookup";
    }
    ASSERT_EQ(result, 0);
    auto lines = take_log_lines();
    ASSERT_EQ(lines.size(), 1u);  // the found server's debug line: logging was in the count
    EXPECT_EQ(lines[0].prio, ANDROID_LOG_DEBUG);

    sockaddr_qrtr peer = echo.addr();
    {
        Count c;
        result = quibex_socket_sendto(&fd, buf, 4, &peer, &sent);
        EXPECT_EQ(c.calls(), 0) << "sendto";
    }
    ASSERT_EQ(result, 4);
    {
        Count c;
        result = quibex_socket_recvfrom(&fd, buf, sizeof(buf), &peer, &received);
        EXPECT_EQ(c.calls(), 0) << "recvfrom";
    }
    ASSERT_GT(result, 0);
    EXPECT_EQ(received, 4);
    {
        Count c;
        result = quibex_socket_close(&fd);
        EXPECT_EQ(c.calls(), 0) << "close";
    }
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(take_log_lines().empty());

    EXPECT_TRUE(raw::unregister_server(server));
    close(server);
}

}  // namespace
