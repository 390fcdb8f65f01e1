#include "engine/measure/dhcp_test.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/measure/dhcp_offer.h"
#include "engine/runtime/agent_state.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/error_report.h"
#include "engine/runtime/log.h"
#include "engine/runtime/report.h"
#include "engine/runtime/server_config.h"
#include "engine/runtime/socket.h"
#include "engine/runtime/text.h"

namespace {

constexpr uint16_t kClientPort = 68;
constexpr uint16_t kServerPort = 67;
constexpr uint32_t kReadWaitMs = 1000;
constexpr const char* kPluginErrorTarget = "DHCPServer";
// Raw bytes of one report piece: encoded (at most three bytes each) with its key it still fits
// the smallest room a later section gets.
constexpr size_t kPieceBytes = 90;

bool StopWanted(const DhcpTest* test) {
  return test->head.stopRequest.load() != 0 || IsStopAllSet() != 0;
}

void SetupFailed(DhcpTest* test, int32_t error) {
  test->socketError = error;
  SetLastEngineError(error);
  test->state.store(TEST_STATE_FAILED);
}

// The interface holding the address (host order), for SO_BINDTODEVICE; empty when none does.
std::string InterfaceOfAddress(uint32_t address) {
  std::string name;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return name;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || a->ifa_name == nullptr)
      continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (ntohl(in->sin_addr.s_addr) == address) {
      name = a->ifa_name;
      break;
    }
  }
  freeifaddrs(list);
  return name;
}

