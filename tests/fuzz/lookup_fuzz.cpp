// SPDX-License-Identifier: Apache-2.0
// Hostile name-service replies: the input becomes a sequence of datagrams,
// each of 0 to 64 bytes from any sender, that one lookup receives through
// the fault layer's script. Once they are used up the wait times out (on the
// layer's clock, at once).
//
// Input, per datagram: a length byte (taken modulo 65), a sender byte, for
// sender bytes 3 modulo 4 eight more bytes (the sender's node and port), then
// the datagram's bytes (fewer when the input ends first).
#include "fault.h"
#include "log_capture.h"
#include "quibex-ipc.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

namespace {

constexpr uint32_t kLocalNode = 1;
constexpr sockaddr_qrtr kNameService = {AF_QIPCRTR, kLocalNode, QRTR_PORT_CTRL};
constexpr size_t kMaxDatagram = 64;
constexpr size_t kPacket = 20;
constexpr unsigned char kGuard = 0xA5;
constexpr int kFd = 37;  // never opened: every call of the lookup is scripted

struct Input {
    const uint8_t* p;
    size_t left;

    uint8_t byte()
    {
        if (left == 0)
            return 0;
        left--;
        return *p++;
    }
    uint32_t word()
    {
        uint32_t w = 0;
        for (int i = 0; i < 4; i++)
            w |= static_cast<uint32_t>(byte()) << (8 * i);
        return w;
    }
};

std::vector<fault::Datagram> datagrams(const uint8_t* data, size_t size)
{
    std::vector<fault::Datagram> out;
    Input in = {data, size};
    while (in.left > 0) {
        fault::Datagram d = {{}, kNameService, 0};
        size_t len = in.byte() % (kMaxDatagram + 1);
        uint8_t sender = in.byte();
        if (sender % 4 == 2)
            d.from.sq_port = 0x4000u + sender;
        if (sender % 4 == 3) {
            d.from.sq_node = in.word();
            d.from.sq_port = in.word();
        }
        while (d.bytes.size() < len && in.left > 0)
            d.bytes.push_back(in.byte());
        out.push_back(d);
    }
    return out;
}

// Word i of a datagram of at least 20 bytes, little-endian.
uint32_t word(const fault::Datagram& d, int i)
{
    const unsigned char* b = d.bytes.data() + 4 * i;
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}

void check(bool ok, const char* what)
{
    if (!ok) {
        fprintf(stderr, "lookup_fuzz: %s\n", what);
        abort();
    }
}

bool filled(const unsigned char* p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] != kGuard)
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<fault::Datagram> script = datagrams(data, size);

    // What the lookup must find: the last server record from the name service
    // before the end of the list (an empty datagram or an all-zero record from
    // the name service), and the lines it must write: one per server record,
    // one for all the datagrams it dropped.
    bool ended = false;
    uint32_t node = 0;
    uint32_t port = 0;
    size_t used = 0;
    size_t servers = 0;
    bool dropped = false;
    for (const fault::Datagram& d : script) {
        used++;
        bool from_ns = d.from.sq_node == kLocalNode && d.from.sq_port == QRTR_PORT_CTRL;
        if (d.bytes.empty() && from_ns) {
            ended = true;
            break;
        }
        if (d.bytes.size() < kPacket || word(d, 0) != QRTR_TYPE_NEW_SERVER || !from_ns) {
            dropped = true;
            continue;
        }
        if (word(d, 1) == 0 && word(d, 2) == 0 && word(d, 3) == 0 && word(d, 4) == 0) {
            ended = true;
            break;
        }
        node = word(d, 3);
        port = word(d, 4);
        servers++;
    }
    // Node 0 is a real node; no server is listed at port 0.
    bool found = ended && port != 0;

    struct {
        unsigned char before[16];
        sockaddr_qrtr addr;
        unsigned char after[16];
    } record;
    memset(&record, kGuard, sizeof(record));
    int ret;
    size_t sends;
    size_t left;
    {
        fault::Layer layer;
        layer.script = true;
        layer.self = {AF_QIPCRTR, kLocalNode, 0x4001};
        layer.datagrams.assign(script.begin(), script.end());
        ret = quibex_socket_lookup(kFd, &record.addr);
        sends = layer.sent.size();
        left = layer.datagrams.size();
    }
    std::vector<LogLine> lines = take_log_lines();
    size_t found_lines = 0;
    size_t dropped_lines = 0;
    size_t timeout_lines = 0;
    for (const LogLine& line : lines) {
        found_lines += line.text.rfind("quibex_socket_lookup - found service: ", 0) == 0;
        dropped_lines += line.text == "quibex_socket_lookup - quibex_socket_lookup received invalid/short packet";
        timeout_lines += line.text == "quibex_socket_lookup - no reply from name service within 5000 ms\n";
    }

    check(ret == (found ? 0 : -1), "wrong result");
    sockaddr_qrtr expected = found ? sockaddr_qrtr{AF_QIPCRTR, node, port} : kNameService;
    check(record.addr.sq_family == expected.sq_family && record.addr.sq_node == expected.sq_node &&
              record.addr.sq_port == expected.sq_port,
          "wrong record");
    check(filled(record.before, sizeof(record.before)) && filled(record.after, sizeof(record.after)),
          "wrote beside the record");
    check(left == script.size() - used, "read past the end of the list, or not up to it");
    check(sends == 2, "not one request and one withdrawal");
    check(found_lines == servers, "not one line per server record");
    check(dropped_lines == (dropped ? 1u : 0u), "not one line for the dropped datagrams");
    check(timeout_lines == (ended ? 0u : 1u), "not one line for the time-out");
    check(lines.size() == found_lines + dropped_lines + timeout_lines, "other lines");
    return 0;
}
