#include "engine/agent/measure/video_test.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/runtime/clock.h"
#include "engine/runtime/codec.h"
#include "engine/runtime/error_report.h"
#include "engine/runtime/log.h"
#include "engine/runtime/report.h"
#include "engine/runtime/server_config.h"
#include "engine/runtime/socket.h"

namespace {

uint32_t Elapsed(uint32_t since) { return GetMsClock() - since; }

bool Stopped(const VideoTest* t) { return t->head.stopRequest.load() != 0; }

void FreeTables(VideoStreamStats* s) {
  free(s->sent);
  free(s->arrival);
  s->sent = s->arrival = nullptr;
}

// Packets of a stream: per second × duration / 1000, inside the server's bounds.
int64_t PacketCount(int32_t perSecond, int32_t durationMs) {
  if (perSecond <= 0 || durationMs <= 0) return 0;
  const int64_t n = static_cast<int64_t>(perSecond) * durationMs / 1000;
  return n > kVideoMaxPackets ? kVideoMaxPackets : n;
}

// Into the bounds the server clamps the SETUP URL to, so that both count the same packets.
bool ClampVideoSettings(VideoSettings* s) {
  bool clamped = false;
  auto clamp = [&clamped](int32_t* v, int32_t low, int32_t high) {
    const int32_t was = *v;
    *v = *v < low ? low : (*v > high ? high : *v);
    clamped = clamped || *v != was;
  };
  clamp(&s->videoPacketsPerSecond, 0, 1000);
  clamp(&s->audioPacketsPerSecond, 0, 1000);
  clamp(&s->videoBytesPerPacket, 8, 65535);
  clamp(&s->audioBytesPerPacket, 8, 65535);
  clamp(&s->videoDropMs, 0, 60000);
  clamp(&s->audioDropMs, 0, 60000);
  clamp(&s->durationMs, 0, 600000);
  clamp(&s->omitMs, 0, s->durationMs);
  return clamped;
}

void Fail(VideoTest* t, int32_t code) {
  LogPrintf("%s\n", GetPluginErrorText(kVideoPlugin, static_cast<uint32_t>(code)));
  if (t->reportServer != nullptr)
    PostPluginError(t->reportServer, kVideoPlugin, static_cast<uint32_t>(code), t->testServer != nullptr ? t->testServer->host : nullptr);
  t->failed = 1;
  t->state.store(TEST_STATE_FAILED);
  t->resultCode = ERR_NO_DATA;
  SetLastEngineError(ERR_NO_DATA);
}

// ---- Requests --------------------------------------------------------------------------------------

int32_t MetricsFeed(VideoTest* t, const std::string& body) {
  return ParseTcpMetrics(&t->parser, &t->metrics, body.data(), static_cast<int32_t>(body.size()));
}

// One request and its answer; the response time in ms, or -1.
int32_t RtspRequest(VideoTest* t, const char* method) {
  ++t->cseq;
  std::string request = FormatText("%s %s%s", method, t->url, " RTSP/1.0\r\n") + FormatText("CSeq: %u\r\n", t->cseq);
  if (!t->session.empty()) request += "Session: " + t->session + "\r\n";
  request += "\r\n";
  NameValueParserReset(&t->parser);
  t->lastStatus = -1;
  t->audioChannel = t->videoChannel = -1;
  LogPrintf("Peforming %s (url=%s, cseq=%u)\n", method, t->url, t->cseq);
  const uint32_t sent = GetMsClock();
  if (SocketSendNoSigPipe(t->connection, request.data(), static_cast<int32_t>(request.size())) !=
      static_cast<int32_t>(request.size())) {
    LogPrintf("%s %s after %dms\n", method, "failed", 0);
    return -1;
  }
  const bool play = strcmp(method, "PLAY") == 0;
  const int32_t chunk = play ? 1 : (request.size() + 20 > 512 ? static_cast<int32_t>(request.size() + 20) : 512);
  RtspAnswer answer;
  std::string pending;
  int32_t headTime = -1;
  bool done = false;
  char buffer[1024];
  while (!done && Elapsed(sent) < kVideoRequestTimeoutMs && !Stopped(t)) {
    const int32_t n = SocketRecv(t->connection, 1, 0, buffer, chunk < static_cast<int32_t>(sizeof buffer) ? chunk : sizeof buffer);
    if (n < 0) break;
    if (n == 0) continue;
    const bool ended = answer.headEnded;
    done = FeedRtspAnswer(&answer, &pending, buffer, static_cast<size_t>(n));
    if (!ended && answer.headEnded) headTime = static_cast<int32_t>(Elapsed(sent));
  }
  const bool ok = done && !answer.failed && headTime >= 0;
  if (ok) {
    t->lastStatus = answer.status;
    if (!answer.session.empty()) t->session = answer.session;
    t->audioChannel = answer.audioChannel;
    t->videoChannel = answer.videoChannel;
    if (strcmp(method, "TEARDOWN") == 0 && !answer.body.empty()) MetricsFeed(t, answer.body);
  }
  LogPrintf("%s %s after %dms\n", method, ok ? "completed" : "failed", static_cast<int32_t>(Elapsed(sent)));
  return ok ? headTime : -1;
}

bool Is2xx(int32_t status) { return status >= 200 && status < 300; }

bool RtspStartStreams(VideoTest* t) {
  t->setupTime = RtspRequest(t, "SETUP");
  if (t->setupTime < 0 || !Is2xx(t->lastStatus)) {
    Fail(t, VIDEO_FAIL_SETUP);
    return false;
  }
  t->describeTime = RtspRequest(t, "DESCRIBE");
  if (t->describeTime < 0 || !Is2xx(t->lastStatus)) {
    Fail(t, VIDEO_FAIL_SETUP);
    return false;
  }
  if (t->audioChannel == -1 && t->videoChannel == -1) {
    Fail(t, VIDEO_FAIL_NO_STREAM);
    return false;
  }
  t->audioStreamId = t->audioChannel;
  t->videoStreamId = t->videoChannel;
  t->playTime = RtspRequest(t, "PLAY");
  if (t->playTime < 0 || !Is2xx(t->lastStatus)) {
    Fail(t, VIDEO_FAIL_PLAY);
    return false;
  }
  return true;
}

// ---- Frames ------------------------------------------------------------------------------------------

enum FrameResult { kFrameOk, kFrameRefused, kFrameBroken, kFrameNone };

FrameResult ReadVideoFrame(VideoTest* t, uint8_t* channel, uint32_t* sequence, uint32_t* sendTime) {
  uint8_t mark = 0;
  const int32_t got = SocketRecv(t->connection, 1, 0, &mark, 1);
  if (got < 0) return kFrameBroken;
  if (got == 0) return kFrameNone;
  if (mark != '$') return kFrameNone;  // skipped
  uint8_t head[11];
  if (SocketRecvAll(t->connection, 10, 0, head, sizeof head) != static_cast<int32_t>(sizeof head)) return kFrameBroken;
  *channel = head[0];
  const uint32_t length = (static_cast<uint32_t>(head[1]) << 8) | head[2];
  *sequence = (static_cast<uint32_t>(head[3]) << 24) | (static_cast<uint32_t>(head[4]) << 16) |
              (static_cast<uint32_t>(head[5]) << 8) | head[6];
  *sendTime = (static_cast<uint32_t>(head[7]) << 24) | (static_cast<uint32_t>(head[8]) << 16) |
              (static_cast<uint32_t>(head[9]) << 8) | head[10];
  // A length below the frame's own 8 bytes is a broken stream.
  if (length < 8) {
    LogPrintf("VideoTest: broken frame (length %u)\n", length);
    return kFrameBroken;
  }
  uint32_t left = length - 8;
  uint8_t drop[512];
  while (left > 0) {
    const int32_t want = left < sizeof drop ? static_cast<int32_t>(left) : static_cast<int32_t>(sizeof drop);
    if (SocketRecvAll(t->connection, 10, 0, drop, want) != want) return kFrameBroken;
    left -= static_cast<uint32_t>(want);
  }
  if (*channel != static_cast<uint32_t>(t->videoStreamId) && *channel != static_cast<uint32_t>(t->audioStreamId)) {
    LogPrintf("VideoTest: Bad packet Stream %d, Id %d\n", *channel, *sequence);
    return kFrameRefused;
  }
  return kFrameOk;
}

bool AllocTables(VideoStreamStats* s, int64_t count) {
  s->count = count;
  if (count < 1) return true;
  s->sent = static_cast<int32_t*>(calloc(static_cast<size_t>(count), sizeof(int32_t)));
  s->arrival = static_cast<int32_t*>(malloc(static_cast<size_t>(count) * sizeof(int32_t)));
  if (s->sent == nullptr || s->arrival == nullptr) {
    FreeTables(s);
    s->count = 0;
    return false;
  }
  for (int64_t i = 0; i < count; ++i) s->arrival[i] = -1;
  return true;
}

bool ReceiveVideoStreams(VideoTest* t) {
  const VideoSettings& c = t->settings;
  AllocTables(&t->video, PacketCount(c.videoPacketsPerSecond, c.durationMs));
  AllocTables(&t->audio, PacketCount(c.audioPacketsPerSecond, c.durationMs));
  t->video.bytesPerPacket = c.videoBytesPerPacket;
  t->audio.bytesPerPacket = c.audioBytesPerPacket;
  t->lastFrameTime = -1;
  // The server sends nothing at all, not even an end frame, for a stream of 0 per second.
  bool videoEnded = t->videoStreamId == -1 || c.videoPacketsPerSecond == 0;
  bool audioEnded = t->audioStreamId == -1 || c.audioPacketsPerSecond == 0;
  if (videoEnded && audioEnded) {
    LogString("Video test end.\n");
    return false;
  }
  int64_t highVideo = 0, highAudio = 0;
  const uint32_t start = GetMsClock();
  const uint32_t limit = static_cast<uint32_t>(c.durationMs) + kVideoReceiveGraceMs;
  while (!(videoEnded && audioEnded) && Elapsed(start) < limit && !Stopped(t)) {
    uint8_t channel = 0;
    uint32_t sequence = 0, sendTime = 0;
    const FrameResult r = ReadVideoFrame(t, &channel, &sequence, &sendTime);
    if (r == kFrameBroken) break;
    if (r != kFrameOk) continue;
    const int64_t now = Elapsed(start);
    if (sequence >= 1) {
      if (t->lastFrameTime >= 0 && now - t->lastFrameTime > t->longestGap) t->longestGap = now - t->lastFrameTime;
      t->lastFrameTime = now;
    }
    const bool isVideo = channel == static_cast<uint32_t>(t->videoStreamId);
    VideoStreamStats& s = isVideo ? t->video : t->audio;
    if (sequence == 0xFFFFFFFFu) {
      (isVideo ? videoEnded : audioEnded) = true;
    } else if (static_cast<int64_t>(sequence) < s.count && s.arrival != nullptr) {
      s.arrival[sequence] = static_cast<int32_t>(now);
      s.sent[sequence] = static_cast<int32_t>(sendTime);
      int64_t& high = isVideo ? highVideo : highAudio;
      if (static_cast<int64_t>(sequence) + 1 > high) high = sequence + 1;
    }
    auto pct = [](int64_t high, int64_t count) { return count > 0 ? (high * 100 + count / 2) / count : 100; };
    const int64_t p = std::min(pct(highVideo, t->video.count), pct(highAudio, t->audio.count));
    t->progress.store(static_cast<int32_t>(p > 100 ? 100 : p));
  }
  LogString("Video test end.\n");
  return videoEnded && audioEnded;
}

// ---- Report ------------------------------------------------------------------------------------------

int32_t PutItem(const std::string& item, char* destination, int32_t room) {
  if (item.empty()) return 0;
  if (item.size() <= static_cast<size_t>(room)) {
    memcpy(destination, item.data(), item.size());
    return static_cast<int32_t>(item.size());
  }
  return room < 1280 ? kReportSectionFlushFirst : 0;
}

std::string Hundredths(int64_t value) {
  if (value < 0) return "-1.00";
  return FormatText("%lld.%02lld", static_cast<long long>(value / 100), static_cast<long long>(value % 100));
}

int32_t WholePercent(int32_t hundredths) { return (hundredths + 50) / 100; }

int32_t ReportHeadSection(int32_t index, char* destination, int32_t room, void* context) {
  auto* t = static_cast<VideoTest*>(context);
  if (index == 0) {
    return FormatReportHead(destination, room, nullptr, "video", t->testServer != nullptr ? t->testServer->host : "",
                            t->testSpecId, t->reportTestId, t->sid, t->proxy);
  }
  if (index == 1) {
    const std::string results =
        "&video.ajitter=" + Hundredths(t->audio.jitter) + FormatText("&video.aloss=%d&video.adiscards=%d", WholePercent(t->audio.loss),
                                                                      WholePercent(t->audio.discards)) +
        "&video.vjitter=" + Hundredths(t->video.jitter) +
        FormatText("&video.vloss=%d&video.vdiscards=%d&video.rtt=%d&video.maxdelay=%lld&video.setuptime=%d"
                   "&video.describetime=%d&video.playtime=%d",
                   WholePercent(t->video.loss), WholePercent(t->video.discards), t->rtt,
                   static_cast<long long>(t->longestGap), t->setupTime, t->describeTime, t->playTime);
    SetPendingReportText(results.c_str());
    return PutItem(results, destination, room);
  }
  if (index == 2) {
    char metrics[kTcpMetricsTextRoom];
    FormatTcpTxMetrics(metrics, sizeof metrics, "video.", &t->metrics);
    return PutItem(metrics, destination, room);
  }
  return -1;
}

struct ListContext {
  const VideoStreamStats* stats;
  const char* name;
  int kind;  // 0 delay, 1 bytes, 2 arrival
};

int32_t ListSection(int32_t index, char* destination, int32_t room, void* context) {
  const auto* c = static_cast<const ListContext*>(context);
  if (index == 0) return PutItem(FormatText("&detail.%s=", c->name), destination, room);
  if (index > c->stats->count) return -1;
  const int64_t i = index - 1;
  const bool lost = c->stats->arrival[i] < 0;
  int64_t value;
  if (c->kind == 0) value = lost ? 0 : static_cast<int64_t>(c->stats->arrival[i]) - c->stats->sent[i];
  else if (c->kind == 1) value = lost ? 0 : c->stats->bytesPerPacket;
  else value = lost ? -1 : c->stats->arrival[i];
  return PutItem(FormatText(index == 1 ? "%lld" : ",%lld", static_cast<long long>(value)), destination, room);
}

int32_t SettingsSection(int32_t index, char* destination, int32_t room, void* context) {
  auto* t = static_cast<VideoTest*>(context);
  if (index != 0) return -1;
  return PutItem(FormatText("&detail.vpps=%d&detail.apps=%d&detail.vbpp=%d&detail.abpp=%d", t->settings.videoPacketsPerSecond,
                            t->settings.audioPacketsPerSecond, t->settings.videoBytesPerPacket, t->settings.audioBytesPerPacket),
                 destination, room);
}

struct TimesContext {
  const VideoStreamStats* stats;
  const char* title;
};

std::string Encoded(const std::string& text) {
  std::string out(static_cast<size_t>(UrlEncodedLength(text.c_str())) + 1, '\0');
  out.resize(static_cast<size_t>(UrlEncode(out.data(), text.c_str())));
  return out;
}

int32_t TimesSection(int32_t index, char* destination, int32_t room, void* context) {
  const auto* c = static_cast<const TimesContext*>(context);
  if (index == 0) return PutItem(Encoded(FormatText("%s:\n", c->title)), destination, room);
  if (index > c->stats->count) return -1;
  const int64_t i = index - 1;
  const bool lost = c->stats->arrival[i] < 0;
  const int64_t delta = lost ? 0 : static_cast<int64_t>(c->stats->arrival[i]) - c->stats->sent[i];
  return PutItem(Encoded(FormatText("%-5lld  %-8d %-8d %-6d (%lld)\n", static_cast<long long>(i), c->stats->sent[i],
                                    c->stats->arrival[i], lost ? 0 : c->stats->bytesPerPacket, static_cast<long long>(delta))),
                 destination, room);
}

int32_t HeadingSection(int32_t index, char* destination, int32_t room, void*) {
  if (index != 0) return -1;
  return PutItem(Encoded("\nPacket times: (note 'sent' is based on server clock; 'received' on client)\n"
                         "Packet #  Sent  Received  Bytes  Delta (= client timestamp - server timestamp)\n"),
                 destination, room);
}

int32_t VideoReportContent(SocketRecord* connection, void* argument) {
  auto* t = static_cast<VideoTest*>(argument);
  int32_t total = SendReportSectionLogged(connection, ReportHeadSection, t);
  const struct {
    const VideoStreamStats* s;
    const char* name;
    int kind;
  } lists[] = {{&t->video, "vdel", 0}, {&t->audio, "adel", 0}, {&t->video, "vby", 1},
               {&t->audio, "aby", 1},  {&t->video, "vtim", 2}, {&t->audio, "atim", 2}};
  for (const auto& l : lists) {
    if (l.s->arrival == nullptr) continue;
    ListContext c{l.s, l.name, l.kind};
    total += SendReportSection(connection, ListSection, &c);
  }
  total += SendReportSection(connection, SettingsSection, t);
  total += SendReportSection(connection, WriteTcpMetricsXmsList, &t->metrics);
  total += SendReportSection(connection, WriteTcpMetricsXbyList, &t->metrics);
  total += SendConsoleAndThreadLog(connection, nullptr);
  total += SendReportSection(connection, HeadingSection, nullptr);
  if (t->video.arrival != nullptr) {
    TimesContext c{&t->video, "Video"};
    total += SendReportSection(connection, TimesSection, &c);
  }
  if (t->audio.arrival != nullptr) {
    TimesContext c{&t->audio, "Audio"};
    total += SendReportSection(connection, TimesSection, &c);
  }
  return total;
}

int32_t VideoReportReply(const char* body, int32_t length, void* argument, HttpRequest* request) {
  auto* t = static_cast<VideoTest*>(argument);
  return ParseReportReply(body, length, &t->reportId, &t->reportTestId, request);
}

void LogSettings(const VideoSettings& s) {
  LogPrintf("Duration = %dms\n", s.durationMs);
  const struct {
    const char* name;
    int32_t bpp, pps, cdt, sdt;
  } rows[] = {{"Video", s.videoBytesPerPacket, s.videoPacketsPerSecond, s.videoDiscardMs, s.videoDropMs},
              {"Audio", s.audioBytesPerPacket, s.audioPacketsPerSecond, s.audioDiscardMs, s.audioDropMs}};
  for (const auto& r : rows) {
    LogPrintf("%s:\n Bytes per packet   = %d\n", r.name, r.bpp);
    LogPrintf(" Packets per second = %d\n", r.pps);
    LogPrintf(" Discard threshold  = %dms\n", r.cdt);
    LogPrintf(" Drop threshold     = %dms\n", r.sdt);
  }
}

void LogResults(const VideoTest* t) {
  LogPrintf("\nTimings:-\nRTT: %dms\nSETUP: %dms\nDESCRIBE: %dms\nPLAY: %dms\nTEARDOWN: %dms\n", t->rtt, t->setupTime,
            t->describeTime, t->playTime, t->teardownTime);
  LogString("\nJitter:-\n");
  if (t->video.jitter >= 0) LogPrintf("Video: %s ms\n", Hundredths(t->video.jitter).c_str());
  if (t->audio.jitter >= 0) LogPrintf("Audio: %s ms\n", Hundredths(t->audio.jitter).c_str());
  LogPrintf("\nLoss:-\nVideo: %d.%02d%%\nAudio: %d.%02d%%\n", t->video.loss / 100, t->video.loss % 100, t->audio.loss / 100,
            t->audio.loss % 100);
  LogPrintf("\nDiscards:-\nVideo: %d.%02d%%\nAudio: %d.%02d%%\n\n", t->video.discards / 100, t->video.discards % 100,
            t->audio.discards / 100, t->audio.discards % 100);
}

void* VideoTestThread(void* argument) {
  auto* t = static_cast<VideoTest*>(argument);
  RunVideoTest(t);
  UnregisterThreadLog();
  t->head.running.store(0);
  return nullptr;
}

VideoTest* Checked(VideoTest* t) { return CheckHandle(t, TAG_VIDEO_TEST); }

}  // namespace

