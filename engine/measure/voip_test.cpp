#include "engine/measure/voip_test.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/runtime/agent_state.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/codec.h"
#include "engine/runtime/error_report.h"
#include "engine/runtime/log.h"
#include "engine/runtime/report.h"
#include "engine/runtime/rtt_sampler.h"
#include "engine/runtime/server_config.h"
#include "engine/runtime/socket.h"
#include "engine/runtime/stream.h"
#include "engine/runtime/text.h"

namespace {

constexpr int32_t kReceiveBytes = 2000;
constexpr int32_t kRequestBytes = 512;

VoipTest* Checked(VoipTest* test) { return CheckHandle(test, TAG_VOIP_TEST); }

uint32_t Elapsed(uint32_t since) { return GetMsClock() - since; }

bool StopAsked(VoipTest* t) {
  // The remote agent's stop-all joins the stop request (never clears it).
  if (IsStopAllSet() != 0) t->head.stopRequest.fetch_or(1);
  return t->head.stopRequest.load() != 0;
}

int32_t MsSinceCreated(const VoipTest* t) { return static_cast<int32_t>(Elapsed(t->created)); }

std::string Dotted(uint32_t address) {
  in_addr a{};
  a.s_addr = htonl(address);
  char text[INET_ADDRSTRLEN] = "0.0.0.0";
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

const char* HostOf(const ServerRecord* server) {
  return server != nullptr && server->host != nullptr ? server->host : "";
}

uint32_t RandomWord() {
  uint32_t word = 0;
  if (getrandom(&word, sizeof word, 0) != static_cast<ssize_t>(sizeof word)) {
    word = GetMsClock() * 2654435761u ^ static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&word));
  }
  return word;
}

uint8_t NextFiller(VoipTest* t) {
  t->fillerState = t->fillerState * 1103515245u + 12345u;
  return static_cast<uint8_t>(t->fillerState >> 16);
}

void WriteHead(DataOutputStream* s, const VoipTest* t, uint16_t type) {
  DataOutWriteUInt16(s, type);
  DataOutWriteUInt32(s, t->keyA);
  DataOutWriteUInt32(s, t->keyB);
}

bool SendStream(SocketRecord* socket, const DataOutputStream* s) {
  if (socket == nullptr || s->data == nullptr) return false;
  ssize_t n = sendto(socket->descriptor, s->data, static_cast<size_t>(s->position), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&socket->address), sizeof socket->address);
  return n == s->position;
}

// A UDP socket towards the server's port, non-blocking. Answers are taken from any source (a
// multi-homed server may answer from another address): the session key decides.
SocketRecord* OpenDirectionSocket(const ServerRecord* server, uint16_t port) {
  SocketRecord* s = UdpSocketCreate(Dotted(ResolveServer(server)).c_str(), port, 0);
  if (s == nullptr) return nullptr;
  SocketSetNonBlocking(s, 1);
  return s;
}

void CloseDirection(VoipDirectionStats* d) {
  if (d->socket != nullptr) {
    SocketClose(d->socket);
    d->socket = nullptr;
  }
}

VoipStatsSettings StatsSettings(const VoipTest* t) {
  VoipStatsSettings s;
  s.packets = t->packetsPerTest;
  s.discardMs = t->discardMs;
  s.lossWindow = t->lossWindow;
  s.jitterMethod = t->jitterMethod;
  return s;
}

// A start that stayed unanswered after its tries.
void FailSessionStart(VoipTest* t, VoipDirectionStats* d) {
  SetLastEngineError(ERR_SERVER_UNREACHABLE);
  LogPrintf("VOIPTest: Ms%05d  failed to start data session\n", MsSinceCreated(t));
  if (t->reportServer != nullptr) {
    PostPluginError(t->reportServer, REPORT_PLUGIN_VOIP, 1, HostOf(t->testServer));
  }
  CloseDirection(d);
  d->state.store(VOIP_DIR_DONE);
}

// ---- Messages ----

bool ReadHead(const uint8_t* bytes, int32_t n, const VoipTest* t, uint16_t* type,
              DataInputStream* in) {
  InitDataInputStream(in, bytes, static_cast<uint32_t>(n));
  uint32_t a = 0, b = 0;
  if (!DataInReadUInt16(in, type) || !DataInReadUInt32(in, &a) || !DataInReadUInt32(in, &b)) {
    return false;
  }
  return a == t->keyA && b == t->keyB;
}

void ProcessReportPage(VoipTest* t, DataInputStream* in) {
  uint32_t value = 0;
  while (DataInReadUInt32(in, &value)) {
    if (value == kVoipPageEntryStop) break;
    uint32_t arrival = kVoipNotReceived;
    if (value == kVoipPageEntryLost || value == 0) {
      arrival = kVoipNotReceived;
    } else if (value & 0x80000000u) {
      LogPrintf("ProcessReportPage: unknown received time = %d\r\n", static_cast<int32_t>(value));
    } else {
      arrival = value - 1;  // the server sends its arrival time plus one
    }
    if (t->tableFill < t->packetsPerTest) t->up.arrivalTimes[t->tableFill] = arrival;
    ++t->tableFill;
  }
}

// Answers on the upstream socket: 2 and 5, each only in the state that waits for it.
void HandleUpstreamMessage(VoipTest* t, const uint8_t* bytes, int32_t n) {
  uint16_t type = 0;
  DataInputStream in;
  if (!ReadHead(bytes, n, t, &type, &in)) return;
  VoipDirectionStats& up = t->up;
  if (type == VOIP_MSG_UP_STARTED && up.state.load() == VOIP_DIR_WAIT_START) {
    LogPrintf("VOIPTest: Ms%05d  Send Session started OK\n", MsSinceCreated(t));
    up.startTime = t->upSendStart = GetMsClock();
    t->nextPacket = 0;
    up.retries = 0;  // the page requests get their own tries
    up.state.store(VOIP_DIR_STREAMING);
    return;
  }
  const uint32_t s = up.state.load();
  if (type == VOIP_MSG_PAGE && (s == VOIP_DIR_ASK_PAGE || s == VOIP_DIR_WAIT_PAGE)) {
    uint32_t page = 0;
    if (!DataInReadUInt32(&in, &page) || page != t->nextReportPage) return;
    if (in.position < in.length) {
      ProcessReportPage(t, &in);
      ++t->nextReportPage;
      up.state.store(VOIP_DIR_ASK_PAGE);
    } else {
      up.state.store(VOIP_DIR_COMPUTE);
    }
    up.retries = 0;
  }
}

