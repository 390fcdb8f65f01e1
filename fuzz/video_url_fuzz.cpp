// A SETUP request line from an RTSP client: the settings it carries always land inside the
// server's bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/agent/servers/video_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string line(reinterpret_cast<const char*>(data), size);
  VideoUrlSettings s;
  bool clamped = false;
  ParseVideoUrl(line.c_str(), &s, &clamped);
  MatchVideoKeyword(line.c_str());
  for (const VideoStream* v : {&s.video, &s.audio}) {
    if (v->packetsPerSecond < 0 || v->packetsPerSecond > kVideoMaxPacketsPerSecond) abort();
    if (v->bytesPerPacket < kVideoMinPacketBytes || v->bytesPerPacket > kVideoMaxPacketBytes) abort();
    if (v->dropThresholdMs < 0 || v->dropThresholdMs > kVideoMaxDropMs) abort();
  }
  if (s.durationMs > kVideoMaxDurationMs) abort();
  return 0;
}
