// Ping test: echo requests, reply matching, the collection walk and the "ping" report.
#include "engine/agent/measure/ping_test.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "engine/agent/measure/report_pieces.h"
#include "engine/measure/icmp_socket.h"
#include "engine/runtime/agent_state.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/codec.h"
#include "engine/runtime/error_report.h"
#include "engine/runtime/log.h"
#include "engine/runtime/report.h"
#include "engine/runtime/server_config.h"
#include "engine/runtime/text.h"

namespace {

uint16_t Get16(const uint8_t* at) { return static_cast<uint16_t>((at[0] << 8) | at[1]); }
uint32_t Get32(const uint8_t* at) { return (uint32_t{Get16(at)} << 16) | Get16(at + 2); }

// The echo identifier: a raw socket's is drawn at random; the datagram socket's is the kernel's
// (its local "port").
uint16_t PingIdentifier(const IcmpSocket& icmp) {
  if (icmp.datagram) return ntohs(icmp.identifier);
  uint8_t* random = MakeRandomBytes(2);
  const uint16_t id = random != nullptr ? static_cast<uint16_t>((random[0] << 8) | random[1])
                                        : static_cast<uint16_t>(getpid() ^ GetMsClock());
  free(random);
  return id;
}

int32_t OnReply(const uint8_t* packet, int32_t length, uint32_t sender, uint16_t /*identifier*/,
                void* context) {
  return PingReplyHandler(packet, length, sender, static_cast<PingRun*>(context), GetMsClock());
}

void Receive(const IcmpSocket& icmp, PingRun* run, uint32_t waitMs) {
  RecvIcmpReplies(&icmp, waitMs, OnReply, run);
}

bool StopAll() { return IsStopAllSet() != 0; }

int32_t RecordPingReply(PingRun* run, uint16_t sequence, int32_t type, uint32_t source,
                        uint32_t now) {
  const uint32_t timeout = run->settings != nullptr ? run->settings->timeout : 0;
  for (PingEntry& e : run->entries) {
    if (e.sequence != sequence || e.type != -1 || e.judged) continue;
    if (now - e.sent > timeout) continue;  // too late: judged lost by the walk
    e.answered = now;
    e.type = type;
    e.address = source;
    LogPrintf("Ping Seq %u recd after %ums\n", sequence, now - e.sent);
    return 1;
  }
  return 0;
}

const char* HostText(const PingRun* run) {
  return run->settings != nullptr && run->settings->host != nullptr ? run->settings->host : "";
}

int32_t HeadSection(int32_t index, char* destination, int32_t room, void* context) {
  const auto* run = static_cast<const PingRun*>(context);
  if (run == nullptr) return -1;
  if (index == 0)
    return FormatReportHead(destination, room, run->taskContext, "ping", HostText(run), 0, 0,
                            run->sid, 0);
  if (index == 1) {
    std::string keys = run->failure != 0
                           ? std::string("&ping.loss=100.0")
                           : FormatText("&ping.avglatency=%u&ping.minlatency=%u&ping.maxlatency=%u&ping.loss=%d.%d",
                                    run->average, run->minimum, run->maximum, run->loss / 10,
                                    run->loss % 10);
    SetPendingReportText(keys.c_str());
    return PutReportPiece(keys, destination, room);
  }
  return -1;
}

int32_t ListSection(int32_t index, char* destination, int32_t room, void* context) {
  const auto* run = static_cast<const PingRun*>(context);
  if (run == nullptr || index < 0) return -1;
  const uint32_t per = static_cast<uint32_t>(run->entries.size()) + 1;
  const uint32_t list = static_cast<uint32_t>(index) / per, item = static_cast<uint32_t>(index) % per;
  if (list > 1) return -1;
  if (item == 0) return PutReportPiece(list == 0 ? "&detail.avglatency=" : "&detail.loss=", destination, room);
  const PingEntry& e = run->entries[item - 1];
  if (list == 0)
    return PutReportPiece(e.type == 0 ? FormatText("%u,", e.answered - e.sent) : std::string("-,"), destination, room);
  return PutReportPiece(e.type == 0 ? "0," : "100,", destination, room);
}

int32_t DetailSection(int32_t index, char* destination, int32_t room, void* context) {
  const auto* run = static_cast<const PingRun*>(context);
  if (run == nullptr || index < 0 || static_cast<size_t>(index) > run->entries.size()) return -1;
  std::string line;
  if (index == 0) {
    line = "Ping Test Details\n";
  } else {
    const PingEntry& e = run->entries[static_cast<size_t>(index - 1)];
    line = FormatText("Ping #%04u: ", e.sequence) +
           (e.type == 0 ? FormatText("%ums", e.answered - e.sent) : std::string("-1")) + "\n";
  }
  char encoded[256];
  UrlEncode(encoded, line.c_str());
  return PutReportPiece(encoded, destination, room);
}

int32_t PingReportContent(SocketRecord* connection, void* context) {
  auto* run = static_cast<PingRun*>(context);
  if (run == nullptr) return 0;
  int32_t total = SendReportSectionLogged(connection, HeadSection, run);
  total += SendReportSection(connection, ListSection, run);
  total += SendConsoleAndThreadLog(connection, nullptr);
  return total + SendReportSection(connection, DetailSection, run);
}

}  // namespace

