// The UDP SIP server's datagram handler: the input is a run of datagrams (u16 length, bytes)
// from a few client addresses; the peer list stays capped and nothing reads past a datagram.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/agent/servers/server_sessions.h"
#include "engine/agent/servers/sip_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  SipServer server;
  server.head.tag = TAG_SIP_SERVER;
  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t client = data[at];
    size_t length = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
    at += 3;
    if (length > size - at) length = size - at;
    if (length > kSipServerReadBytes) length = kSipServerReadBytes;
    std::unique_ptr<uint8_t[]> datagram(new uint8_t[length ? length : 1]);
    memcpy(datagram.get(), data + at, length);
    ServerPeer peer{0x7F000001u, static_cast<uint16_t>(5000 + client % 8), 5062, nullptr};
    HandleSipDatagram(&server, datagram.get(), static_cast<int32_t>(length), &peer);
    at += length;
    if (server.udpPeers.size() > kSipServerMaxUdpPeers) abort();
  }
  server.head.tag = 0;
  return 0;
}