// ---- Settings ----------------------------------------------------------------------------------------

void ResetVideoSettings(VideoSettings* s) {
  *s = VideoSettings{1400, 44, 100, 0, 1400, 23, 100, 0, 10000, 0, 0};
}

uint8_t ParseVideoTaskParams(const char* text, char flag, VideoSettings* settings) {
  uint8_t threaded = 0;
  if (settings == nullptr) return 0;
  settings->enabled = flag != 0 && flag != 'N' && flag != 'n' ? 1 : 0;
  if (text == nullptr) return 0;
  std::string all = text;
  size_t at = 0;
  while (at <= all.size()) {
    size_t end = all.find('#', at);
    if (end == std::string::npos) end = all.size();
    std::string item = all.substr(at, end - at);
    at = end + 1;
    if (item.empty()) continue;
    auto number = [](const std::string& s, size_t from, int32_t high) {
      long v = strtol(s.c_str() + from, nullptr, 10);
      if (v < 0) v = 0;
      return static_cast<int32_t>(v > high ? high : v);
    };
    const bool isVideo = strncasecmp(item.c_str(), "video", 5) == 0;
    if (isVideo || strncasecmp(item.c_str(), "audio", 5) == 0) {
      size_t p = 5;
      while (p < item.size() && item[p] == ' ') ++p;
      const std::string rest = item.substr(p);
      int32_t* bpp = isVideo ? &settings->videoBytesPerPacket : &settings->audioBytesPerPacket;
      int32_t* pps = isVideo ? &settings->videoPacketsPerSecond : &settings->audioPacketsPerSecond;
      int32_t* cdt = isVideo ? &settings->videoDiscardMs : &settings->audioDiscardMs;
      int32_t* sdt = isVideo ? &settings->videoDropMs : &settings->audioDropMs;
      if (strncasecmp(rest.c_str(), "bpp=", 4) == 0) *bpp = number(rest, 4, 65535);
      else if (strncasecmp(rest.c_str(), "pps=", 4) == 0) *pps = number(rest, 4, 1000);
      else if (strncasecmp(rest.c_str(), "cdt=", 4) == 0) *cdt = number(rest, 4, 60000);
      else if (strncasecmp(rest.c_str(), "sdt=", 4) == 0) *sdt = number(rest, 4, 60000);
      else LogPrintf("Unused task parameter: %s\n", item.c_str());
    } else if (strncasecmp(item.c_str(), "numsecs=", 8) == 0) {
      settings->durationMs = number(item, 8, 600) * 1000;
    } else if (strncasecmp(item.c_str(), "omitms=", 7) == 0) {
      settings->omitMs = number(item, 7, 600000);
    } else if (strncasecmp(item.c_str(), "threaded=", 9) == 0) {
      threaded = item.size() > 9 && (item[9] == 'Y' || item[9] == 'y') ? 1 : 0;
    } else {
      LogPrintf("Unused task parameter: %s\n", item.c_str());
    }
  }
  return threaded;
}