// Answers on the downstream socket: 4098, then data.
void HandleDownstreamMessage(VoipTest* t, const uint8_t* bytes, int32_t n) {
  uint16_t type = 0;
  DataInputStream in;
  if (!ReadHead(bytes, n, t, &type, &in)) return;
  VoipDirectionStats& down = t->down;
  if (type == VOIP_MSG_DOWN_STARTED && down.state.load() == VOIP_DIR_WAIT_START) {
    LogPrintf("VOIPTest: Ms%05d  Receive Session started OK\n", MsSinceCreated(t));
    down.startTime = down.timer = GetMsClock();
    down.retries = 0;
    down.state.store(VOIP_DIR_STREAMING);
    return;
  }
  if (type == VOIP_MSG_DATA && down.state.load() == VOIP_DIR_STREAMING) {
    uint32_t zero = 0, sendTime = 0, index = 0;
    if (!DataInReadUInt32(&in, &zero) || !DataInReadUInt32(&in, &sendTime) ||
        !DataInReadUInt32(&in, &index)) {
      return;
    }
    const uint32_t now = GetMsClock();
    down.timer = now;
    if (index >= t->packetsPerTest) return;
    if (down.arrivalTimes[index] != kVoipNotReceived) return;  // a repeat counts once
    down.sentTimes[index] = sendTime;
    down.arrivalTimes[index] = now - down.startTime;
    ++down.packetsReceived;
  }
}

void PollDirection(VoipTest* t, VoipDirectionStats* d, bool upstream) {
  if (d->socket == nullptr) return;
  uint8_t buffer[kReceiveBytes];
  int32_t n = SocketRecv(d->socket, 0, 100, buffer, sizeof buffer);
  // A refused port may come back as an error; the time-outs decide instead.
  if (n < 0) {
    d->socket->closed.store(0);
    return;
  }
  if (n == 0) return;
  if (upstream) {
    HandleUpstreamMessage(t, buffer, n);
  } else {
    HandleDownstreamMessage(t, buffer, n);
  }
}

// ---- Upstream ----

bool SendUpstreamStart(VoipTest* t) {
  DataOutputStream s{};
  if (InitDataOutputStream(&s, kRequestBytes) == nullptr) return false;
  WriteHead(&s, t, VOIP_MSG_START_UP);
  DataOutWriteUInt32(&s, 0);
  DataOutWriteUInt32(&s, t->packetsPerTest);
  DataOutWriteUInt32(&s, static_cast<uint32_t>(t->duration));
  DataOutWriteUInt32(&s, static_cast<uint32_t>(t->bytesPerPacket));
  const bool ok = SendStream(t->up.socket, &s);
  free(s.data);
  return ok;
}

bool SendPageRequest(VoipTest* t) {
  DataOutputStream s{};
  if (InitDataOutputStream(&s, kRequestBytes) == nullptr) return false;
  WriteHead(&s, t, VOIP_MSG_PAGE_REQUEST);
  DataOutWriteUInt32(&s, t->nextReportPage);
  const bool ok = SendStream(t->up.socket, &s);
  free(s.data);
  return ok;
}

void SendUpstreamPacket(VoipTest* t) {
  VoipDirectionStats& up = t->up;
  const uint32_t index = t->nextPacket;
  const uint64_t due = static_cast<uint64_t>(index) * 1000u / static_cast<uint32_t>(t->packetsPerSecond);
  // The schedule runs from the session start, so a late packet does not shift later ones.
  while (Elapsed(t->upSendStart) < due && !StopAsked(t)) SleepMs(1);
  if (t->head.stopRequest.load() != 0) return;
  const int32_t length = t->bytesPerPacket > 18 ? t->bytesPerPacket : 18;
  DataOutputStream s{};
  if (InitDataOutputStream(&s, t->bytesPerPacket + 20) != nullptr) {
    WriteHead(&s, t, VOIP_MSG_DATA);
    DataOutWriteUInt32(&s, 0);
    up.sentTimes[index] = Elapsed(t->upSendStart);
    DataOutWriteUInt32(&s, index);
    while (s.position < length) DataOutWriteUInt8(&s, NextFiller(t));
    SendStream(up.socket, &s);
    free(s.data);
  }
  t->nextPacket = index + 1;
  up.progress.store(RoundedMulDiv(t->nextPacket, 100, t->packetsPerTest));
  if (t->nextPacket >= t->packetsPerTest) {
    up.timer = GetMsClock();
    up.state.store(VOIP_DIR_DRAINING);
  }
}

