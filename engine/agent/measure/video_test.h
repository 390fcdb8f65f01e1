// The streaming video test of the remote agent: an RTSP session against the test server's video
// port (SETUP, DESCRIBE, PLAY, the interleaved frames, TEARDOWN), then per stream the jitter,
// loss and discards of the one-way delay, the connect RTT, the request timings and the longest
// gap between frames, posted as the "video" report.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "engine/measure/tcp_metrics.h"
#include "engine/runtime/identity.h"
#include "engine/runtime/text.h"

struct ServerRecord;
struct SocketRecord;

constexpr uint32_t kVideoPlugin = 4;
constexpr uint32_t kVideoRequestTimeoutMs = 10000;
constexpr int32_t kVideoAnswerBodyMax = 65536;  // a longer answer body fails the request
constexpr int32_t kVideoAnswerLineKeep = 78;
constexpr uint32_t kVideoReceiveGraceMs = 10000;  // reading goes on this long past the duration
constexpr int64_t kVideoMaxPackets = 600000;      // 1000 per second for 600 s: the server's bounds

// Failure codes of the plug-in error report.
constexpr int32_t VIDEO_FAIL_CONNECT = 1;
constexpr int32_t VIDEO_FAIL_SETUP = 2;
constexpr int32_t VIDEO_FAIL_NO_STREAM = 3;
constexpr int32_t VIDEO_FAIL_PLAY = 4;
constexpr int32_t VIDEO_FAIL_NO_PORT = 5;

struct VideoSettings {
  int32_t videoBytesPerPacket;
  int32_t videoPacketsPerSecond;
  int32_t videoDiscardMs;
  int32_t videoDropMs;
  int32_t audioBytesPerPacket;
  int32_t audioPacketsPerSecond;
  int32_t audioDiscardMs;
  int32_t audioDropMs;
  int32_t durationMs;
  int32_t omitMs;
  uint8_t enabled;
};
void ResetVideoSettings(VideoSettings* settings);
// The task's video items ('#'-separated): "video"/"audio" with "bpp=", "pps=", "cdt=", "sdt=";
// "numsecs=", "omitms=", "threaded=". flag: the task's Y/N of the plug-in. Returns the
// "threaded=" choice (1 for Y).
uint8_t ParseVideoTaskParams(const char* text, char flag, VideoSettings* settings);

struct VideoStreamStats {
  int32_t* sent;     // the server's send time per sequence number
  int32_t* arrival;  // ms after the start of reception; -1 = not received
  int64_t count;
  int32_t bytesPerPacket;
  int64_t meanDelay;  // hundredths of a ms
  int64_t jitter;     // hundredths of a ms; -1 when nothing was received
  int32_t loss;       // hundredths of a percent
  int32_t discards;
};
// Over the packets from omit on: mean, jitter (mean absolute deviation), discards beyond the
// threshold, loss.
void ComputeVideoStreamStats(VideoStreamStats* stats, int32_t discardMs, int64_t omitPackets);

struct VideoTest {
  EngineHandleHead head;  // tag TAG_VIDEO_TEST
  std::atomic<TestState> state;
  uint32_t startTime;
  ServerRecord* reportServer;  // owned
  char* sid;                   // owned
  int32_t reportTestId;
  int32_t reportId;
  int32_t testSpecId;
  uint8_t proxy;
  VideoSettings settings;
  void* task;                // the task definition; not owned
  ServerRecord* testServer;  // owned
  std::atomic<int32_t> progress;
  int64_t lastFrameTime;
  uint32_t cseq;
  char url[100];
  std::string session;
  int32_t audioChannel;
  int32_t videoChannel;
  int32_t lastStatus;
  int32_t audioStreamId;
  int32_t videoStreamId;
  int32_t resultCode;
  VideoStreamStats video;
  VideoStreamStats audio;
  int64_t longestGap;
  int32_t rtt;
  int32_t setupTime, describeTime, playTime, teardownTime;
  uint8_t failed;
  NameValueParser parser;
  TcpMetrics metrics;
  std::atomic<uint8_t> resultsReady;
  SocketRecord* connection;
};

// ---- Handle API ----
EngineError CreateVideoTest(VideoTest** out, const char* sid, const char* testServer, const char* reportServer,
                            int32_t videoBytesPerPacket, int32_t videoPacketsPerSecond, int32_t videoDiscardMs,
                            int32_t videoDropMs, int32_t audioBytesPerPacket, int32_t audioPacketsPerSecond,
                            int32_t audioDiscardMs, int32_t audioDropMs, int32_t durationMs, int32_t omitMs,
                            int32_t echo);
EngineError StartVideoTest(VideoTest* test, uint8_t wait);
EngineError TerminateVideoTest(VideoTest* test);
EngineError DeleteVideoTest(VideoTest* test);
EngineError GetVideoTestStatus(VideoTest* test);
EngineError GetVideoTestState(VideoTest* test, TestState* out);
EngineError GetVideoTestProgress(VideoTest* test, int32_t* out);
EngineError GetVideoReportTestId(VideoTest* test, int32_t* out);
EngineError GetVideoReportId(VideoTest* test, int32_t* out);
EngineError GetVideoTimings(VideoTest* test, int32_t* rtt, int32_t* setup, int32_t* describe, int32_t* play,
                            int32_t* teardown);
EngineError GetVideoStreamResults(VideoTest* test, uint8_t video, int64_t* jitter, int32_t* loss, int32_t* discards,
                                  int64_t* count);
EngineError GetVideoLongestGap(VideoTest* test, int64_t* out);
EngineError GetVideoTcpMetrics(VideoTest* test, uint32_t* out /* 14 values */);
EngineError SetVideoTestId(VideoTest* test, int32_t id);
EngineError SetVideoTestSpecId(VideoTest* test, int32_t id);
EngineError SetVideoTestProxy(VideoTest* test, uint8_t proxy);
// Entry k: 1 lost, 0 received, -1 beyond the end; -15 for a null array or a negative first or
// count; -7 without tables or when first is not below the packet count.
EngineError GetVideoLossDetail(VideoTest* test, uint8_t video, int32_t* out, int32_t first, int32_t count);
// Entry k: (arrival - sent) * 100 - mean delay, 0 when lost or beyond the end.
EngineError GetVideoDelayDetail(VideoTest* test, uint8_t video, int32_t* out, int32_t first, int32_t count);

// The whole run on the calling thread.
void RunVideoTest(VideoTest* test);

// ---- Pieces (pure; also fuzzed) ----

// One answer of the server as the client reads it.
struct RtspAnswer {
  int32_t status = -1;
  std::string session;
  int64_t contentLength = 0;
  int32_t audioChannel = -1;
  int32_t videoChannel = -1;
  bool headEnded = false;
  std::string body;
  bool failed = false;  // a bad or too long body
};
// Feeds answer bytes; true once the answer is complete (or failed).
bool FeedRtspAnswer(RtspAnswer* answer, std::string* pending, const char* bytes, size_t n);