void ComputeVideoStreamStats(VideoStreamStats* s, int32_t discardMs, int64_t omitPackets) {
  s->meanDelay = 0;
  s->jitter = -1;
  s->loss = 0;
  s->discards = 0;
  if (s->sent == nullptr || s->arrival == nullptr || s->count < 1) return;
  if (omitPackets < 0) omitPackets = 0;
  int64_t received = 0, sum = 0;
  for (int64_t i = omitPackets; i < s->count; ++i) {
    if (s->arrival[i] < 0) continue;
    ++received;
    sum += (static_cast<int64_t>(s->arrival[i]) - s->sent[i]) * 100;
  }
  s->meanDelay = received > 0 ? (received / 2 + sum) / received : 0;
  int64_t deviation = 0, discarded = 0;
  for (int64_t i = omitPackets; i < s->count; ++i) {
    if (s->arrival[i] < 0) continue;
    const int64_t d = std::llabs((static_cast<int64_t>(s->arrival[i]) - s->sent[i]) * 100 - s->meanDelay);
    deviation += d;
    if (d > static_cast<int64_t>(discardMs) * 100) ++discarded;
  }
  s->jitter = received > 0 ? (deviation + received / 2) / received : -1;
  const int64_t n = s->count - omitPackets;
  if (n < 1) return;
  const int64_t lost = n - received;
  s->loss = static_cast<int32_t>((lost * 10000 + n / 2) / n);
  s->discards = static_cast<int32_t>(discarded * 10000 / n);
}