void UpstreamStep(VoipTest* t) {
  VoipDirectionStats& up = t->up;
  switch (up.state.load()) {
    case VOIP_DIR_START: {
      if (up.socket == nullptr) {
        if (!GetServerConfig(t->upServer)) {
          LogPrintf("Failed getting configuration of server '%s'\n", HostOf(t->testServer));
          SetLastEngineError(ERR_SERVER_UNREACHABLE);
          t->directionFailed.store(1);
          up.state.store(VOIP_DIR_DONE);
          return;
        }
        up.port = t->upServer->config.voipPort;
        up.socket = OpenDirectionSocket(t->upServer, up.port);
        if (up.socket == nullptr) {
          LogString("Failed to create UDP socket\n");
          SetLastEngineError(ERR_SOCKET_OPEN);
          t->directionFailed.store(1);
          up.state.store(VOIP_DIR_DONE);
          return;
        }
      }
      // A retry goes out on the open socket, from the same client port.
      SendUpstreamStart(t);
      LogPrintf("VOIPTest: Ms%05d  Start Send Session. Server IP=%s UDP port=%d\n",
                MsSinceCreated(t), Dotted(ResolveServer(t->upServer)).c_str(), up.port);
      up.timer = GetMsClock();
      up.state.store(VOIP_DIR_WAIT_START);
      return;
    }
    case VOIP_DIR_WAIT_START:
      if (Elapsed(up.timer) >= t->replyTimeout) {
        if (up.retries++ < kVoipStartTries - 1) {
          up.state.store(VOIP_DIR_START);
        } else {
          FailSessionStart(t, &up);
        }
      }
      return;
    case VOIP_DIR_STREAMING:
      SendUpstreamPacket(t);
      return;
    case VOIP_DIR_DRAINING:
      if (Elapsed(up.timer) >= kVoipDrainMs) up.state.store(VOIP_DIR_ASK_PAGE);
      return;
    case VOIP_DIR_ASK_PAGE:
      SendPageRequest(t);
      up.timer = GetMsClock();
      up.state.store(VOIP_DIR_WAIT_PAGE);
      return;
    case VOIP_DIR_WAIT_PAGE:
      if (Elapsed(up.timer) >= t->replyTimeout) {
        if (up.retries++ < kVoipStartTries - 1) {
          up.state.store(VOIP_DIR_ASK_PAGE);
        } else {
          LogPrintf("VoIP: failed to retrieve upstream report page %d\n", t->nextReportPage);
          SetLastEngineError(ERR_NO_DATA);
          CloseDirection(&up);
          up.state.store(VOIP_DIR_DONE);
        }
      }
      return;
    case VOIP_DIR_COMPUTE:
      ComputeVoipDirectionStats(&up, StatsSettings(t), "Upstream");
      up.resultFlag.store(1);
      CloseDirection(&up);
      up.progress.store(100);
      up.state.store(VOIP_DIR_DONE);
      return;
    default:
      return;
  }
}

// ---- Downstream ----

bool SendDownstreamStart(VoipTest* t) {
  DataOutputStream s{};
  if (InitDataOutputStream(&s, kRequestBytes) == nullptr) return false;
  WriteHead(&s, t, VOIP_MSG_START_DOWN);
  DataOutWriteUInt32(&s, static_cast<uint32_t>(t->bytesPerPacket));
  DataOutWriteUInt32(&s, static_cast<uint32_t>(t->duration));
  DataOutWriteUInt32(&s, static_cast<uint32_t>(t->packetsPerSecond));
  DataOutWriteUInt16(&s, t->dscp);
  const bool ok = SendStream(t->down.socket, &s);
  free(s.data);
  return ok;
}

void DownstreamStep(VoipTest* t) {
  VoipDirectionStats& down = t->down;
  switch (down.state.load()) {
    case VOIP_DIR_START: {
      if (down.socket == nullptr) {
        if (!GetServerConfig(t->downServer)) {
          LogPrintf("Failed getting configuration of server '%s'\n", HostOf(t->testServer));
          SetLastEngineError(ERR_SERVER_UNREACHABLE);
          t->directionFailed.store(1);
          down.state.store(VOIP_DIR_DONE);
          return;
        }
        down.port = t->downServer->config.voipUploadPort;
        if (down.port == 0) {  // the server offers no downstream test
          down.state.store(VOIP_DIR_DONE);
          return;
        }
        down.socket = OpenDirectionSocket(t->downServer, down.port);
        if (down.socket == nullptr) {
          LogString("Failed to create UDP socket\n");
          SetLastEngineError(ERR_SOCKET_OPEN);
          t->directionFailed.store(1);
          down.state.store(VOIP_DIR_DONE);
          return;
        }
      }
      SendDownstreamStart(t);
      LogPrintf("VOIPTest: Ms%05d  Start Receive Session. Server IP=%s UDP port=%d\n",
                MsSinceCreated(t), Dotted(ResolveServer(t->downServer)).c_str(), down.port);
      down.timer = GetMsClock();
      down.state.store(VOIP_DIR_WAIT_START);
      return;
    }
    case VOIP_DIR_WAIT_START:
      if (Elapsed(down.timer) >= t->replyTimeout) {
        if (down.retries++ < kVoipStartTries - 1) {
          down.state.store(VOIP_DIR_START);
        } else {
          FailSessionStart(t, &down);
        }
      }
      return;
    case VOIP_DIR_STREAMING:
      down.progress.store(RoundedMulDiv(down.packetsReceived, 100, t->packetsPerTest));
      if (down.packetsReceived >= t->packetsPerTest || Elapsed(down.timer) >= t->replyTimeout) {
        down.resultFlag.store(1);
        down.progress.store(100);
        ComputeVoipDirectionStats(&down, StatsSettings(t), "Downstream");
        LogPrintf("VOIP download: %d of %d packets received\r\n", down.packetsReceived,
                  t->packetsPerTest);
        CloseDirection(&down);
        down.state.store(VOIP_DIR_DONE);
      }
      return;
    default:
      return;
  }
}

void* VoipDownstreamThread(void* argument) {
  VoipTest* t = static_cast<VoipTest*>(argument);
  // The count was taken by the starter, before this thread existed.
  while (!StopAsked(t) && t->down.state.load() != VOIP_DIR_DONE) {
    PollDirection(t, &t->down, false);
    DownstreamStep(t);
  }
  UnregisterThreadLog();
  t->downstreamThreads.fetch_sub(1);  // the last access to the test
  return nullptr;
}

// ---- Report ----

std::string JitterText(int32_t v) { return v == -1 ? "-1" : FormatVoipTenths(v); }

std::string DirectionKeys(VoipTest* t, const VoipDirectionStats& d, bool upstream, uint32_t mos) {
  const int64_t window = t->lossWindow > 0 ? t->lossWindow : 1;
  const int32_t dist = static_cast<int32_t>(static_cast<int64_t>(d.worstWindow) * 1000 / window);
  const char* p = upstream ? "" : "d";
  std::string k;
  k += FormatText("&voip.%sjitter=%s", p, JitterText(d.jitterAvg).c_str());
  k += FormatText("&voip.%smaxjitter=%s", p, JitterText(d.jitterMax).c_str());
  k += FormatText("&voip.%sloss=%s", p, FormatVoipHundredths(static_cast<int32_t>(d.loss)).c_str());
  k += FormatText("&voip.%smos=%s", p, FormatVoipTenths(static_cast<int32_t>(mos)).c_str());
  k += FormatText("&voip.%s=%s", upstream ? "updistloss" : "downdistloss",
                  FormatVoipTenths(dist).c_str());
  k += FormatText("&voip.%sorder=%s", p, FormatVoipHundredths(static_cast<int32_t>(d.order)).c_str());
  // The downstream discards travel under the upstream's key, after them.
  k += FormatText("&voip.discards=%s", FormatVoipHundredths(static_cast<int32_t>(d.discards)).c_str());
  return k;
}