int32_t BuildPingRequest(uint8_t* out, uint32_t size, uint16_t identifier, uint16_t sequence) {
  const size_t length = size_t{size} + 12;
  memset(out, 0, length);
  out[0] = 8;
  out[4] = static_cast<uint8_t>(identifier >> 8);
  out[5] = static_cast<uint8_t>(identifier);
  out[6] = static_cast<uint8_t>(sequence >> 8);
  out[7] = static_cast<uint8_t>(sequence);
  const uint32_t stamp = static_cast<uint32_t>(clock());
  memcpy(out + 8, &stamp, 4);
  const size_t text = strlen(kPingText);
  memcpy(out + 12, kPingText, text < size ? text : size);
  const uint16_t sum = InternetChecksum(out, static_cast<int32_t>(length));
  memcpy(out + 2, &sum, 2);
  return static_cast<int32_t>(length);
}

int32_t PingReplyHandler(const uint8_t* packet, int32_t length, uint32_t source, PingRun* run,
                         uint32_t now) {
  if (packet == nullptr || run == nullptr || length <= 0) return 0;
  const int32_t at = 4 * (packet[0] & 0x0F);
  if (at < 20 || length < at + 8) {
    LogPrintf("Too few bytes from %s\n", IPv4ToText(source));
    return 0;
  }
  const uint8_t type = packet[at];
  if (type == 8) return 0;  // our own request, seen on loopback
  if (type == 0) {
    if (Get16(packet + at + 4) != run->identifier || source != run->target) return 0;
    return RecordPingReply(run, Get16(packet + at + 6), 0, source, now);
  }
  // An error quotes the request's IP header and its first 8 bytes.
  const int32_t quoted = at + 8;
  if (length < quoted + 20) return 0;
  const int32_t quotedHeader = 4 * (packet[quoted] & 0x0F);
  if (quotedHeader < 20 || length < quoted + quotedHeader + 8) return 0;
  if (packet[quoted + 9] != IPPROTO_ICMP || Get32(packet + quoted + 16) != run->target) return 0;
  const uint8_t* request = packet + quoted + quotedHeader;
  if (request[0] != 8 || Get16(request + 4) != run->identifier) return 0;
  return RecordPingReply(run, Get16(request + 6), type, source, now);
}

