// The firewall test's report of one range, its blocked list and the open-port request texts.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/measure/firewall_test.h"
#include "engine/runtime/report.h"
#include "engine/runtime/server_config.h"
#include "engine/runtime/text.h"

namespace {

bool ValidPort(int64_t port) { return port >= 1 && port <= 65535; }

bool PortAnswered(const FirewallPortRange* r, int64_t index) {
  if (r->answerTimes == nullptr || r->probes <= 0) return false;
  for (int32_t k = 0; k < r->probes; ++k) {
    const int64_t at = index * r->probes + k;
    if (at < r->answerCount && r->answerTimes[at] >= 0) return true;
  }
  return false;
}

int64_t RangePorts(const FirewallPortRange* r) {
  const int64_t n = static_cast<int64_t>(r->lastPort) - r->firstPort + 1;
  return n > 0 ? n : 0;
}

// Writes the piece whole or asks for a flush first; a piece never passes 320 bytes here.
int32_t Put(const char* text, int32_t length, char* destination, int32_t room) {
  if (length > room) return room < kReportBufferSize ? kReportSectionFlushFirst : 0;
  memcpy(destination, text, static_cast<size_t>(length));
  return length;
}

int32_t PutText(const std::string& text, char* destination, int32_t room) {
  return Put(text.data(), static_cast<int32_t>(text.size()), destination, room);
}

// The keys after the head, as one text (also handed on as the pending report text).
std::string ResultKeys(const FirewallTestHandle* h, const FirewallPortRange* r) {
  std::string keys;
  int64_t sum = 0, answers = 0;
  int32_t maxTime = 0, minTime = 0;
  for (int64_t i = 0; r->answerTimes != nullptr && i < r->answerCount; ++i) {
    const int32_t t = r->answerTimes[i];
    if (t < 0) continue;
    if (answers == 0 || t > maxTime) maxTime = t;
    if (answers == 0 || t < minTime) minTime = t;
    sum += t;
    ++answers;
  }
  if (answers > 0) {
    const int64_t a = sum * 10 / answers;
    keys += FormatText("&firewall.avgresponse=%lld.%lld", static_cast<long long>(a / 10),
                       static_cast<long long>(a % 10));
    keys += FormatText("&firewall.maxresponse=%d", maxTime);
    keys += FormatText("&firewall.minresponse=%d", minTime);
  }
  if (r->firstPort == r->lastPort)
    keys += FormatText("&firewall.ports=%d", r->firstPort);
  else
    keys += FormatText("&firewall.ports=%d-%d", r->firstPort, r->lastPort);
  const bool failed = h->state.load() == TEST_STATE_FAILED;
  keys += FormatText("&firewall.tpopen=%lld&firewall.tpblock=%lld&firewall.popen=%u&firewall.pblock=%u",
                     failed ? -1LL : static_cast<long long>(h->openPorts.load()),
                     failed ? -1LL : static_cast<long long>(h->blockedPorts.load()), r->open,
                     r->blocked);
  keys += FormatText("&firewall.protocol=%s", r->udp ? "udp" : "tcp");
  return keys;
}

// Head section: 0 the common head; 1 the result keys; 2... the blocked list in 64-byte pieces.
int32_t HeadSection(int32_t index, char* destination, int32_t room, void* context) {
  const FirewallTestHandle* h = static_cast<const FirewallTestHandle*>(context);
  const FirewallPortRange* r = h != nullptr ? h->currentRange : nullptr;
  if (r == nullptr || destination == nullptr || room <= 0 || index < 0) return -1;
  if (index == 0) {
    const char* testTo = r->targetHost != nullptr
                             ? r->targetHost
                             : (h->testServer != nullptr && h->testServer->host != nullptr
                                    ? h->testServer->host
                                    : "");
    return FormatReportHead(destination, room, h->taskContext, "firewall", testTo, h->testSpecId,
                            h->testId.load(), h->sid, h->proxy);
  }
  if (index == 1) {
    const std::string keys = ResultKeys(h, r);
    SetPendingReportText(keys.c_str());
    return PutText(keys, destination, room);
  }
  const int64_t offset = static_cast<int64_t>(index - 2) * kFirewallBlockedPieceBytes;
  if (r->blockedText == nullptr || offset >= r->blockedLength) return -1;
  const int64_t left = r->blockedLength - offset;
  const int32_t n = static_cast<int32_t>(left < kFirewallBlockedPieceBytes ? left : kFirewallBlockedPieceBytes);
  std::string piece = index == 2 ? "&firewall.pblocklist=" : "";
  piece.append(r->blockedText + offset, static_cast<size_t>(n));
  return PutText(piece, destination, room);
}

// Times section: per port one index for "p=<port><U|T>" and one per probe value (up to 300), so
// that a port's values span pieces.
int32_t TimesSection(int32_t index, char* destination, int32_t room, void* context) {
  const FirewallTestHandle* h = static_cast<const FirewallTestHandle*>(context);
  const FirewallPortRange* r = h != nullptr ? h->currentRange : nullptr;
  if (r == nullptr || destination == nullptr || room <= 0 || index < 0) return -1;
  const int32_t shown = r->probes < kFirewallMaxTimesPerPort ? r->probes : kFirewallMaxTimesPerPort;
  const int64_t perPort = 1 + (shown > 0 ? shown : 0);
  const int64_t portIndex = index / perPort;
  const int64_t sub = index % perPort;
  if (portIndex >= RangePorts(r)) return -1;
  const int64_t port = r->firstPort + portIndex;
  if (!ValidPort(port)) return 0;  // skipped ports are not listed
  if (sub == 0) {
    // The first listed port opens the key.
    const bool first = port == (r->firstPort > 1 ? r->firstPort : 1);
    const std::string text = FormatText("%sp=%lld%c", first ? "&detail.times=" : ",",
                                        static_cast<long long>(port), r->udp ? 'U' : 'T');
    return PutText(text, destination, room);
  }
  const int64_t at = portIndex * r->probes + (sub - 1);
  const int32_t value = r->answerTimes != nullptr && at < r->answerCount ? r->answerTimes[at] : -1;
  return PutText(FormatText(",%d", value), destination, room);
}

int32_t BlockedMarkerSection(int32_t index, char* destination, int32_t room, void* context) {
  const FirewallTestHandle* h = static_cast<const FirewallTestHandle*>(context);
  const FirewallPortRange* r = h != nullptr ? h->currentRange : nullptr;
  if (r == nullptr || index != 0 || r->blocked == 0) return -1;
  static const char kMarker[] = "&detail.pblock=";
  return Put(kMarker, static_cast<int32_t>(sizeof kMarker - 1), destination, room);
}

}  // namespace