const char* AlgText(const VoipTest* t) {
  if ((t->options & SIP_OPTION_REPORT_ALG) == 0) return "NA";
  const int32_t alg = t->algResult.load();
  if (alg < 0) return "Err";
  return alg != 0 ? "Y" : "N";
}

std::vector<std::string> ResultItems(VoipTest* t, size_t* pending) {
  std::vector<std::string> items;
  if (t->up.resultFlag.load()) items.push_back(DirectionKeys(t, t->up, true, t->upMos));
  if (t->down.resultFlag.load()) items.push_back(DirectionKeys(t, t->down, false, t->downMos));
  const int64_t bandwidth =
      (static_cast<int64_t>(t->bytesPerPacket) * 8 + 320) * static_cast<int64_t>(t->packetsPerSecond);
  items.push_back(FormatText("&voip.lines=%d&voip.bandwidth=%lld&voip.register=%d&voip.invite=%d"
                             "&voip.bye=%d&voip.sipalgfw=%s",
                             t->lines, static_cast<long long>(bandwidth), t->registerTime.load(),
                             t->inviteTime.load(), t->byeTime.load(), AlgText(t)));
  *pending = items.size();
  if (t->rtt != nullptr && t->rtt->minimum >= 0) {
    const int32_t consistency =
        t->rtt->maximum >= 1 ? static_cast<int32_t>(static_cast<int64_t>(t->rtt->minimum) * 100 / t->rtt->maximum) : -1;
    items.push_back(FormatText("&voip.rttmin=%d&voip.rttmax=%d&voip.rttavg=%d&voip.rttconsistency=%d",
                               t->rtt->minimum, t->rtt->maximum, t->rtt->average, consistency));
  }
  return items;
}

int32_t PutItem(const std::string& item, char* destination, int32_t room) {
  if (item.empty()) return 0;
  if (item.size() <= static_cast<size_t>(room)) {
    memcpy(destination, item.data(), item.size());
    return static_cast<int32_t>(item.size());
  }
  return room < kReportBufferSize ? kReportSectionFlushFirst : 0;
}

int32_t ResultSection(int32_t index, char* destination, int32_t room, void* context) {
  VoipTest* t = Checked(static_cast<VoipTest*>(context));
  if (t == nullptr || destination == nullptr || index < 0) return -1;
  if (index == 0) {
    return FormatReportHead(destination, room, t->task, "voip", HostOf(t->testServer),
                            t->testSpecId, t->reportTestId, t->sid, t->proxy);
  }
  size_t pending = 0;
  const std::vector<std::string> items = ResultItems(t, &pending);
  const size_t k = static_cast<size_t>(index - 1);
  if (k >= items.size()) return -1;
  if (k == 0) {
    std::string joined;
    for (size_t i = 0; i < pending; ++i) joined += items[i];
    SetPendingReportText(joined.c_str());
  }
  return PutItem(items[k], destination, room);
}

struct DetailContext {
  const VoipDirectionStats* d;
  uint32_t packets;
  const char* title;
};

int32_t PacketDetailSection(int32_t index, char* destination, int32_t room, void* context) {
  const DetailContext* c = static_cast<const DetailContext*>(context);
  if (c == nullptr || destination == nullptr || index < 0) return -1;
  const uint32_t shown = c->packets < static_cast<uint32_t>(kVoipPacketDetailMax) ? c->packets : kVoipPacketDetailMax;
  std::string text;
  if (index == 0) {
    text = FormatText("\n%s Voip packet detail\n[Id, tSent, tRecd]\n", c->title);
  } else {
    const uint32_t i = static_cast<uint32_t>(index - 1);
    if (i >= shown) return -1;
    if (c->d->arrivalTimes[i] == kVoipNotReceived) {
      text = FormatText("%u - - \n", i);
    } else {
      text = FormatText("%u %d %d\n", i, static_cast<int32_t>(c->d->sentTimes[i]),
                        static_cast<int32_t>(c->d->arrivalTimes[i]));
    }
  }
  std::string encoded(3 * text.size() + 1, '\0');
  const int32_t n = UrlEncode(encoded.data(), text.c_str());
  encoded.resize(static_cast<size_t>(n));
  return PutItem(encoded, destination, room);
}

int32_t ParseVoipReportReply(const char* body, int32_t length, void* argument, HttpRequest* request) {
  VoipTest* t = Checked(static_cast<VoipTest*>(argument));
  if (t == nullptr) return 0;
  int32_t reportId = -1, testId = -1;
  const int32_t r = ParseReportReply(body, length, &reportId, &testId, request);
  t->reportId = reportId;
  if (testId != -1) t->reportTestId = testId;
  return r;
}

// ---- Run ----

void EndVoipTestSession(VoipTest* t) {
  LogPrintf("EndVoIPTestSession at %s\n", GetUptimeText());
  // The downstream thread leaves first; it is told to by the stop request or its own end.
  while (t->downstreamThreads.load() != 0) SleepMs(1);
  CloseDirection(&t->down);
  CloseDirection(&t->up);
  CloseVoipSipSocket(&t->sip);
}

bool StartDownstream(VoipTest* t) {
  t->downstreamThreads.fetch_add(1);  // counted before it runs, so a stop waits for it
  if (StartEngineThread(VoipDownstreamThread, t, 0, nullptr) == 0) {
    t->downstreamThreads.fetch_sub(1);
    SetLastEngineError(ERR_THREAD_START);
    t->down.state.store(VOIP_DIR_DONE);
    return false;
  }
  return true;
}

}  // namespace

