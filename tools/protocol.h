// SPDX-License-Identifier: Apache-2.0
// What the tools and the test helpers know of the protocol that the library
// speaks: the service it looks up, its waits, the router's largest datagram,
// and the name service's control packet. The library keeps its own copy of
// the few it needs; the tests check both against their own literals.
#ifndef QUIBEX_TOOLS_PROTOCOL_H
#define QUIBEX_TOOLS_PROTOCOL_H

#include <endian.h>
#include <stdint.h>
#include <string.h>
#include <linux/qrtr.h>

namespace protocol {

// The service and instance the library asks the name service for.
constexpr uint32_t kService = 7000;
constexpr uint32_t kInstance = 1;

// The receive's wait for a datagram, and the whole lookup's for the name
// service's list.
constexpr int kRecvWaitMs = 1000;
constexpr int kLookupWaitMs = 5000;

// The largest datagram the kernel's IPC router takes; one byte more fails
// with EMSGSIZE.
constexpr int kMaxDatagram = 65535;

// A name-service control packet of type cmd about kService/kInstance at
// node:port, in wire order (little-endian words).
inline qrtr_ctrl_pkt ctrl_packet(uint32_t cmd, uint32_t node = 0, uint32_t port = 0)
{
    qrtr_ctrl_pkt pkt;
    memset(&pkt, 0, sizeof(pkt));
    pkt.cmd = htole32(cmd);
    pkt.server.service = htole32(kService);
    pkt.server.instance = htole32(kInstance);
    pkt.server.node = htole32(node);
    pkt.server.port = htole32(port);
    return pkt;
}

}  // namespace protocol

#endif
