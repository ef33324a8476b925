// SPDX-License-Identifier: Apache-2.0
// What the fault tests share (lookup_reply_test.cpp, call_fault_test.cpp):
// caller storage with guard bytes, the fixture over the fault layer, and the
// name service's packets and the lookup's lines.
#ifndef QUIBEX_TESTS_FAULT_FIXTURE_H
#define QUIBEX_TESTS_FAULT_FIXTURE_H

#include "fault.h"
#include "log_capture.h"
#include "quibex-ipc.h"

#include <android/log.h>
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

inline bool operator==(const sockaddr_qrtr& a, const sockaddr_qrtr& b)
{
    return a.sq_family == b.sq_family && a.sq_node == b.sq_node && a.sq_port == b.sq_port;
}

inline void PrintTo(const sockaddr_qrtr& a, std::ostream* os)
{
    *os << "{family " << a.sq_family << ", node " << a.sq_node << ", port " << a.sq_port << "}";
}

using Bytes = std::vector<unsigned char>;
using Lines = std::vector<LogLine>;

constexpr int kFd = 37;  // never opened: the scripted calls don't reach the kernel
constexpr uint32_t kLocalNode = 5;
constexpr sockaddr_qrtr kNameService = {AF_QIPCRTR, kLocalNode, QRTR_PORT_CTRL};
constexpr int kStaleErrno = EALREADY;  // what errno holds before a call
constexpr unsigned char kGuard = 0xA5;

inline bool filled(const void* p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (static_cast<const unsigned char*>(p)[i] != kGuard)
            return false;
    return true;
}

// Caller storage with guard bytes on both sides, all filled with kGuard.
template <typename T>
struct Guarded {
    unsigned char before[16];
    T value;
    unsigned char after[16];

    Guarded() { memset(this, kGuard, sizeof(*this)); }
    bool guards_intact() const { return filled(before, sizeof(before)) && filled(after, sizeof(after)); }
    bool untouched() const { return filled(this, sizeof(*this)); }
};

class FaultTest : public testing::Test {
protected:
    void SetUp() override { take_log_lines(); }
    fault::Layer layer;
};

// A control packet of five little-endian words, as the name service sends it.
inline fault::Datagram packet(uint32_t cmd, uint32_t service, uint32_t instance, uint32_t node, uint32_t port,
                              sockaddr_qrtr from = kNameService)
{
    Bytes b;
    for (uint32_t word : {cmd, service, instance, node, port})
        for (int i = 0; i < 4; i++)
            b.push_back(static_cast<unsigned char>(word >> (8 * i)));
    return {b, from, 0};
}

inline fault::Datagram end_of_list()
{
    return packet(QRTR_TYPE_NEW_SERVER, 0, 0, 0, 0);
}

inline LogLine found(const std::string& what)
{
    return {ANDROID_LOG_DEBUG, true, "quibex_socket_lookup - found service: " + what + "\n"};
}

inline const LogLine kInvalid = error_line("quibex_socket_lookup - quibex_socket_lookup received invalid/short packet");

#endif