void RunPingTest(const char* target, PingRun* run) {
  const PingTestBlock* b = run->settings;
  run->target = ResolveHostIPv4(target);
  if (run->target == 0) {
    LogPrintf("Ping test: Failed to resolve target '%s'\n", target != nullptr ? target : "");
    run->failure = 1;
    return;
  }
  const uint32_t interval = b->interval < kPingMinIntervalMs ? kPingMinIntervalMs : b->interval;
  const uint32_t size = b->size > kPingMaxSize ? kPingMaxSize : b->size;
  const uint64_t durationMs = b->durationMs != 0 ? b->durationMs : uint64_t{b->duration} * 60000u;
  LogPrintf("\nStarting Ping Test to %s [%s]\n", target, IPv4ToText(run->target));
  LogPrintf("Duration      = %umins\n", b->duration);
  LogPrintf("Packet size   = %u\n", size);
  LogPrintf("Ping interval = %ums\n", interval);
  LogPrintf("Ping timeout  = %ums\n", b->timeout);
  IcmpSocket icmp{};
  if (OpenIcmpEndpoint(&icmp) < 0) {
    LogPrintf("Ping test: no ICMP socket (%d)\n", errno);
    run->failure = 2;
    return;
  }
  run->identifier = PingIdentifier(icmp);
  std::vector<uint8_t> request(size_t{size} + 12);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(run->target);
  const uint32_t start = GetMsClock();
  uint32_t next = 0;
  bool stopped = false;
  while (uint64_t{GetMsClock() - start} < durationMs) {
    if (StopAll()) {
      stopped = true;
      break;
    }
    const uint32_t elapsed = GetMsClock() - start;
    if (uint64_t{elapsed} >= uint64_t{interval} * next) {
      const uint16_t sequence = static_cast<uint16_t>(next);
      LogPrintf("Ping Seq %u sent at %u\n", sequence, elapsed);
      run->entries.push_back(PingEntry{0, GetMsClock(), 0, -1, sequence, 0});
      ++run->sent;
      const int32_t n = BuildPingRequest(request.data(), size, run->identifier, sequence);
      sendto(icmp.descriptor, request.data(), static_cast<size_t>(n), MSG_NOSIGNAL,
             reinterpret_cast<sockaddr*>(&to), sizeof to);
      ++next;
      Receive(icmp, run, 0);
    } else {
      // Wait for replies until the next request is due: an answer is stamped as it arrives.
      const uint64_t due = uint64_t{interval} * next - elapsed;
      Receive(icmp, run, static_cast<uint32_t>(due < 10 ? due : 10));
    }
  }
  for (size_t i = 0; i < run->entries.size() && !stopped; ++i) {
    for (;;) {
      PingEntry& e = run->entries[i];
      if (e.type != -1 || GetMsClock() - e.sent > b->timeout) break;
      if (StopAll()) break;
      SleepMs(1);
      Receive(icmp, run, 10);
    }
    if (StopAll()) break;
    PingEntry& e = run->entries[i];
    e.judged = 1;
    if (e.type == 0) {
      const uint32_t t = e.answered - e.sent;
      if (run->received == 0 || t < run->minimum) run->minimum = t;
      if (run->received == 0 || t > run->maximum) run->maximum = t;
      run->sum += t;
      ++run->received;
    } else {
      ++run->lost;
    }
    Receive(icmp, run, 0);
  }
  CloseIcmpSocket(&icmp);
  if (run->sent > 0) run->loss = static_cast<int32_t>((uint64_t{run->lost} * 1000 + run->sent / 2) / run->sent);
  if (run->received > 0)
    run->average = static_cast<uint32_t>((run->sum + static_cast<uint64_t>(run->received) / 2) / run->received);
  LogPrintf("\n%d of %d replies received. Tmin=%u, Tmax=%u, Tav=%u\n", run->received, run->sent,
            run->minimum, run->maximum, run->average);
}

void SetPingSid(PingRun* run, const char* text) {
  if (run == nullptr) return;
  if (text != nullptr) {
    SetStringField(&run->sid, text);
  } else {
    free(run->sid);
    run->sid = MakeDefaultSid();
  }
}

int32_t PostPingResults(ServerRecord* reportServer, PingRun* run) {
  if (reportServer == nullptr || run == nullptr) return 0;
  if (run->sid == nullptr) SetPingSid(run, nullptr);
  const int32_t status = PostTestReport(reportServer, "Ping", PingReportContent,
                                        ParseReportReplyGlobal, run, run->taskContext);
  if (run->failure != 0) PostPluginError(reportServer, REPORT_PLUGIN_PING, run->failure, HostText(run));
  return status;
}

void FreePingRun(PingRun* run) {
  if (run == nullptr) return;
  free(run->sid);
  run->sid = nullptr;
  run->entries.clear();
}

void RunPingTestTask(const PingTestBlock* block, TaskContext* task, ServerRecord* reportServer,
                     PingRun* out) {
  if (block == nullptr || block->enable == 0 || StopAll()) return;
  if (block->timeout > kPingMaxTimeoutMs) {
    LogPrintf("Ping test not run: time-out %ums over %ums\n", block->timeout, kPingMaxTimeoutMs);
    return;
  }
  PingRun local{};
  PingRun* run = out != nullptr ? out : &local;
  run->settings = block;
  run->taskContext = task;
  // An empty host or "CLIENT" means the task's test server.
  std::string target = block->host != nullptr ? block->host : "";
  if ((target.empty() || target.find("CLIENT") != std::string::npos) && task != nullptr &&
      task->testServer != nullptr && task->testServer->host != nullptr)
    target = task->testServer->host;
  RunPingTest(target.c_str(), run);
  if (!StopAll()) PostPingResults(reportServer, run);
  if (out == nullptr) FreePingRun(&local);
}