void RunVoipSipAlgTests(VoipTest* test) {
  VoipTest* t = Checked(test);
  if (t == nullptr) return;
  t->runStep = 0;
  for (;;) {
    if (StopAsked(t)) {
      if (t->downstreamThreads.load() != 0) {
        SleepMs(1);
        continue;
      }
      EndVoipTestSession(t);
      t->state.store(TEST_STATE_TERMINATED);
      SetLastEngineError(ERR_TERMINATED);
      return;
    }
    switch (t->runStep) {
      case 0:
        t->state.store(TEST_STATE_CONNECTING);
        if (GetServerConfig(t->testServer)) {
          t->serverAddress = ResolveServer(t->testServer);
          t->runStep = 1;
        } else {
          SetLastEngineError(ERR_SERVER_UNREACHABLE);
          LogString("Failed to get server config\n");
          t->runStep = 10;
        }
        break;
      case 1:
        t->state.store(TEST_STATE_WAITING);
        if (IsTicketHandled() == 0 &&
            WaitForTestTicket(t->testServer, &t->ticketDelay, &t->ticketStart, &t->head.stopRequest) == 0) {
          if (t->head.stopRequest.load() != 0) break;  // a stop, not a refusal
          LogPrintf("\nServer '%s' busy\n", HostOf(t->testServer));
          SetLastEngineError(ERR_SERVER_BUSY);
          t->state.store(TEST_STATE_TESTING);
          t->runStep = 10;
          break;
        }
        t->state.store(TEST_STATE_TESTING);
        t->runStep = 2;
        break;
      case 2:
        if (t->rttSamples != 0 && t->rtt == nullptr) t->rtt = CreateRttSamples(t->rttSamples > 0 ? t->rttSamples : 0);
        if (t->rtt != nullptr && t->rttSamples > 0) {
          LogString("Measuring RTT\n");
          const ServerRecord* target = t->task != nullptr && t->task->testServer != nullptr ? t->task->testServer : t->testServer;
          RunRttTest(HostOf(target), target->port, 0, 0, t->rtt, &t->head.stopRequest);
          PrintRttSamples("\nRTT", t->rtt);
        }
        t->runStep = 3;
        break;
      case 3:
        OpenVoipSipSocket(&t->sip, t->testServer, t->options);
        t->runStep = 4;
        break;
      case 4:
      case 5:
      case 6: {
        static const char* const kMethods[] = {"REGISTER", "INVITE", "BYE"};
        const uint32_t k = t->runStep - 4;
        const std::string account = SipAccountSetting(HostOf(t->testServer));
        const int32_t ms = SipAlgRequest(kMethods[k], &t->cseq, &t->sip, account.c_str(),
                                         (t->options >> k) & 1u, &t->head.stopRequest);
        (k == 0 ? t->registerTime : k == 1 ? t->inviteTime : t->byeTime).store(ms);
        ++t->runStep;
        if (t->runStep == 7) {
          t->upServer = CopyServerRecord(t->testServer);
          t->downServer = CopyServerRecord(t->testServer);
          if (t->upServer == nullptr || t->downServer == nullptr) {
            SetLastEngineError(ERR_NO_RESOURCE);
            t->runStep = 10;
          }
        }
        break;
      }
      case 7:
        if (!t->downstreamStarted.load()) {
          t->downstreamStarted.store(1);
          StartDownstream(t);
        }
        if (t->up.state.load() != VOIP_DIR_DONE) {
          UpstreamStep(t);
          if (t->up.state.load() != VOIP_DIR_STREAMING) PollDirection(t, &t->up, true);
        } else if (t->down.state.load() != VOIP_DIR_DONE) {
          SleepMs(1);  // the downstream thread finishes on its own
        } else {
          t->runStep = 8;
        }
        break;
      case 8:
        t->upMos = VoipDirectionMos(&t->up);
        t->downMos = VoipDirectionMos(&t->down);
        t->algResult.store(t->sip.answered ? t->sip.algFlag : -1);
        LogPrintf("SIP ALG test returned %d\n", t->algResult.load());
        if (t->reportServer != nullptr) {
          t->state.store(TEST_STATE_REPORTING);
          PostTestReport(t->reportServer, "VoIP", VoipReportContent, ParseVoipReportReply, t, t->task);
        }
        t->runStep = 9;
        break;
      case 9:
        EndVoipTestSession(t);
        // A direction that lacked its configuration or socket fails the test, after the other
        // direction's results are in.
        t->state.store(t->directionFailed.load() ? TEST_STATE_FAILED : TEST_STATE_COMPLETE);
        return;
      case 10:
        t->state.store(TEST_STATE_FAILED);
        LogPrintf("Test abandoned at %s\n", GetUptimeText());
        EndVoipTestSession(t);
        return;
      default:
        return;
    }
  }
}