// ---- Answers ------------------------------------------------------------------------------------------

namespace {

// One line of an answer, head or body.
void TakeAnswerLine(RtspAnswer* a, const std::string& line) {
  if (!a->headEnded && line.compare(0, 5, "RTSP/") == 0) {
    const size_t blank = line.find(' ');
    a->status = blank == std::string::npos ? -1 : atoi(line.c_str() + blank + 1);
  } else if (!a->headEnded && strncasecmp(line.c_str(), "Session:", 8) == 0) {
    size_t v = 8;
    while (v < line.size() && line[v] == ' ') ++v;
    std::string value;
    for (size_t k = v; k < line.size() && line[k] != ';'; ++k)
      if (static_cast<unsigned char>(line[k]) >= 0x20 && line[k] != 0x7F) value.push_back(line[k]);
    a->session = value;
  } else if (!a->headEnded && strncasecmp(line.c_str(), "Content-Length:", 15) == 0) {
    const long long v = strtoll(line.c_str() + 15, nullptr, 10);
    if (v < 0 || v > kVideoAnswerBodyMax) a->failed = true;
    else a->contentLength = v;
  } else if (line.compare(0, 8, "m=audio ") == 0 || line.compare(0, 8, "m=video ") == 0) {
    char* end = nullptr;
    const long channel = strtol(line.c_str() + 8, &end, 10);
    if (end != line.c_str() + 8 && channel >= 0 && channel <= 255)
      (line[2] == 'a' ? a->audioChannel : a->videoChannel) = static_cast<int32_t>(channel);
  }
}

}  // namespace

