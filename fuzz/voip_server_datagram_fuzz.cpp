// The VoIP servers' datagram handler on a run of datagrams (role byte, u16 length, bytes) from a
// few clients. Sessions that would start become thread-less records in their list, so later
// datagrams reach the session paths (data into the table, the pending hand-over).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/agent/servers/server_sessions.h"
#include "engine/agent/servers/voip_server.h"

namespace {

std::vector<ServerSession*> gMade;

void Hold(ServerSession** list, const ServerPeer* peer, void* record, void (*freeRecord)(void*)) {
  ServerSession* s = AllocServerSession(list);
  if (s == nullptr) {
    freeRecord(record);
    return;
  }
  s->peerAddress = peer->peerAddress;
  s->peerPort = peer->peerPort;
  s->extraWord = peer->localPort;
  s->privateData = record;
  s->freePrivate = freeRecord;
  gMade.push_back(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  SetVoipSessionStartHookForTest(Hold);
  VoipServer servers[2];
  for (int i = 0; i < 2; ++i) {
    servers[i].head.tag = TAG_VOIP_SERVER;
    servers[i].slotIndex = i;
    servers[i].port = static_cast<uint16_t>(6000 + i);
  }
  size_t at = 0;
  while (at + 3 <= size && gMade.size() < 64) {
    const uint8_t role = data[at];
    size_t length = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
    at += 3;
    if (length > size - at) length = size - at;
    if (length > 1500) length = 1500;
    std::unique_ptr<uint8_t[]> datagram(new uint8_t[length ? length : 1]);
    memcpy(datagram.get(), data + at, length);
    VoipServer* server = &servers[role & 1];
    ServerPeer peer{0x7F000001u, static_cast<uint16_t>(7000 + (role >> 1) % 4), server->port, nullptr};
    HandleVoipServerDatagram(server, datagram.get(), static_cast<int32_t>(length), &peer);
    at += length;
  }
  for (ServerSession* s : gMade) EndServerSession(s);
  gMade.clear();
  servers[0].head.tag = servers[1].head.tag = 0;
  SetVoipSessionStartHookForTest(nullptr);
  return 0;
}