namespace {

void* VoipTestThread(void* argument) {
  VoipTest* t = static_cast<VoipTest*>(argument);
  RunVoipSipAlgTests(t);
  t->head.running.store(0);
  UnregisterThreadLog();
  return nullptr;
}

EngineError DirectionJitter(VoipTest* test, const VoipDirectionStats VoipTest::*dir, int32_t* average,
                            int32_t* maximum) {
  VoipTest* t = Checked(test);
  if (t == nullptr) return ERR_INVALID_HANDLE;
  const VoipDirectionStats& d = t->*dir;
  if (d.resultFlag.load() == 0) return ERR_NO_DATA;
  if (average != nullptr) *average = d.jitterAvg;
  if (maximum != nullptr) *maximum = d.jitterMax;
  return ERR_NONE;
}

EngineError DirectionPackets(VoipTest* test, const VoipDirectionStats VoipTest::*dir, uint32_t* order,
                             uint32_t* loss, uint32_t* discards) {
  VoipTest* t = Checked(test);
  if (t == nullptr) return ERR_INVALID_HANDLE;
  const VoipDirectionStats& d = t->*dir;
  if (d.resultFlag.load() == 0) return ERR_NO_DATA;
  if (order != nullptr) *order = d.order;
  if (loss != nullptr) *loss = d.loss;
  if (discards != nullptr) *discards = d.discards;
  return ERR_NONE;
}

EngineError Detail(VoipTest* test, VoipDirectionStats VoipTest::*dir, int32_t* out, uint32_t first,
                   uint32_t count, bool jitter) {
  VoipTest* t = Checked(test);
  if (t == nullptr) return ERR_INVALID_HANDLE;
  VoipDirectionStats& d = t->*dir;
  if (d.arrivalTimes == nullptr || first >= t->packetsPerTest || out == nullptr) return ERR_NO_DATA;
  for (uint32_t k = 0; k < count; ++k) {
    const uint64_t i = static_cast<uint64_t>(first) + k;
    if (i >= t->packetsPerTest) {
      out[k] = jitter ? 0 : -1;
      continue;
    }
    const bool received = d.arrivalTimes[i] != kVoipNotReceived;
    if (!jitter) {
      out[k] = received ? 0 : 1;
    } else if (!received) {
      out[k] = 0;
    } else {
      const int64_t transit = static_cast<int32_t>(d.arrivalTimes[i] - d.sentTimes[i]);
      out[k] = static_cast<int32_t>(transit * 10 - d.meanDelay);
    }
  }
  return ERR_NONE;
}

}  // namespace

int32_t VoipReportContent(SocketRecord* connection, void* test) {
  VoipTest* t = Checked(static_cast<VoipTest*>(test));
  if (t == nullptr) return 0;
  int32_t total = SendReportSectionLogged(connection, ResultSection, t);
  const VoipStatsSettings s = StatsSettings(t);
  if (t->up.arrivalTimes != nullptr) {
    VoipListContext jtr{&t->up, s, "jtr", true};
    total += SendReportSection(connection, VoipListSection, &jtr);
    VoipListContext loss{&t->up, s, "loss", false};
    total += SendReportSection(connection, VoipListSection, &loss);
  }
  if (t->down.arrivalTimes != nullptr) {
    VoipListContext djtr{&t->down, s, "djtr", true};
    total += SendReportSection(connection, VoipListSection, &djtr);
    VoipListContext dloss{&t->down, s, "dloss", false};
    total += SendReportSection(connection, VoipListSection, &dloss);
  }
  total += SendConsoleAndThreadLog(connection, nullptr);
  if (t->up.arrivalTimes != nullptr) {
    DetailContext c{&t->up, t->packetsPerTest, "Upload"};
    total += SendReportSection(connection, PacketDetailSection, &c);
  }
  if (t->down.arrivalTimes != nullptr) {
    DetailContext c{&t->down, t->packetsPerTest, "Download"};
    total += SendReportSection(connection, PacketDetailSection, &c);
  }
  return total;
}

std::string FormatVoipResultKeys(VoipTest* test) {
  VoipTest* t = Checked(test);
  if (t == nullptr) return std::string();
  size_t pending = 0;
  std::string out;
  for (const std::string& item : ResultItems(t, &pending)) out += item;
  return out;
}

// ---- Life cycle ----

VoipTest* CreateVoipTest(const char* sid, const ServerRecord* testServer,
                         const ServerRecord* reportServer, int32_t bytesPerPacket,
                         int32_t durationSeconds, int32_t packetsPerSecond, int32_t discardMs,
                         int32_t lines, int32_t dscp, int32_t registerTest, int32_t inviteTest,
                         int32_t byeTest, int32_t rttSamples, int32_t lossWindow) {
  if (testServer == nullptr || packetsPerSecond < 1 || durationSeconds < 1 || bytesPerPacket < 0) {
    return nullptr;
  }
  if (lines < 1) lines = 1;
  const int64_t pps = lines >= 2 ? static_cast<int64_t>(packetsPerSecond) * lines : packetsPerSecond;
  if (pps > kVoipMaxPackets) return nullptr;
  VoipTest* t = new (std::nothrow) VoipTest();
  if (t == nullptr) return nullptr;
  t->head.tag = TAG_VOIP_TEST;
  t->state.store(TEST_STATE_INITIALISING);
  t->testServer = CopyServerRecord(testServer);
  t->reportServer = reportServer != nullptr ? CopyServerRecord(reportServer) : nullptr;
  if (t->testServer == nullptr || (reportServer != nullptr && t->reportServer == nullptr)) {
    FreeVoipTest(&t);
    return nullptr;
  }
  if (sid != nullptr) SetStringField(&t->sid, sid);
  if (bytesPerPacket > kVoipMaxBytesPerPacket) {
    bytesPerPacket = kVoipMaxBytesPerPacket;
    LogPrintf("VoipTest Packet Size limited to %d bytes\r\n", bytesPerPacket);
  }
  t->bytesPerPacket = bytesPerPacket;
  t->lines = lines;
  t->packetsPerSecond = static_cast<int32_t>(pps);
  int64_t duration = durationSeconds;
  int64_t packets = pps * duration;
  if (packets > kVoipMaxPackets) {
    duration = kVoipMaxPackets / pps;
    packets = duration * pps;
    LogPrintf("CreateVoipTest: Packets per test limited to %d\r\n", static_cast<int32_t>(packets));
  }
  t->duration = static_cast<int32_t>(duration);
  t->packetsPerTest = static_cast<uint32_t>(packets);
  LogPrintf("Duration=%ds, pps=%d, ppt=%d, bpp=%d\r\n", t->duration, t->packetsPerSecond,
            static_cast<int32_t>(t->packetsPerTest), t->bytesPerPacket);
  t->discardMs = discardMs;
  t->dscp = static_cast<uint16_t>(dscp);
  t->rttSamples = static_cast<int16_t>(rttSamples);
  t->lossWindow = lossWindow;
  t->options = static_cast<uint8_t>((registerTest ? SIP_OPTION_REGISTER : 0) |
                                    (inviteTest ? SIP_OPTION_INVITE : 0) |
                                    (byeTest ? SIP_OPTION_BYE : 0));
  t->keyA = RandomWord();
  t->keyB = RandomWord();
  t->fillerState = t->keyA ^ t->keyB;
  for (VoipDirectionStats* d : {&t->up, &t->down}) {
    d->sentTimes = static_cast<uint32_t*>(calloc(t->packetsPerTest, sizeof(uint32_t)));
    if (d->sentTimes == nullptr) LogString("Failed to create Sent Times array\n");
    d->arrivalTimes = static_cast<uint32_t*>(malloc(t->packetsPerTest * sizeof(uint32_t)));
    if (d->arrivalTimes == nullptr) {
      LogString("Failed to create Received Times array\n");
    } else {
      for (uint32_t i = 0; i < t->packetsPerTest; ++i) d->arrivalTimes[i] = kVoipNotReceived;
    }
    if (d->sentTimes == nullptr || d->arrivalTimes == nullptr) {
      free(d->sentTimes);
      free(d->arrivalTimes);
      d->sentTimes = d->arrivalTimes = nullptr;
      d->state.store(VOIP_DIR_DONE);
    }
  }
  t->created = GetMsClock();
  return t;
}

