// The server side of the streaming video test: an RTSP server on one TCP port. After PLAY it
// streams two paced packet streams, video and audio, interleaved on the RTSP connection as '$'
// frames, each ending with an end frame.
//
// The settings travel in the SETUP URL "rtsp://v.<pps>.<bpp>.<drop>.a.<pps>.<bpp>.<drop>.t.<ms>".
// A frame is '$', the channel, a big-endian u16 length L = max(bytes per packet, 8), then L
// bytes: u32 sequence number, u32 send time (ms since streaming began) and filler. The end frame
// of a stream has sequence 0xFFFFFFFF and L = 8.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/runtime/identity.h"

struct SocketRecord;
struct ServerSession;
class ServerFamily;

constexpr int32_t kVideoListenBacklog = 64;
constexpr uint32_t kVideoSessionTimeoutMs = 10000;
constexpr uint32_t kVideoSessionGraceMs = 30000;   // a session ends this long after its duration
constexpr uint32_t kVideoStopWaitMs = 20000;
constexpr int32_t kVideoLineBytes = 256;           // longer request lines are cut
constexpr int32_t kVideoReadBytes = 1500;
constexpr uint32_t kVideoDefaultDurationMs = 10000;
constexpr int32_t kVideoMaxPacketsPerSecond = 1000;
constexpr int32_t kVideoMinPacketBytes = 8;
constexpr int32_t kVideoMaxPacketBytes = 65535;
constexpr int32_t kVideoMaxDropMs = 60000;
constexpr uint32_t kVideoMaxDurationMs = 600000;
constexpr uint32_t kVideoEndSequence = 0xFFFFFFFFu;
constexpr uint8_t kVideoChannel = 1;
constexpr uint8_t kAudioChannel = 0;

// Requests.
constexpr uint32_t VIDEO_REQUEST_NONE = 0;
constexpr uint32_t VIDEO_REQUEST_SETUP = 1;
constexpr uint32_t VIDEO_REQUEST_DESCRIBE = 2;
constexpr uint32_t VIDEO_REQUEST_PLAY = 3;
constexpr uint32_t VIDEO_REQUEST_TEARDOWN = 4;
constexpr uint32_t VIDEO_REQUEST_OPTIONS = 5;

struct VideoServer {
  EngineHandleHead head;  // tag TAG_VIDEO_SERVER
  std::atomic<uint8_t> ended;
  SocketRecord* listenSocket;
  uint16_t port;
  std::atomic<uint16_t> boundPort;  // the port listened on (port 0 asks for any)
};

struct VideoStream {
  int32_t packetsPerSecond = 20;
  int32_t bytesPerPacket = 160;
  int32_t dropThresholdMs = 0;
  int64_t nextPacket = 0;
  int64_t packetCount = 0;
  uint8_t channel = 0;
  uint8_t done = 0;
  uint8_t endPending = 0;  // the last packet went; the end frame still has to
};

// What a SETUP URL asks (clamped to the bounds above; *clamped tells whether any was).
struct VideoUrlSettings {
  VideoStream video;
  VideoStream audio;
  uint32_t durationMs = kVideoDefaultDurationMs;
};
void ParseVideoUrl(const char* line, VideoUrlSettings* settings, bool* clamped);

// A request's method from the first word of a line (case ignored): VIDEO_REQUEST_*, 6 for
// "CSeq:", 7 for "Session", 0 for anything else.
uint32_t MatchVideoKeyword(const char* line);

// The time of packet i of a stream, in ms after streaming began.
int64_t VideoPacketTimeMs(int32_t packetsPerSecond, int64_t index);

// ---- Servers ----
EngineError CreateVideoServer(VideoServer** out, uint16_t port, int32_t echo);
EngineError TerminateVideoServer(VideoServer* server);
uint16_t WaitVideoServerListening(VideoServer* server, uint32_t timeoutMs);
// The controller's step: the slot's server on the port while wanted, else none.
void ApplyVideoServer(uint8_t wanted, uint16_t port);
VideoServer* GetVideoServer();

void* VideoTestServerRun(void* argument);
void* VideoTestServerSession(void* argument);

std::unique_ptr<ServerFamily> MakeVideoFamily();