bool FeedRtspAnswer(RtspAnswer* a, std::string* pending, const char* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const char c = bytes[i];
    if (a->headEnded) a->body.push_back(c);
    if (c != '\r' && c != '\n' && pending->size() < static_cast<size_t>(kVideoAnswerLineKeep)) pending->push_back(c);
    if (c == '\n') {
      const std::string line = *pending;
      pending->clear();
      if (!a->headEnded && line.empty()) {
        a->headEnded = true;
        if (a->contentLength <= 0) return true;
      } else {
        TakeAnswerLine(a, line);
        if (a->failed) return true;
      }
    }
    if (a->headEnded && static_cast<int64_t>(a->body.size()) >= a->contentLength && a->contentLength > 0) {
      if (!pending->empty()) TakeAnswerLine(a, *pending);
      pending->clear();
      return true;
    }
  }
  return false;
}

// ---- The run -----------------------------------------------------------------------------------------

void RunVideoTest(VideoTest* t) {
  t->resultCode = 0;
  t->failed = 0;
  if (t->testServer == nullptr || GetServerConfig(t->testServer) != 1) {
    t->resultCode = ERR_SERVER_UNREACHABLE;
    SetLastEngineError(ERR_SERVER_UNREACHABLE);
    LogString("Failed to get server config\n");
    t->state.store(TEST_STATE_FAILED);
    return;
  }
  const uint16_t port = t->testServer->config.videoPort;
  if (port == 0) {
    Fail(t, VIDEO_FAIL_NO_PORT);
    return;
  }
  if (ClampVideoSettings(&t->settings)) LogString("Video test: settings out of range were clamped\n");
  const VideoSettings& c = t->settings;
  t->cseq = 0;
  snprintf(t->url, sizeof t->url, "rtsp://v.%d.%d.%d.a.%d.%d.%d.t.%d", c.videoPacketsPerSecond, c.videoBytesPerPacket,
           c.videoDropMs, c.audioPacketsPerSecond, c.audioBytesPerPacket, c.audioDropMs, c.durationMs);
  t->state.store(TEST_STATE_TESTING);
  LogPrintf("\nStarting Video Test to %s, port %d\n", t->testServer->host, port);
  LogSettings(c);
  t->connection = TcpConnectHostRtt(t->testServer->host, port, &t->rtt);
  if (t->connection == nullptr) {
    Fail(t, VIDEO_FAIL_CONNECT);
    return;
  }
  if (RtspStartStreams(t)) {
    LogString("Video test: streaming started\n");
    ReceiveVideoStreams(t);
  }
  if (!t->session.empty() && !t->connection->closed.load()) t->teardownTime = RtspRequest(t, "TEARDOWN");
  LogPrintf("Calculating jitter, loss and discards (excluding first %dms)\n", c.omitMs);
  ComputeVideoStreamStats(&t->video, c.videoDiscardMs, static_cast<int64_t>(c.omitMs) * c.videoPacketsPerSecond / 1000);
  ComputeVideoStreamStats(&t->audio, c.audioDiscardMs, static_cast<int64_t>(c.omitMs) * c.audioPacketsPerSecond / 1000);
  LogResults(t);
  t->resultsReady.store(1);
  if (!Stopped(t) && !t->failed && t->reportServer != nullptr) {
    t->state.store(TEST_STATE_REPORTING);
    PostTestReport(t->reportServer, "video", VideoReportContent, VideoReportReply, t, nullptr);
  }
  SocketClose(t->connection);
  t->connection = nullptr;
  if (Stopped(t) && !t->failed) {
    t->state.store(TEST_STATE_TERMINATED);
  } else {
    t->state.store(t->failed ? TEST_STATE_FAILED : TEST_STATE_COMPLETE);
  }
}

