#include "engine/agent/servers/video_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/agent/server_program.h"
#include "engine/agent/servers/server_sessions.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/listen_registry.h"
#include "engine/runtime/log.h"
#include "engine/runtime/server_config.h"
#include "engine/runtime/socket.h"
#include "engine/runtime/thread.h"

namespace {

std::mutex gSlotMutex;
VideoServer* gSlot = nullptr;
ServerSession* gSessions = nullptr;

constexpr uint8_t kFlagStreamWanted = 0x02;
constexpr uint8_t kFlagStreamStarted = 0x04;
constexpr uint8_t kFlagTeardown = 0x08;

const char kSdp[] =
    "v=0\r\no=- 1334409618703 1334409618703 IN IP4 127.0.0.1\r\ns=Streaming Video Test\r\n"
    "i=Streaming video test data - intended for Orlesk Server\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
    "m=audio 0 RTP/AVP 96\r\nm=video 1 RTP/AVP 96\r\n";

struct VideoPacer;

struct VideoSession {
  std::mutex lock;  // the session's state and its socket's sends; the thread and the pacer
  char line[kVideoLineBytes + 1];
  int32_t lineLength;
  uint32_t request;
  std::string cseq;
  std::string sessionLine;
  uint8_t flags;
  uint32_t durationMs;
  VideoStream video;
  VideoStream audio;
  uint32_t start;  // the session's start; reset when streaming begins
  bool blocked;    // a frame could not go out this step (the socket was full)
  VideoPacer* pacer = nullptr;  // the server's; null: the session thread paces itself
  bool paced = false;           // in the pacer's list (under the pacer's mutex)
  std::string tail;             // the unsent rest of a frame that went out in part
  size_t tailSent = 0;
  uint32_t tailSince = 0;
  const uint8_t* filler = nullptr;  // the shared filler bytes, once fetched
  int32_t fillerBytes = 0;
};

constexpr uint32_t kTailWaitMs = 2000;  // a frame's rest must follow within this
// Sessions that start together have their frames due together: more pacers send such a burst
// on several cores, fewer wake less often. A pacer takes this many sessions before the next starts.
constexpr int kVideoPacers = 8;
constexpr int32_t kSessionsPerPacer = 100;
// A paced session's thread wakes for requests and closes (its socket's events) and checks its
// bounds at least this often.
constexpr uint32_t kPacedWaitMs = 1000;
bool FlushTail(ServerSession* session, VideoSession* v, bool wait);

// One thread sends the paced frames of all of a server's streaming sessions: a thread per
// session waking for each of its frames costs a context switch per frame, the pacer one per
// tick for all frames due then. The session threads keep reading and answering requests.
struct VideoPacer {
  std::mutex mutex;  // the list, the owners, stop
  std::condition_variable wake;
  struct Entry {
    ServerSession* session;
    VideoSession* v;
    uint32_t dueAt;  // ms clock of its next step; nothing becomes due sooner without a new step
  };
  std::vector<Entry> sessions;
  int32_t owners = 1;  // the server and each session holding it; the last one stops it
  bool stop = false;
};

constexpr uint32_t kIdleWaitMs = 100;  // longest wait for a request between steps

uint32_t Elapsed(uint32_t since) { return GetMsClock() - since; }

// A decimal after '.', clamped into [low, high]; false when there is none.
bool ReadNumber(const char** p, int64_t low, int64_t high, int64_t* out, bool* clamped) {
  const char* s = *p;
  if (*s != '.') return false;
  ++s;
  bool negative = false;
  if (*s == '-') {
    negative = true;
    ++s;
  }
  if (!isdigit(static_cast<unsigned char>(*s))) return false;
  int64_t v = 0;
  while (isdigit(static_cast<unsigned char>(*s))) {
    if (v < 1000000000000LL) v = v * 10 + (*s - '0');
    ++s;
  }
  if (negative) v = -v;
  if (v < low || v > high) {
    *clamped = true;
    v = v < low ? low : high;
  }
  *out = v;
  *p = s;
  return true;
}

void ReadStream(const char** p, VideoStream* stream, bool* clamped) {
  stream->dropThresholdMs = 0;  // at every 'v' or 'a', whatever follows
  int64_t v = 0;
  if (!ReadNumber(p, 0, kVideoMaxPacketsPerSecond, &v, clamped)) return;
  stream->packetsPerSecond = static_cast<int32_t>(v);
  if (!ReadNumber(p, kVideoMinPacketBytes, kVideoMaxPacketBytes, &v, clamped)) return;
  stream->bytesPerPacket = static_cast<int32_t>(v);
  if (!ReadNumber(p, 0, kVideoMaxDropMs, &v, clamped)) return;
  stream->dropThresholdMs = static_cast<int32_t>(v);
}

bool SendAllNow(SocketRecord* socket, const void* data, size_t length) {
  // Answers are short: wait (bounded) rather than cut one.
  return SocketSendTimed(socket, 2, 0, data, static_cast<int32_t>(length)) == static_cast<int32_t>(length);
}

void Answer(ServerSession* session, VideoSession* v, int32_t status, const char* extra, const char* body) {
  if (v->sessionLine.empty() && status == 200) {
    const char letters[] = "JehDbAfC";
    const uint32_t clock = GetEngineMs();
    std::string value;
    for (int k = 0; k < 8; ++k) value.push_back(static_cast<char>(letters[k] + ((clock >> (4 * k)) & 15)));
    v->sessionLine = "Session: " + value;
  }
  std::string text = "RTSP/1.0 " + std::to_string(status) + " \r\n";
  if (!v->cseq.empty()) text += v->cseq + "\r\n";
  if (!v->sessionLine.empty()) text += v->sessionLine + "\r\n";
  if (extra != nullptr) text += extra;
  const size_t bodyLength = body != nullptr ? strlen(body) : 0;
  text += "Content-Length: " + std::to_string(bodyLength) + "\r\n\r\n";
  if (body != nullptr) text += body;
  if (!FlushTail(session, v, true)) return;
  if (!SendAllNow(session->socket, text.data(), text.size())) session->socket->closed.store(1);
}

void AnswerRequest(ServerSession* session, VideoSession* v) {
  switch (v->request) {
    case VIDEO_REQUEST_SETUP:
      if (v->flags & kFlagStreamStarted) {
        Answer(session, v, 455, nullptr, nullptr);
      } else {
        Answer(session, v, 200, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;mode=PLAY\r\n", nullptr);
      }
      break;
    case VIDEO_REQUEST_DESCRIBE:
      Answer(session, v, 200, nullptr, kSdp);
      break;
    case VIDEO_REQUEST_PLAY:
      v->flags |= kFlagStreamWanted;
      Answer(session, v, 200, nullptr, nullptr);
      break;
    case VIDEO_REQUEST_TEARDOWN:
      v->flags = static_cast<uint8_t>((v->flags & ~kFlagStreamWanted) | kFlagTeardown);
      Answer(session, v, 200, nullptr, nullptr);
      break;
    case VIDEO_REQUEST_OPTIONS:
      Answer(session, v, 200, "Public: DESCRIBE, SETUP, PLAY, TEARDOWN\r\n", nullptr);
      break;
    default:
      break;  // an unknown method gets no answer
  }
  v->request = VIDEO_REQUEST_NONE;
  v->cseq.clear();
}

// One complete line of a request.
void TakeLine(ServerSession* session, VideoSession* v) {
  v->line[v->lineLength] = '\0';
  if (v->lineLength == 0) {
    // The empty line ends the request.
    AnswerRequest(session, v);
    return;
  }
  const uint32_t word = MatchVideoKeyword(v->line);
  if (word >= VIDEO_REQUEST_SETUP && word <= VIDEO_REQUEST_OPTIONS) {
    v->request = word;
    if (word == VIDEO_REQUEST_SETUP && !(v->flags & kFlagStreamStarted)) {
      VideoUrlSettings settings;
      settings.video = v->video;
      settings.audio = v->audio;
      settings.durationMs = v->durationMs;
      bool clamped = false;
      ParseVideoUrl(v->line, &settings, &clamped);
      if (clamped) LogString("VideoTestServer: SETUP settings out of range were clamped\n");
      v->video = settings.video;
      v->audio = settings.audio;
      v->durationMs = settings.durationMs;
    }
  } else if (word == 6) {
    v->cseq = v->line;
  }
}

void ParseBytes(ServerSession* session, VideoSession* v, const char* bytes, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    const char c = bytes[i];
    if (c == '\r') continue;
    if (c == '\n') {
      TakeLine(session, v);
      v->lineLength = 0;
      continue;
    }
    // A line past the buffer is cut, never overrun.
    if (v->lineLength < kVideoLineBytes) v->line[v->lineLength++] = c;
  }
}

// The rest of a frame sent in part goes out before anything else. True when none is left;
// false while some waits (blocked) or when the connection failed.
bool FlushTail(ServerSession* session, VideoSession* v, bool wait) {
  if (v->tail.empty()) return true;
  const size_t left = v->tail.size() - v->tailSent;
  if (wait) {
    const int32_t n = static_cast<int32_t>(left);
    if (SocketSendTimed(session->socket, 2, 0, v->tail.data() + v->tailSent, n) != n) {
      session->socket->closed.store(1);
      return false;
    }
  } else {
    const ssize_t n = send(session->socket->descriptor, v->tail.data() + v->tailSent, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      session->socket->closed.store(1);
      return false;
    }
    if (n > 0) v->tailSent += static_cast<size_t>(n);
    if (v->tailSent < v->tail.size()) {
      if (Elapsed(v->tailSince) >= kTailWaitMs) session->socket->closed.store(1);
      return false;
    }
  }
  v->tail.clear();
  v->tailSent = 0;
  return true;
}

// A frame goes out whole or not at all; false only when the connection failed mid-frame.
// *sent tells whether it went (the rest of a frame sent in part follows at the next steps).
bool SendFrame(ServerSession* session, VideoSession* v, uint8_t channel, uint32_t sequence, uint32_t sendTime,
               int32_t bytesPerPacket, bool* sent) {
  *sent = false;
  const int32_t length = bytesPerPacket > kVideoMinPacketBytes ? bytesPerPacket : kVideoMinPacketBytes;
  uint8_t head[12];
  head[0] = '$';
  head[1] = channel;
  head[2] = static_cast<uint8_t>(length >> 8);
  head[3] = static_cast<uint8_t>(length);
  for (int k = 0; k < 4; ++k) head[4 + k] = static_cast<uint8_t>(sequence >> (24 - 8 * k));
  for (int k = 0; k < 4; ++k) head[8 + k] = static_cast<uint8_t>(sendTime >> (24 - 8 * k));
  const int32_t filler = sequence == kVideoEndSequence ? 0 : length - 8;
  if (filler > v->fillerBytes) {
    // The shared buffer only grows and a fetched one stays valid: fetch once per size.
    v->filler = GetRandomBuffer(filler);
    v->fillerBytes = v->filler != nullptr ? filler : 0;
  }
  const uint8_t* rest = filler > 0 ? v->filler : nullptr;
  if (filler > 0 && rest == nullptr) return true;  // tried again at the next step
  iovec parts[2] = {{head, sizeof head}, {const_cast<uint8_t*>(rest), static_cast<size_t>(filler)}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = filler > 0 ? 2 : 1;
  const size_t total = sizeof head + static_cast<size_t>(filler);
  ssize_t n = sendmsg(session->socket->descriptor, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;  // nothing went: retry
    session->socket->closed.store(1);
    return false;
  }
  if (static_cast<size_t>(n) < total) {
    // Part of a frame is out: the rest must follow before anything else, within a bound.
    v->tail.assign(reinterpret_cast<const char*>(head), sizeof head);
    if (filler > 0) v->tail.append(reinterpret_cast<const char*>(rest), static_cast<size_t>(filler));
    v->tailSent = static_cast<size_t>(n);
    v->tailSince = GetMsClock();
    if (!FlushTail(session, v, v->pacer == nullptr) && session->socket->closed.load()) return false;
  }
  *sent = true;
  return true;
}

// Sends what is due of one stream; true when a packet or end frame went (or was skipped).
bool SendDuePacket(ServerSession* session, VideoSession* v, VideoStream* s, int streamIndex) {
  if (s->done) return false;
  if (s->packetsPerSecond == 0) {
    s->done = 1;
    return false;
  }
  if (!v->tail.empty()) {
    // Nothing goes out between the parts of a frame.
    v->blocked = true;
    return false;
  }
  const uint32_t now = Elapsed(v->start);
  if (s->nextPacket < s->packetCount) {
    const int64_t due = VideoPacketTimeMs(s->packetsPerSecond, s->nextPacket);
    if (static_cast<int64_t>(now) < due) return false;
    if (s->dropThresholdMs >= 1 && static_cast<int64_t>(now) - due > s->dropThresholdMs) {
      LogPrintf("VideoTestServer: Dropping packet %lld stream %d\n", static_cast<long long>(s->nextPacket), streamIndex);
      ++s->nextPacket;
      return true;
    }
    bool sent = false;
    if (!SendFrame(session, v, s->channel, static_cast<uint32_t>(s->nextPacket), now, s->bytesPerPacket, &sent)) return false;
    if (!sent) {
      v->blocked = true;
      return false;
    }
    ++s->nextPacket;
    if (s->nextPacket == s->packetCount)
      LogPrintf("VideoTestServer: Sent last packet (%lld) at %ums(%lldms)\n", static_cast<long long>(s->nextPacket - 1),
                now, static_cast<long long>(due));
    return true;
  }
  bool sent = false;
  if (!SendFrame(session, v, s->channel, kVideoEndSequence, now, kVideoMinPacketBytes, &sent)) {
    s->done = 1;
    return false;
  }
  if (sent) s->done = 1;
  else v->blocked = true;
  return sent;
}

// Ms until a stream has something due (0 now), at most the idle wait.
uint32_t NextDueMs(VideoSession* v) {
  if (!(v->flags & kFlagStreamWanted)) return kIdleWaitMs;
  if (v->blocked) return 1;  // try the full socket again soon
  int64_t wait = kIdleWaitMs;
  const int64_t now = Elapsed(v->start);
  for (const VideoStream* s : {&v->video, &v->audio}) {
    if (s->done) continue;
    if (s->packetsPerSecond == 0 || s->nextPacket >= s->packetCount) return 0;
    const int64_t due = VideoPacketTimeMs(s->packetsPerSecond, s->nextPacket) - now;
    wait = std::min(wait, std::max<int64_t>(due, 0));
  }
  return static_cast<uint32_t>(wait);
}

// One streaming step; the ms the caller may wait (for a request) before the next one.
uint32_t StepStreaming(ServerSession* session, VideoSession* v) {
  v->blocked = false;
  if (session->socket->closed.load() || (v->video.done && v->audio.done && (v->flags & kFlagStreamStarted)))
    v->flags &= static_cast<uint8_t>(~kFlagStreamWanted);
  if ((v->flags & kFlagStreamWanted) && !(v->flags & kFlagStreamStarted)) {
    SleepMs(1);
    v->flags |= kFlagStreamStarted;
    v->start = GetMsClock();
    for (VideoStream* s : {&v->video, &v->audio}) {
      s->nextPacket = 0;
      s->packetCount = static_cast<int64_t>(s->packetsPerSecond) * v->durationMs / 1000;
      s->done = 0;
    }
    v->video.channel = kVideoChannel;
    v->audio.channel = kAudioChannel;
  }
  if ((v->flags & kFlagStreamWanted) && !FlushTail(session, v, false)) {
    if (session->socket->closed.load()) v->flags &= static_cast<uint8_t>(~kFlagStreamWanted);
    else v->blocked = true;
  }
  if (v->flags & kFlagStreamWanted) {
    // Alternating audio and video, until neither has a packet due now (bounded per step).
    for (int rounds = 0; rounds < 4096; ++rounds) {
      const bool audio = SendDuePacket(session, v, &v->audio, 0);
      const bool video = SendDuePacket(session, v, &v->video, 1);
      if (!audio && !video) break;
    }
  } else if (v->flags & kFlagStreamStarted) {
    v->flags &= static_cast<uint8_t>(~kFlagStreamStarted);
  }
  // Instead of a fixed sleep per step, the session waits for the next due packet or a request:
  // fewer wake-ups per session, and a request is answered when it comes.
  return std::max<uint32_t>(NextDueMs(v), 1);
}

void FreeVideoSession(void* data) { delete static_cast<VideoSession*>(data); }

// ---- The pacer ----

void* VideoPacerRun(void* argument) {
  auto* pacer = static_cast<VideoPacer*>(argument);
  std::unique_lock<std::mutex> lock(pacer->mutex);
  while (!pacer->stop) {
    uint32_t waitMs = kIdleWaitMs;
    for (size_t i = 0; i < pacer->sessions.size();) {
      VideoPacer::Entry& entry = pacer->sessions[i];
      const uint32_t now = GetMsClock();
      const int32_t ahead = static_cast<int32_t>(entry.dueAt - now);
      if (ahead > 0) {
        waitMs = std::min(waitMs, static_cast<uint32_t>(ahead));
        ++i;
        continue;
      }
      VideoSession* v = entry.v;
      // A session answering a request (which may wait on its socket) is stepped at the next tick.
      if (!v->lock.try_lock()) {
        waitMs = 1;
        ++i;
        continue;
      }
      bool streaming = false;
      if (v->flags & kFlagStreamWanted) {
        const uint32_t step = StepStreaming(entry.session, v);
        entry.dueAt = now + step;
        waitMs = std::min(waitMs, step);
        streaming = (v->flags & kFlagStreamWanted) != 0;
      }
      v->lock.unlock();
      if (streaming) {
        ++i;
      } else {
        v->paced = false;
        pacer->sessions[i] = pacer->sessions.back();
        pacer->sessions.pop_back();
      }
    }
    // Up to the ms tick at which the next frame is due (the ms clock counts monotonic ms), not
    // a wait from now, which would make every frame up to 1 ms later.
    const auto tick = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    pacer->wake.wait_until(lock, std::chrono::steady_clock::time_point(tick + std::chrono::milliseconds(waitMs)));
  }
  lock.unlock();
  delete pacer;
  UnregisterThreadLog();
  return nullptr;
}

// Hands a streaming session to the pacer (once).
void PaceSession(VideoPacer* pacer, ServerSession* session, VideoSession* v) {
  std::lock_guard<std::mutex> lock(pacer->mutex);
  if (v->paced) return;
  v->paced = true;
  pacer->sessions.push_back({session, v, GetMsClock()});
  pacer->wake.notify_one();
}

void UnpaceSession(VideoPacer* pacer, VideoSession* v) {
  std::lock_guard<std::mutex> lock(pacer->mutex);
  if (!v->paced) return;
  v->paced = false;
  for (size_t i = 0; i < pacer->sessions.size(); ++i) {
    if (pacer->sessions[i].v == v) {
      pacer->sessions[i] = pacer->sessions.back();
      pacer->sessions.pop_back();
      break;
    }
  }
}

int32_t PacerSessions(VideoPacer* pacer) {
  std::lock_guard<std::mutex> lock(pacer->mutex);
  return pacer->owners - 1;  // less the server's own hold
}

void HoldPacer(VideoPacer* pacer) {
  std::lock_guard<std::mutex> lock(pacer->mutex);
  ++pacer->owners;
}

// The last owner's release ends the pacer's thread, which frees it.
void ReleasePacer(VideoPacer* pacer) {
  std::lock_guard<std::mutex> lock(pacer->mutex);
  if (--pacer->owners == 0) {
    pacer->stop = true;
    pacer->wake.notify_one();
  }
}

VideoPacer* StartPacer() {
  auto* pacer = new (std::nothrow) VideoPacer();
  if (pacer == nullptr) return nullptr;
  if (StartEngineThread(VideoPacerRun, pacer, 0, nullptr) == 0) {
    delete pacer;
    return nullptr;  // the sessions pace themselves
  }
  return pacer;
}

// The first pacer with room, started when needed; when all are full, the least busy.
VideoPacer* ChoosePacer(VideoPacer* (&pacers)[kVideoPacers]) {
  int least = -1;
  int32_t leastSessions = 0;
  for (int i = 0; i < kVideoPacers; ++i) {
    if (pacers[i] == nullptr) {
      pacers[i] = StartPacer();
      return pacers[i];
    }
    const int32_t n = PacerSessions(pacers[i]);
    if (n < kSessionsPerPacer) return pacers[i];
    if (least < 0 || n < leastSessions) {
      least = i;
      leastSessions = n;
    }
  }
  return pacers[least];
}

EngineError TerminateLocked(VideoServer* server) {
  if (!CheckHandle(server, TAG_VIDEO_SERVER)) return ERR_INVALID_HANDLE;
  TerminateHandleRun(&server->head, kServerTerminatingText, kServerTerminatedText, kServerTerminateStepMs);
  if (gSlot == server) gSlot = nullptr;
  server->head.tag = 0;
  delete server;
  return ERR_NONE;
}

EngineError CreateLocked(VideoServer** out, uint16_t port) {
  if (gSlot != nullptr && gSlot->port == port && port != 0) {
    *out = gSlot;
    return ERR_NONE;
  }
  if (gSlot != nullptr) TerminateLocked(gSlot);
  auto* server = new (std::nothrow) VideoServer();
  if (server == nullptr) return ERR_NO_RESOURCE;
  server->head.tag = TAG_VIDEO_SERVER;
  server->port = port;
  if (StartHandleThread(&server->head, VideoTestServerRun, server, 0, nullptr) != ERR_NONE) {
    server->head.tag = 0;
    delete server;
    return ERR_THREAD_START;
  }
  gSlot = server;
  *out = server;
  return ERR_NONE;
}

}  // namespace

// ---- Parsing ----------------------------------------------------------------------------------------

uint32_t MatchVideoKeyword(const char* line) {
  static const char* const kWords[] = {"SETUP", "DESCRIBE", "PLAY", "TEARDOWN", "OPTIONS", "CSeq:", "Session"};
  if (line == nullptr) return 0;
  for (uint32_t i = 0; i < 7; ++i)
    if (strncasecmp(line, kWords[i], strlen(kWords[i])) == 0) return i + 1;
  return 0;
}

void ParseVideoUrl(const char* line, VideoUrlSettings* settings, bool* clamped) {
  *clamped = false;
  if (line == nullptr) return;
  const char* p = strstr(line, "//");
  if (p == nullptr) return;
  p += 2;
  while (*p != '\0' && *p != ' ') {
    const char c = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    ++p;
    if (c == 'v') {
      ReadStream(&p, &settings->video, clamped);
    } else if (c == 'a') {
      ReadStream(&p, &settings->audio, clamped);
    } else if (c == 't') {
      int64_t v = 0;
      if (ReadNumber(&p, 0, kVideoMaxDurationMs, &v, clamped)) settings->durationMs = static_cast<uint32_t>(v);
    }
  }
}

int64_t VideoPacketTimeMs(int32_t packetsPerSecond, int64_t index) {
  if (packetsPerSecond <= 0) return 0;
  return (packetsPerSecond / 2 + index * 1000) / packetsPerSecond;
}

// ---- Threads ----------------------------------------------------------------------------------------

void* VideoTestServerRun(void* argument) {
  auto* server = static_cast<VideoServer*>(argument);
  SocketRecord* listener = SocketCreateBind(SOCK_STREAM, IPPROTO_TCP, server->port, 1);
  if (listener == nullptr) LogString("VideoTestServerRun: failed to create socket\n");
  server->listenSocket = listener;
  ListenPortEntry* registered = nullptr;
  bool listening = false;
  if (listener != nullptr) {
    SocketSetNonBlocking(listener, 1);
    if (listen(listener->descriptor, kVideoListenBacklog) != 0) {
      LogString("VideoTestServerRun: listen failed on port\n");
    } else {
      sockaddr_in local{};
      socklen_t length = sizeof local;
      uint16_t bound = server->port;
      if (getsockname(listener->descriptor, reinterpret_cast<sockaddr*>(&local), &length) == 0) bound = ntohs(local.sin_port);
      registered = RegisterListenPort(listener->descriptor, bound, LISTEN_PROTOCOL_TCP, ntohl(local.sin_addr.s_addr));
      LogPrintf("VideoTestServerRun: listening on port %d\n", bound);
      server->boundPort.store(bound);
      listening = true;
    }
  }
  VideoPacer* pacers[kVideoPacers] = {};
  while (listening && !server->head.stopRequest.load()) {
    if (SelectReadable(listener->descriptor, 0, 100000) <= 0) continue;
    for (int taken = 0; taken < kVideoListenBacklog && !server->head.stopRequest.load(); ++taken) {
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      int fd = accept4(listener->descriptor, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
      if (fd < 0) break;
      SocketRecord* connection = SocketAlloc();
      auto* record = connection != nullptr ? new (std::nothrow) VideoSession() : nullptr;
      if (record == nullptr) {
        if (connection != nullptr) SocketClose(connection);
        close(fd);
        continue;
      }
      connection->descriptor = fd;
      connection->address = peer;
      SetNoSigPipe(fd);
      // Paced frames go out when due: without this the first frame after an answer waits for
      // the peer's delayed ACK (about 40 ms), which shows up as the stream's delay and jitter.
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      record->durationMs = kVideoDefaultDurationMs;
      record->video.bytesPerPacket = 160;
      record->audio.bytesPerPacket = 32;
      VideoPacer* pacer = ChoosePacer(pacers);
      record->pacer = pacer;
      if (pacer != nullptr) HoldPacer(pacer);
      if (StartServerSession(connection, ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port), 0, &gSessions,
                             VideoTestServerSession, "VideoTestServerSession", kVideoSessionTimeoutMs, record) == nullptr) {
        if (pacer != nullptr) ReleasePacer(pacer);
        delete record;
      } else {
        // The session's thread frees it.
      }
    }
  }
  for (VideoPacer* pacer : pacers)
    if (pacer != nullptr) ReleasePacer(pacer);  // each runs on while its sessions stream
  if (registered != nullptr) UnregisterListenPort(registered);
  server->listenSocket = nullptr;
  if (listener != nullptr) SocketClose(listener);
  server->ended.store(1);
  UnregisterThreadLog();
  server->head.running.store(0);
  return nullptr;
}

void* VideoTestServerSession(void* argument) {
  auto* session = static_cast<ServerSession*>(argument);
  BeginServerSession(session);
  auto* v = static_cast<VideoSession*>(session->privateData);
  session->freePrivate = FreeVideoSession;
  v->start = GetMsClock();
  SocketSetNonBlocking(session->socket, 1);
  char buffer[kVideoReadBytes];
  for (;;) {
    if (session->socket->closed.load()) break;
    uint32_t waitMs = 0;
    bool stop = false;
    bool streaming = false;
    {
      std::lock_guard<std::mutex> lock(v->lock);
      if (v->flags & kFlagTeardown) break;
      ssize_t n = recv(session->socket->descriptor, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        ParseBytes(session, v, buffer, static_cast<int32_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        session->socket->closed.store(1);
        StepStreaming(session, v);
        stop = true;
      }
      if (!stop) {
        waitMs = StepStreaming(session, v);
        streaming = (v->flags & kFlagStreamWanted) != 0;
        if (Elapsed(v->start) > v->durationMs + kVideoSessionGraceMs) stop = true;
      }
    }
    if (stop) break;
    if (streaming && v->pacer != nullptr) {
      // The pacer sends the frames; this thread waits for requests (and checks the bounds).
      PaceSession(v->pacer, session, v);
      waitMs = kPacedWaitMs;
    }
    pollfd p{session->socket->descriptor, POLLIN, 0};
    poll(&p, 1, static_cast<int>(waitMs));
  }
  if (v->pacer != nullptr) {
    UnpaceSession(v->pacer, v);
    ReleasePacer(v->pacer);
    v->pacer = nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(v->lock);
    if (v->flags & kFlagStreamWanted) v->flags &= static_cast<uint8_t>(~kFlagStreamWanted);
    // The streaming step clears the started mark once streaming is no longer wanted.
    for (uint32_t waited = 0; (v->flags & kFlagStreamStarted) && waited < kVideoStopWaitMs; waited += 100) {
      StepStreaming(session, v);
    }
  }
  EndServerSession(session);
  LogString("VideoTestThread exiting\n");
  return nullptr;
}

// ---- Servers ----------------------------------------------------------------------------------------

EngineError CreateVideoServer(VideoServer** out, uint16_t port, int32_t echo) {
  if (out == nullptr) return ERR_INVALID_PARAM;
  ApplyEchoArgument(echo);
  std::lock_guard<std::mutex> lock(gSlotMutex);
  return CreateLocked(out, port);
}

EngineError TerminateVideoServer(VideoServer* server) {
  if (!CheckHandle(server, TAG_VIDEO_SERVER)) return ERR_INVALID_HANDLE;
  std::lock_guard<std::mutex> lock(gSlotMutex);
  return TerminateLocked(server);
}

uint16_t WaitVideoServerListening(VideoServer* server, uint32_t timeoutMs) {
  if (!CheckHandle(server, TAG_VIDEO_SERVER)) return 0;
  const uint32_t start = GetMsClock();
  while (server->boundPort.load() == 0 && !server->ended.load() && Elapsed(start) < timeoutMs) SleepMs(5);
  return server->boundPort.load();
}

void ApplyVideoServer(uint8_t wanted, uint16_t port) {
  std::lock_guard<std::mutex> lock(gSlotMutex);
  if (!wanted || port == 0) {
    if (gSlot != nullptr) TerminateLocked(gSlot);
    return;
  }
  VideoServer* server = nullptr;
  CreateLocked(&server, port);
}

VideoServer* GetVideoServer() {
  std::lock_guard<std::mutex> lock(gSlotMutex);
  return gSlot;
}

// ---- In the server program ----------------------------------------------------------------------

namespace {

class VideoFamily : public ServerFamily {
 public:
  ~VideoFamily() override { Stop(); }
  const char* Name() const override { return "video"; }
  const char* Usage() const override {
    return "  --video-port N      RTSP video test port (default: the satellite configuration's; 0 any)\n";
  }
  int TakeOption(const std::string& word, const char* value) override {
    if (word != "--video-port") return 0;
    return ParseServerPort(value, &port_) ? 2 : -1;
  }
  bool Start(const ServerProgramContext& context, std::vector<ServerListener>* opened, std::string* error) override {
    const ServerConfig& sat = context.parent->satelliteConfig;
    const bool offered = ((sat.plugins >> SERVER_PLUGIN_VIDEO) & 1u) != 0 && sat.videoPort != 0;
    // Without the option, only what the parent offers is served.
    if (port_ < 0 && !offered) return true;
    const int32_t port = port_ >= 0 ? port_ : sat.videoPort;
    if (CreateVideoServer(&server_, static_cast<uint16_t>(port), -1) != ERR_NONE) {
      *error = "cannot start the video server";
      return false;
    }
    const uint16_t bound = WaitVideoServerListening(server_, 5000);
    if (bound == 0) {
      *error = "the video server cannot listen on " + context.address;
      return false;
    }
    opened->push_back({"rtsp", "tcp", bound});
    return true;
  }
  void Stop() override {
    if (server_ != nullptr) TerminateVideoServer(server_);
    server_ = nullptr;
  }

 private:
  int32_t port_ = -1;
  VideoServer* server_ = nullptr;
};

}  // namespace

std::unique_ptr<ServerFamily> MakeVideoFamily() { return std::make_unique<VideoFamily>(); }