void BuildBlockedList(FirewallPortRange* r) {
  if (r == nullptr) return;
  free(r->blockedText);
  r->blockedText = nullptr;
  r->blockedLength = 0;
  std::string list;
  int32_t runs = 0;
  const int64_t ports = RangePorts(r);
  int64_t i = 0;
  while (i < ports && runs < kFirewallMaxBlockedRuns) {
    const int64_t port = r->firstPort + i;
    if (!ValidPort(port) || PortAnswered(r, i)) {
      ++i;
      continue;
    }
    int64_t end = i;
    while (end + 1 < ports && ValidPort(r->firstPort + end + 1) && !PortAnswered(r, end + 1)) ++end;
    list += std::to_string(port);
    if (end > i) {
      list += ':';
      list += std::to_string(r->firstPort + end);
    }
    list += ',';
    ++runs;
    i = end + 1;
  }
  r->blockedText = strdup(list.c_str());
  r->blockedLength = r->blockedText != nullptr ? static_cast<uint32_t>(list.size()) : 0;
}

int32_t FirewallReportContent(SocketRecord* connection, void* handle) {
  FirewallTestHandle* h = CheckHandle(static_cast<FirewallTestHandle*>(handle), TAG_FIREWALL_TEST);
  if (h == nullptr || h->currentRange == nullptr) return 0;
  int32_t total = SendReportSectionLogged(connection, HeadSection, h);
  total += SendReportSection(connection, TimesSection, h);
  total += SendReportSection(connection, BlockedMarkerSection, h);
  return total + SendConsoleAndThreadLog(connection, nullptr);
}

int32_t FirewallReportReply(const char* body, int32_t length, void* argument, HttpRequest* request) {
  FirewallTestHandle* h = CheckHandle(static_cast<FirewallTestHandle*>(argument), TAG_FIREWALL_TEST);
  if (h == nullptr || h->currentRange == nullptr) return 0;
  int32_t reportId = -1, testId = -1;
  ParseReportReply(body, length, &reportId, &testId, request);
  if (reportId > 0) h->currentRange->reportId.store(static_cast<uint32_t>(reportId));
  if (testId != -1 && testId != 0) h->testId.store(testId);
  return 0;
}

int32_t FormatOpenPortPath(char* out, int32_t room, int32_t port, uint32_t threadTimeoutMs,
                           uint8_t udp, const char* serverIp, uint32_t token) {
  if (out == nullptr || room <= 0) return 0;
  const int n = snprintf(out, static_cast<size_t>(room),
                         "/tallyrun/plugin/firewall/openport?port=%d&threadtimeout=%d&prot=%s&ip=%s&tok=%u",
                         port, static_cast<int32_t>(threadTimeoutMs), udp ? "udp" : "tcp",
                         serverIp != nullptr ? serverIp : "", token);
  if (n < 0 || n >= room) {
    out[0] = 0;
    return 0;
  }
  return n;
}

int32_t IsOpenPortReplyOk(const char* body, int32_t length) {
  static const char kOk[] = "status=ok";
  const int32_t n = static_cast<int32_t>(sizeof kOk - 1);
  if (body == nullptr || length < n) return 0;
  for (int32_t i = 0; i < n; ++i) {
    char c = body[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kOk[i]) return 0;
  }
  return 1;
}