// ---- Handle API -----------------------------------------------------------------------------------------

EngineError CreateVideoTest(VideoTest** out, const char* sid, const char* testServer, const char* reportServer,
                            int32_t videoBytesPerPacket, int32_t videoPacketsPerSecond, int32_t videoDiscardMs,
                            int32_t videoDropMs, int32_t audioBytesPerPacket, int32_t audioPacketsPerSecond,
                            int32_t audioDiscardMs, int32_t audioDropMs, int32_t durationMs, int32_t omitMs,
                            int32_t echo) {
  if (out == nullptr) return ERR_INVALID_PARAM;
  *out = nullptr;
  ApplyEchoArgument(echo);
  if (testServer == nullptr || *testServer == '\0') {
    SetLastEngineError(ERR_INVALID_PARAM);
    return ERR_INVALID_PARAM;
  }
  auto* t = new (std::nothrow) VideoTest();
  if (t == nullptr) return ERR_NO_RESOURCE;
  t->head.tag = TAG_VIDEO_TEST;
  t->state.store(TEST_STATE_INITIALISING);
  t->settings = VideoSettings{videoBytesPerPacket, videoPacketsPerSecond, videoDiscardMs, videoDropMs, audioBytesPerPacket,
                              audioPacketsPerSecond, audioDiscardMs, audioDropMs, durationMs, omitMs, 1};
  t->testServer = CreateServerRecord(testServer);
  t->reportServer = reportServer != nullptr && *reportServer != '\0' ? CreateServerRecord(reportServer) : nullptr;
  t->sid = sid != nullptr && *sid != '\0' ? strdup(sid) : MakeDefaultSid();
  t->testSpecId = -1;
  t->lastFrameTime = -1;
  t->audioChannel = t->videoChannel = t->audioStreamId = t->videoStreamId = -1;
  t->video.jitter = t->audio.jitter = -1;
  if (t->testServer == nullptr) {
    DeleteVideoTest(t);
    SetLastEngineError(ERR_NO_RESOURCE);
    return ERR_NO_RESOURCE;
  }
  *out = t;
  return ERR_NONE;
}