// The client socket on port 68; null (state 8, socket error set) when it cannot be made.
SocketRecord* OpenClientSocket(DhcpTest* test) {
  SocketRecord* record = SocketAlloc();
  if (record == nullptr) {
    LogErrno("no memory for socket");
    SetupFailed(test, ERR_NO_RESOURCE);
    return nullptr;
  }
  record->descriptor = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (record->descriptor < 0) {
    LogErrno("cannot create socket");
    SocketCloseEx(record, 0);
    SetupFailed(test, ERR_SOCKET_OPEN);
    return nullptr;
  }
  const int on = 1;
  if (setsockopt(record->descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    LogString("\nFailed to set reuse address option");
  if (setsockopt(record->descriptor, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
    LogString("\nFailed to set broadcast option");
  // A socket bound to a unicast address never sees the broadcast offer: bind any address and,
  // with a local endpoint, tie the socket to that endpoint's interface instead.
  const uint32_t endpoint = GetLocalEndpoint();
  if (endpoint != 0) {
    const std::string device = InterfaceOfAddress(endpoint);
    if (!device.empty())
      setsockopt(record->descriptor, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(),
                 static_cast<socklen_t>(device.size()));
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(kClientPort);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(record->descriptor, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    LogErrno("\nFailed to bind to local port/interface");
    SocketCloseEx(record, 0);
    SetupFailed(test, ERR_SOCKET_OPEN);
    return nullptr;
  }
  return record;
}

void UpdateProgress(DhcpTest* test, uint64_t totalWaitMs) {
  const uint64_t elapsed = static_cast<uint32_t>(GetMsClock() - test->startTime.load());
  uint64_t percent = totalWaitMs == 0 ? 100 : elapsed * 100 / totalWaitMs;
  if (percent > 100) percent = 100;
  if (percent < 1) percent = 1;
  test->progress.store(static_cast<uint32_t>(percent));
}

void AcceptOffer(DhcpTest* test, const DhcpOfferInfo& info) {
  test->offered = info.offered;
  test->serverAddress = info.server;
  test->relayAddress = info.relay;
  test->dnsServer = info.dns;
  LogString(info.offered != 0 ? "Offered IP Address received\n" : "No IP address offered\n");
  free(test->receivedText);
  test->receivedText = nullptr;
  test->receivedCapacity = 0;
  if (!info.received.empty()) {
    test->receivedText = strdup(info.received.c_str());
    if (test->receivedText != nullptr)
      test->receivedCapacity = static_cast<uint32_t>(info.options.size() * 4 + 1);
  }
  test->progress.store(95);
  test->offerReceived.store(1);
}

// Reads datagrams until the attempt's wait has passed, an offer was accepted or a stop came.
void WaitForOffer(DhcpTest* test, SocketRecord* socket, uint8_t* buffer, uint32_t xid,
                  uint64_t waitMs, uint64_t totalWaitMs) {
  const uint32_t t0 = GetMsClock();
  uint32_t lastClock = t0;
  for (;;) {
    const uint64_t elapsed = static_cast<uint32_t>(GetMsClock() - t0);
    if (elapsed >= waitMs || StopWanted(test)) return;
    const uint64_t left = waitMs - elapsed;
    const int32_t slice = static_cast<int32_t>(left < kReadWaitMs ? left : kReadWaitMs);
    if (SelectReadable(socket->descriptor, slice / 1000, (slice % 1000) * 1000) > 0) {
      const ssize_t n = recv(socket->descriptor, buffer, kDhcpReceiveBufferSize, 0);
      if (n >= 0) {
        DhcpOfferInfo info;
        const DhcpReply kind = ParseDhcpReply(buffer, static_cast<size_t>(n), xid, &info);
        if (kind == DhcpReply::kNotForUs) {
          LogString("DHCP response not for us\n");
        } else {
          LogString("DHCP response received\n");
          if (kind == DhcpReply::kBadCookie) {
            LogString("Bad DHCP cookie\n");
          } else {
            for (const DhcpOption& o : info.options)
              LogPrintf("Option %d length %d\n", o.code, o.length);
          }
          if (kind == DhcpReply::kOffer) {
            AcceptOffer(test, info);
            return;
          }
        }
      }
    }
    const uint32_t now = GetMsClock();
    if (now != lastClock) {
      lastClock = now;
      UpdateProgress(test, totalWaitMs);
    }
  }
}

void RunExchange(DhcpTest* test) {
  SocketRecord* socket = OpenClientSocket(test);
  if (socket == nullptr) {
    LogString("Failed to create udp socket\n");
    return;
  }
  uint8_t* discover = static_cast<uint8_t*>(malloc(kDhcpDiscoverBufferSize));
  uint8_t* receive = static_cast<uint8_t*>(malloc(kDhcpReceiveBufferSize));
  if (discover == nullptr || receive == nullptr) {
    free(discover);
    free(receive);
    SocketCloseEx(socket, 0);
    test->progress.store(100);
    return;
  }
  const uint32_t xid = GetMsClock() + kDhcpXidBase;
  // The chaddr stays zero: no interface discovery runs for this test, and the servers offer
  // to a zero hardware address as well.
  const uint32_t length = BuildDhcpDiscover(discover, kDhcpDiscoverBufferSize, xid, nullptr,
                                            test->requested, test->requestedCount);
  const uint64_t waitMs = static_cast<uint64_t>(test->timeoutS) * 1000u;
  const uint64_t totalWaitMs = waitMs * test->attempts;
  test->startTime.store(GetMsClock());
  test->progress.store(1);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kServerPort);
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  for (uint32_t attempt = 0; attempt < test->attempts && test->offerReceived.load() == 0;
       ++attempt) {
    if (StopWanted(test)) break;
    const ssize_t sent = length == 0 ? -1
                                     : sendto(socket->descriptor, discover, length,
                                              MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                                              sizeof to);
    if (sent != static_cast<ssize_t>(length) || length == 0) {
      // Nothing went out, so no answer can say anything about the network.
      LogErrno("Send failed");
      SetLastEngineError(ERR_SERVER_UNREACHABLE);
      test->state.store(TEST_STATE_FAILED);
      break;
    }
    LogString("DHCP discover sent - waiting for offer...\n");
    WaitForOffer(test, socket, receive, xid, waitMs, totalWaitMs);
  }
  LogString(test->offerReceived.load() != 0 ? "\nDHCP test complete\n"
                                            : "\nDHCP server not detected\n");
  free(discover);
  free(receive);
  SocketCloseEx(socket, 0);
  test->progress.store(100);
}

// ---- Report ----

struct Piece {
  std::string plain;    // written as it is ("&key=")
  std::string encoded;  // written with the query-value encoding
};

// "&key=" and the value as pieces small enough for any later section's room.
void AddItem(std::vector<Piece>* pieces, const std::string& key, const char* value) {
  const std::string text = value != nullptr ? value : "";
  size_t at = 0;
  pieces->push_back({"&" + key + "=", text.substr(0, kPieceBytes)});
  at = kPieceBytes;
  while (at < text.size()) {
    pieces->push_back({"", text.substr(at, kPieceBytes)});
    at += kPieceBytes;
  }
}

std::vector<Piece> ResultPieces(const DhcpTest* test, const char* prefix) {
  std::vector<Piece> pieces;
  const std::string p = prefix;
  pieces.push_back({"&" + p + ".offer=" + (test->offered != 0 ? "y" : "n"), ""});
  AddItem(&pieces, p + ".optsreq", test->requestedText);
  AddItem(&pieces, p + ".optsrecvd", test->receivedText);
  return pieces;
}

int32_t PutPiece(const Piece& piece, char* destination, int32_t room) {
  int32_t position = 0;
  if (ReportAppendText(destination, room, &position, piece.plain.c_str()) == 1 &&
      ReportAppendEncoded(destination, room, &position, piece.encoded.c_str()) == 1)
    return position;
  if (room < kReportBufferSize) return kReportSectionFlushFirst;
  return position;  // the whole buffer: what fitted
}

std::string Joined(const std::vector<Piece>& pieces) {
  std::string text;
  for (const Piece& p : pieces) text += p.plain + p.encoded;
  return text;
}

int32_t HeadSection(int32_t index, char* destination, int32_t room, void* context) {
  const auto* test = static_cast<const DhcpTest*>(context);
  if (test == nullptr || index < 0) return -1;
  if (index == 0) {
    const int32_t n = FormatReportHead(destination, room, test->taskContext, "dhcp",
                                       "DHCPservers", test->testSpecId, test->testId, test->sid,
                                       test->proxy);
    SetPendingReportText(Joined(ResultPieces(test, "dhcp")).c_str());
    return n;
  }
  const std::vector<Piece> pieces = ResultPieces(test, "dhcp");
  if (static_cast<size_t>(index - 1) >= pieces.size()) return -1;
  return PutPiece(pieces[static_cast<size_t>(index - 1)], destination, room);
}

int32_t DetailSection(int32_t index, char* destination, int32_t room, void* context) {
  const auto* test = static_cast<const DhcpTest*>(context);
  if (test == nullptr || index < 0) return -1;
  const std::vector<Piece> pieces = ResultPieces(test, "detail");
  if (static_cast<size_t>(index) >= pieces.size()) return -1;
  return PutPiece(pieces[static_cast<size_t>(index)], destination, room);
}

int32_t DhcpReportReply(const char* body, int32_t length, void* argument, HttpRequest* request) {
  auto* test = static_cast<DhcpTest*>(argument);
  int32_t reportId = -1, testId = -1;
  const int32_t result = ParseReportReply(body, length, &reportId, &testId, request);
  if (test != nullptr) {
    if (reportId != -1) test->reportId = reportId;
    if (testId != -1) test->testId = testId;
  }
  return result;
}

}  // namespace

int32_t DhcpReportContent(SocketRecord* connection, void* test) {
  if (test == nullptr) return 0;
  int32_t total = SendReportSectionLogged(connection, HeadSection, test);
  total += SendReportSection(connection, DetailSection, test);
  return total + SendConsoleAndThreadLog(connection, nullptr);
}

EngineError SetDhcpRequestedOptions(DhcpTest* test, const char* text) {
  if (test == nullptr) return ERR_INVALID_HANDLE;
  std::vector<uint32_t> codes;
  const char* first = nullptr;
  if (text != nullptr) {
    for (const char* p = text; *p != '\0';) {
      if (*p < '0' || *p > '9') {
        ++p;
        continue;
      }
      if (first == nullptr) first = p;
      uint64_t value = 0;
      for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        if (value > UINT32_MAX) value = UINT32_MAX;
      }
      if (codes.size() >= kDhcpMaxRequestedOptions) return ERR_INVALID_PARAM;
      codes.push_back(static_cast<uint32_t>(value));
    }
  }
  uint32_t* list = nullptr;
  if (!codes.empty()) {
    list = static_cast<uint32_t*>(malloc(codes.size() * sizeof(uint32_t)));
    if (list == nullptr) return ERR_NO_RESOURCE;
    memcpy(list, codes.data(), codes.size() * sizeof(uint32_t));
  }
  free(test->requested);
  test->requested = list;
  test->requestedCount = static_cast<uint32_t>(codes.size());
  free(test->requestedText);
  test->requestedText = nullptr;
  if (first != nullptr) SetStringField(&test->requestedText, first);
  return 0;
}

void RunDhcpTest(DhcpTest* test) {
  test->offerReceived.store(0);
  test->state.store(TEST_STATE_TESTING);
  LogString("\nStarting DHCP Test\n");
  if (test->requestedText != nullptr) LogPrintf("Requesting options %s\n", test->requestedText);
  if (!StopWanted(test)) RunExchange(test);
  if (!StopWanted(test)) {
    if (test->state.load() == TEST_STATE_TESTING) {
      if (test->reportServer != nullptr) {
        test->state.store(TEST_STATE_REPORTING);
        // A post that brings no id back must not leave an earlier one.
        test->reportId = -1;
        PostTestReport(test->reportServer, "DHCP", DhcpReportContent, DhcpReportReply, test,
                       test->taskContext);
      }
      test->state.store(TEST_STATE_COMPLETE);
    } else if (test->state.load() == TEST_STATE_FAILED && test->socketError == ERR_SOCKET_OPEN &&
               test->reportServer != nullptr) {
      PostPluginError(test->reportServer, REPORT_PLUGIN_DHCP, 1, kPluginErrorTarget);
    }
  } else {
    test->state.store(TEST_STATE_TERMINATED);
  }
}