EngineError CreateVoipTestHandle(VoipTest** handle, const char* sid, const char* testServer,
                                 const char* reportServer, int32_t bytesPerPacket,
                                 int32_t durationSeconds, int32_t packetsPerSecond,
                                 int32_t discardMs, int32_t lines, int32_t dscp,
                                 int32_t registerTest, int32_t inviteTest, int32_t byeTest,
                                 int32_t echo) {
  if (handle == nullptr) return ERR_INVALID_PARAM;
  *handle = nullptr;
  ApplyEchoArgument(echo);
  if (testServer == nullptr || *testServer == '\0') return ERR_SERVER_UNREACHABLE;
  const int64_t pps = lines >= 2 ? static_cast<int64_t>(packetsPerSecond) * lines : packetsPerSecond;
  if (packetsPerSecond < 1 || durationSeconds < 1 || bytesPerPacket < 0 || pps > kVoipMaxPackets) {
    return ERR_INVALID_PARAM;
  }
  ServerRecord* test = CreateServerRecord(testServer);
  if (test == nullptr) return ERR_NO_RESOURCE;
  ServerRecord* report = nullptr;
  if (reportServer != nullptr && *reportServer != '\0') {
    report = CreateServerRecord(reportServer);
    if (report == nullptr) {
      DeleteServerRecord(test);
      return ERR_NO_RESOURCE;
    }
  }
  VoipTest* t = CreateVoipTest(sid, test, report, bytesPerPacket, durationSeconds, packetsPerSecond,
                               discardMs, lines, dscp, registerTest, inviteTest, byeTest, 5,
                               kVoipDefaultLossWindow);
  DeleteServerRecord(test);
  DeleteServerRecord(report);
  if (t == nullptr) return ERR_NO_RESOURCE;
  *handle = t;
  return ERR_NONE;
}

EngineError SetVoipTestSipOptions(VoipTest* test, int32_t sipOverUdp, int32_t reportAlg) {
  VoipTest* t = Checked(test);
  if (t == nullptr) return ERR_INVALID_HANDLE;
  t->options = static_cast<uint8_t>((t->options & ~(SIP_OPTION_UDP | SIP_OPTION_REPORT_ALG)) |
                                    (sipOverUdp ? SIP_OPTION_UDP : 0) |
                                    (reportAlg ? SIP_OPTION_REPORT_ALG : 0));
  return ERR_NONE;
}

EngineError SetVoipTestJitterMethod(VoipTest* test, int32_t method) {
  VoipTest* t = Checked(test);
  if (t == nullptr) return ERR_INVALID_HANDLE;
  t->jitterMethod = method != 0 ? 1 : 0;
  return ERR_NONE;
}

EngineError SetVoipTestRttCount(VoipTest* test, int16_t count) {
  VoipTest* t = Checked(test);
  if (t == nullptr) return ERR_INVALID_HANDLE;
  // More connections than the sampler keeps would only be refused by it.
  t->rttSamples = count > kRttMaxSamples ? static_cast<int16_t>(kRttMaxSamples) : count;
  return ERR_NONE;
}

EngineError SetVoipTestTestSpecId(VoipTest* test, int32_t id) {
  VoipTest* t = Checked(test);
  if (t == nullptr) return ERR_INVALID_HANDLE;
  t->testSpecId = id;
  return ERR_NONE;
}

EngineError SetVoipTestProxy(VoipTest* test, int32_t proxy) {
  VoipTest* t = Checked(test);
  if (t == nullptr) return ERR_INVALID_HANDLE;
  t->proxy = proxy != 0 ? 1 : 0;
  return ERR_NONE;
}

EngineError SetVoipTestTestId(VoipTest* test, int32_t id) {
  VoipTest* t = Checked(test);
  if (t == nullptr) return ERR_INVALID_HANDLE;
  t->reportTestId = id;
  return ERR_NONE;
}

EngineError StartVoipTest(VoipTest* test, uint8_t wait) {
  VoipTest* t = Checked(test);
  if (t == nullptr) return ERR_INVALID_HANDLE;
  if (t->head.running.load() != 0 || t->state.load() != TEST_STATE_INITIALISING) return ERR_TEST_BUSY;
  return StartHandleThread(&t->head, VoipTestThread, t, wait, &t->state);
}

EngineError TerminateVoipTest(VoipTest* test) {
  VoipTest* t = Checked(test);
  if (t == nullptr) return ERR_INVALID_HANDLE;
  return TerminateHandleRun(&t->head);
}

void FreeVoipTest(VoipTest** test) {
  if (test == nullptr || Checked(*test) == nullptr) return;
  VoipTest* t = *test;
  t->head.tag = 0;
  for (VoipDirectionStats* d : {&t->up, &t->down}) {
    CloseDirection(d);
    free(d->sentTimes);
    free(d->arrivalTimes);
  }
  CloseVoipSipSocket(&t->sip);
  DeleteRttSamples(t->rtt);
  DeleteServerRecord(t->testServer);
  DeleteServerRecord(t->reportServer);
  DeleteServerRecord(t->upServer);
  DeleteServerRecord(t->downServer);
  free(t->sid);
  delete t;
  *test = nullptr;
}