EngineError StartVideoTest(VideoTest* test, uint8_t wait) {
  VideoTest* t = Checked(test);
  if (t == nullptr) return ERR_INVALID_HANDLE;
  if (t->head.running.load()) return ERR_TEST_BUSY;
  t->startTime = GetMsClock();
  return StartHandleThread(&t->head, VideoTestThread, t, wait, &t->state);
}

EngineError TerminateVideoTest(VideoTest* test) {
  VideoTest* t = Checked(test);
  if (t == nullptr) return ERR_INVALID_HANDLE;
  return TerminateHandleRun(&t->head);
}

EngineError DeleteVideoTest(VideoTest* test) {
  VideoTest* t = Checked(test);
  if (t == nullptr) return ERR_INVALID_HANDLE;
  if (t->head.running.load()) TerminateHandleRun(&t->head);
  FreeTables(&t->video);
  FreeTables(&t->audio);
  ResetTcpMetrics(&t->metrics);
  DeleteServerRecord(t->testServer);
  DeleteServerRecord(t->reportServer);
  free(t->sid);
  t->head.tag = 0;
  delete t;
  return ERR_NONE;
}

EngineError GetVideoTestStatus(VideoTest* test) {
  VideoTest* t = Checked(test);
  if (t == nullptr) return ERR_INVALID_HANDLE;
  return StatusForState(t->state.load(), t->resultsReady.load() != 0);
}

EngineError GetVideoTestState(VideoTest* test, TestState* out) {
  VideoTest* t = Checked(test);
  if (t == nullptr || out == nullptr) return t == nullptr ? ERR_INVALID_HANDLE : ERR_INVALID_PARAM;
  *out = t->state.load();
  return ERR_NONE;
}

EngineError GetVideoTestProgress(VideoTest* test, int32_t* out) {
  VideoTest* t = Checked(test);
  if (t == nullptr || out == nullptr) return t == nullptr ? ERR_INVALID_HANDLE : ERR_INVALID_PARAM;
  *out = t->progress.load();
  return t->state.load() == TEST_STATE_FAILED ? GetLastEngineError() : ERR_NONE;
}

#define VIDEO_GETTER(name, type, expr)                          \
  EngineError name(VideoTest* test, type* out) {                \
    VideoTest* t = Checked(test);                               \
    if (t == nullptr) return ERR_INVALID_HANDLE;                \
    if (out == nullptr) return ERR_INVALID_PARAM;               \
    *out = (expr);                                              \
    return ERR_NONE;                                            \
  }
VIDEO_GETTER(GetVideoReportTestId, int32_t, t->reportTestId)
VIDEO_GETTER(GetVideoReportId, int32_t, t->reportId)
VIDEO_GETTER(GetVideoLongestGap, int64_t, t->longestGap)
#undef VIDEO_GETTER

EngineError GetVideoTimings(VideoTest* test, int32_t* rtt, int32_t* setup, int32_t* describe, int32_t* play,
                            int32_t* teardown) {
  VideoTest* t = Checked(test);
  if (t == nullptr) return ERR_INVALID_HANDLE;
  if (rtt) *rtt = t->rtt;
  if (setup) *setup = t->setupTime;
  if (describe) *describe = t->describeTime;
  if (play) *play = t->playTime;
  if (teardown) *teardown = t->teardownTime;
  return ERR_NONE;
}

EngineError GetVideoStreamResults(VideoTest* test, uint8_t video, int64_t* jitter, int32_t* loss, int32_t* discards,
                                  int64_t* count) {
  VideoTest* t = Checked(test);
  if (t == nullptr) return ERR_INVALID_HANDLE;
  const VideoStreamStats& s = video ? t->video : t->audio;
  if (jitter) *jitter = s.jitter;
  if (loss) *loss = s.loss;
  if (discards) *discards = s.discards;
  if (count) *count = s.count;
  return ERR_NONE;
}

EngineError GetVideoTcpMetrics(VideoTest* test, uint32_t* out) {
  VideoTest* t = Checked(test);
  if (t == nullptr) return ERR_INVALID_HANDLE;
  if (out == nullptr) return ERR_INVALID_PARAM;
  const TcpMetrics& m = t->metrics;
  const uint32_t values[14] = {m.tcpmtu,           m.tcptxrtxtmo,      m.tcptxrtxfast,      m.tcptxpretx,
                               m.tcptxbretx,       m.tcptxsndwinclose, m.tcptxrcvwinupd,    m.tcptxrcvacktoomuch,
                               m.tcptxrcvdupack,   m.tcptxsndprobe,    m.tcptxpersisttimeo, m.tcprxpooo,
                               m.tcprxbooo,        m.tcprxpow};
  memcpy(out, values, sizeof values);
  return ERR_NONE;
}

EngineError SetVideoTestId(VideoTest* test, int32_t id) {
  VideoTest* t = Checked(test);
  if (t == nullptr) return ERR_INVALID_HANDLE;
  t->reportTestId = id;
  return ERR_NONE;
}

EngineError SetVideoTestSpecId(VideoTest* test, int32_t id) {
  VideoTest* t = Checked(test);
  if (t == nullptr) return ERR_INVALID_HANDLE;
  t->testSpecId = id;
  return ERR_NONE;
}

EngineError SetVideoTestProxy(VideoTest* test, uint8_t proxy) {
  VideoTest* t = Checked(test);
  if (t == nullptr) return ERR_INVALID_HANDLE;
  t->proxy = proxy;
  return ERR_NONE;
}

EngineError GetVideoLossDetail(VideoTest* test, uint8_t video, int32_t* out, int32_t first, int32_t count) {
  VideoTest* t = Checked(test);
  if (t == nullptr) return ERR_INVALID_HANDLE;
  if (out == nullptr || first < 0 || count < 0) return ERR_INVALID_PARAM;
  const VideoStreamStats& s = video ? t->video : t->audio;
  if (s.arrival == nullptr || first >= s.count) return ERR_NO_DATA;
  for (int32_t k = 0; k < count; ++k) {
    const int64_t i = static_cast<int64_t>(first) + k;
    out[k] = i >= s.count ? -1 : (s.arrival[i] < 0 ? 1 : 0);
  }
  return ERR_NONE;
}

EngineError GetVideoDelayDetail(VideoTest* test, uint8_t video, int32_t* out, int32_t first, int32_t count) {
  VideoTest* t = Checked(test);
  if (t == nullptr) return ERR_INVALID_HANDLE;
  if (out == nullptr || first < 0 || count < 0) return ERR_INVALID_PARAM;
  const VideoStreamStats& s = video ? t->video : t->audio;
  if (s.arrival == nullptr || first >= s.count) return ERR_NO_DATA;
  for (int32_t k = 0; k < count; ++k) {
    const int64_t i = static_cast<int64_t>(first) + k;
    out[k] = i >= s.count || s.arrival[i] < 0
                 ? 0
                 : static_cast<int32_t>((static_cast<int64_t>(s.arrival[i]) - s.sent[i]) * 100 - s.meanDelay);
  }
  return ERR_NONE;
}