EngineError DeleteVoipTest(VoipTest* test) {
  VoipTest* t = Checked(test);
  if (t == nullptr) return ERR_INVALID_HANDLE;
  TerminateVoipTest(t);
  FreeVoipTest(&t);
  return ERR_NONE;
}

// ---- Results ----

EngineError GetVoipTestStatus(VoipTest* test, uint32_t* state) {
  VoipTest* t = Checked(test);
  if (t == nullptr) {
    if (state != nullptr) *state = 0;
    return ERR_INVALID_HANDLE;
  }
  if (state != nullptr) *state = t->state.load();
  return ERR_NONE;
}

EngineError GetVoipTestProgress(VoipTest* test, uint32_t* percent) {
  VoipTest* t = Checked(test);
  if (t == nullptr) return ERR_INVALID_HANDLE;
  if (t->state.load() == TEST_STATE_FAILED) return GetLastEngineError();
  uint32_t value = 0;
  const uint32_t delay = t->ticketDelay.load();
  if (delay != 0) {
    value = RoundedMulDiv(Elapsed(t->ticketStart.load()), 100, delay);
  } else {
    value = (t->up.progress.load() + t->down.progress.load()) / 2;
  }
  if (percent != nullptr) *percent = value > 100 ? 100 : value;
  return ERR_NONE;
}

EngineError GetVoipTestUpJitter(VoipTest* test, int32_t* average, int32_t* maximum) {
  return DirectionJitter(test, &VoipTest::up, average, maximum);
}
EngineError GetVoipTestDownJitter(VoipTest* test, int32_t* average, int32_t* maximum) {
  return DirectionJitter(test, &VoipTest::down, average, maximum);
}
EngineError GetVoipTestUpPacketStats(VoipTest* test, uint32_t* order, uint32_t* loss,
                                     uint32_t* discards) {
  return DirectionPackets(test, &VoipTest::up, order, loss, discards);
}
EngineError GetVoipTestDownPacketStats(VoipTest* test, uint32_t* order, uint32_t* loss,
                                       uint32_t* discards) {
  return DirectionPackets(test, &VoipTest::down, order, loss, discards);
}

EngineError GetVoipTestSipTimes(VoipTest* test, int32_t* registerMs, int32_t* inviteMs,
                                int32_t* byeMs) {
  VoipTest* t = Checked(test);
  if (t == nullptr) return ERR_INVALID_HANDLE;
  if (registerMs != nullptr) *registerMs = t->registerTime.load();
  if (inviteMs != nullptr) *inviteMs = t->inviteTime.load();
  if (byeMs != nullptr) *byeMs = t->byeTime.load();
  return ERR_NONE;
}

EngineError GetVoipTestSipAlg(VoipTest* test, int32_t* verdict) {
  VoipTest* t = Checked(test);
  if (t == nullptr) return ERR_INVALID_HANDLE;
  if (verdict != nullptr) *verdict = (t->options & SIP_OPTION_REPORT_ALG) ? t->algResult.load() : -1;
  return ERR_NONE;
}

EngineError GetVoipTestUpJitterDetail(VoipTest* test, int32_t* out, uint32_t first, uint32_t count) {
  return Detail(test, &VoipTest::up, out, first, count, true);
}
EngineError GetVoipTestDownJitterDetail(VoipTest* test, int32_t* out, uint32_t first,
                                        uint32_t count) {
  return Detail(test, &VoipTest::down, out, first, count, true);
}
EngineError GetVoipTestUpLossDetail(VoipTest* test, int32_t* out, uint32_t first, uint32_t count) {
  return Detail(test, &VoipTest::up, out, first, count, false);
}
EngineError GetVoipTestDownLossDetail(VoipTest* test, int32_t* out, uint32_t first, uint32_t count) {
  return Detail(test, &VoipTest::down, out, first, count, false);
}

EngineError GetVoipTestUpMos(VoipTest* test, uint32_t* mos) {
  VoipTest* t = Checked(test);
  if (t == nullptr) return ERR_INVALID_HANDLE;
  t->upMos = VoipDirectionMos(&t->up);
  if (mos != nullptr) *mos = t->upMos;
  return ERR_NONE;
}

EngineError GetVoipTestDownMos(VoipTest* test, uint32_t* mos) {
  VoipTest* t = Checked(test);
  if (t == nullptr) return ERR_INVALID_HANDLE;
  t->downMos = VoipDirectionMos(&t->down);
  if (mos != nullptr) *mos = t->downMos;
  return ERR_NONE;
}

EngineError GetVoipTestRtt(VoipTest* test, int32_t* minMs, int32_t* avgMs, int32_t* maxMs,
                           const int32_t** samples, int32_t* count) {
  VoipTest* t = Checked(test);
  if (t == nullptr) return ERR_INVALID_HANDLE;
  if (t->rtt == nullptr) return ERR_NO_DATA;
  if (minMs != nullptr) *minMs = t->rtt->minimum;
  if (avgMs != nullptr) *avgMs = t->rtt->average;
  if (maxMs != nullptr) *maxMs = t->rtt->maximum;
  if (samples != nullptr) *samples = t->rtt->samples;
  if (count != nullptr) *count = t->rtt->count;
  return ERR_NONE;
}

EngineError GetVoipTestTestId(VoipTest* test, int32_t* testId) {
  VoipTest* t = Checked(test);
  if (t == nullptr) return ERR_INVALID_HANDLE;
  if (testId != nullptr) *testId = t->reportTestId;
  return ERR_NONE;
}

EngineError GetVoipTestReportId(VoipTest* test, int32_t* reportId) {
  VoipTest* t = Checked(test);
  if (t == nullptr) return ERR_INVALID_HANDLE;
  if (reportId != nullptr) *reportId = t->reportId;
  return ERR_NONE;
}

EngineError GetVoipTestReportId2(VoipTest* test, int32_t* reportId) {
  return GetVoipTestReportId(test, reportId);
}

EngineError SetVoipTestLocation(double lat, double lon, double rou, double value1, double value2) {
  SetLocation(0, lat, lon, rou, value1, value2);
  return ERR_NONE;
}
