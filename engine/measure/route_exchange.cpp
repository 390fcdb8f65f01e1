#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/measure/route_test.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/codec.h"
#include "engine/runtime/http_client.h"
#include "engine/runtime/log.h"
#include "engine/runtime/server_config.h"
#include "engine/runtime/socket.h"
#include "engine/runtime/text.h"

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// Starting words of the scrambler, shared with any server that scrambles its answers.
constexpr uint32_t kScrambleState = 0x2F6B3A91u;
constexpr uint32_t kScrambleMultiplier = 0x0019660Du;
constexpr uint32_t kScrambleAddend = 0x3C6EF35Fu;

uint16_t MixUnit(uint32_t* state, uint16_t unit, bool scramble) {
  const uint16_t key = static_cast<uint16_t>(*state >> 16);
  const uint16_t out = static_cast<uint16_t>(unit ^ key);
  const uint16_t plain = scramble ? unit : out;
  *state = *state * kScrambleMultiplier + kScrambleAddend + plain;
  return out;
}

// A decimal number in [min, max] at the start of text (blanks first); false otherwise.
bool NumberIn(const char* text, int64_t min, int64_t max, int64_t* out) {
  while (*text == ' ' || *text == '\t') ++text;
  const char* p = text;
  bool negative = false;
  if (*p == '-' || *p == '+') {
    negative = *p == '-';
    ++p;
  }
  if (*p < '0' || *p > '9') return false;
  int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > 1000000000000LL) return false;
  }
  if (negative) value = -value;
  if (value < min || value > max) return false;
  *out = value;
  return true;
}

int32_t NumberOr(const std::string& text, int32_t fallback) {
  int64_t v = 0;
  return NumberIn(text.c_str(), INT32_MIN, INT32_MAX, &v) ? static_cast<int32_t>(v) : fallback;
}

std::vector<std::string> Split(const char* text, char separator) {
  std::vector<std::string> parts;
  std::string current;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == separator) {
      parts.push_back(current);
      current.clear();
    } else {
      current.push_back(*p);
    }
  }
  parts.push_back(current);
  return parts;
}

bool KeyIs(const char* line, const char* key, const char** value) {
  const size_t n = strlen(key);
  if (strncasecmp(line, key, n) != 0) return false;
  *value = line + n;
  return true;
}

int32_t ErrorCodeForToken(const std::string& token) {
  if (strcasecmp(token.c_str(), "ERRDNS") == 0) return ERR_DNS_LOOKUP;
  if (strcasecmp(token.c_str(), "ERRRAN") == 0) return ERR_SOCKET_OPEN;
  return ERR_INVALID_PARAM;
}

int32_t SendAll(SocketRecord* socket, const std::string& text) {
  if (socket == nullptr) return 0;
  return SocketSend(socket, text.data(), static_cast<int32_t>(text.size()));
}

const char* OrDash(const std::string& text) { return text.empty() ? "-" : text.c_str(); }

}  // namespace

// ---- Clean texts -------------------------------------------------------------------------------

std::string CleanRouteText(const char* text, size_t length) {
  std::string out;
  if (text == nullptr) return out;
  for (size_t i = 0; i < length && out.size() < static_cast<size_t>(kRouteMaxCleanText); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0) break;
    out.push_back(c < 0x20 || c == 0x7F || c == ',' || c == ';' || c == '&' ? ' '
                                                                               : static_cast<char>(c));
  }
  return out;
}

const char* AddCleanText(StringListNode** list, const char* text) {
  if (text == nullptr) return nullptr;
  const std::string clean = CleanRouteText(text, strlen(text));
  return StringListFindOrAdd(list, clean.c_str());
}

// ---- Scrambling --------------------------------------------------------------------------------

void ResetRouteScrambler(RouteTest* test) {
  test->scrambleState = kScrambleState;
  test->scrambleMultiplier = kScrambleMultiplier;
  test->scrambleAddend = kScrambleAddend;
  test->heldByte = -1;
}

int32_t UnscrambleRouteBytes(RouteTest* test, const uint8_t* in, int32_t length, uint8_t* out) {
  int32_t n = 0;
  int32_t i = 0;
  if (test->heldByte >= 0 && length > 0) {
    const uint16_t unit = static_cast<uint16_t>(test->heldByte | (in[0] << 8));
    const uint16_t plain = MixUnit(&test->scrambleState, unit, false);
    out[n++] = static_cast<uint8_t>(plain);
    out[n++] = static_cast<uint8_t>(plain >> 8);
    test->heldByte = -1;
    i = 1;
  }
  for (; i + 1 < length; i += 2) {
    const uint16_t unit = static_cast<uint16_t>(in[i] | (in[i + 1] << 8));
    const uint16_t plain = MixUnit(&test->scrambleState, unit, false);
    out[n++] = static_cast<uint8_t>(plain);
    out[n++] = static_cast<uint8_t>(plain >> 8);
  }
  if (i < length) test->heldByte = in[i];
  return n;
}

int32_t ScrambleRouteBytes(uint32_t* state, const uint8_t* in, int32_t length, uint8_t* out,
                           int32_t* held) {
  int32_t n = 0;
  int32_t i = 0;
  if (*held >= 0 && length > 0) {
    const uint16_t unit = static_cast<uint16_t>(*held | (in[0] << 8));
    const uint16_t coded = MixUnit(state, unit, true);
    out[n++] = static_cast<uint8_t>(coded);
    out[n++] = static_cast<uint8_t>(coded >> 8);
    *held = -1;
    i = 1;
  }
  for (; i + 1 < length; i += 2) {
    const uint16_t unit = static_cast<uint16_t>(in[i] | (in[i + 1] << 8));
    const uint16_t coded = MixUnit(state, unit, true);
    out[n++] = static_cast<uint8_t>(coded);
    out[n++] = static_cast<uint8_t>(coded >> 8);
  }
  if (i < length) *held = in[i];
  return n;
}

// ---- Answer reader -----------------------------------------------------------------------------

void ParseRouteLine(RouteTest* test, const char* value) {
  const std::vector<std::string> fields = Split(value, ',');
  if (fields.size() < 4) return;
  Guard g(test->lock);
  uint32_t target = 0;
  if (ParseIPv4(&target, fields[0].c_str()) == 1 && target != 0) {
    test->targetAddress = target;
    test->ipto = IPv4ToText(target);
  }
  if (!fields[1].empty() && test->enteredName.empty())
    test->enteredName = CleanRouteText(fields[1].c_str(), kRouteMaxEnteredName);
  uint32_t seen = 0;
  if (fields[2] != "-" && ParseIPv4(&seen, fields[2].c_str()) == 1) test->seenAddress = seen;
  int32_t previous = 0;
  for (size_t f = 4; f < fields.size(); ++f) {
    if (fields[f].empty()) continue;
    const std::vector<std::string> v = Split(fields[f].c_str(), ';');
    int64_t number = 0;
    if (!NumberIn(v[0].c_str(), 0, INT32_MAX, &number)) continue;
    const int32_t original = static_cast<int32_t>(number);
    const int32_t place = original >= 900 ? previous + 1 : original;
    if (place < 1 || place > kRouteMaxServerHop) continue;
    previous = place;
    test->lastHopNumberRead = place;
    RouteHop* hop = EnsureHopAt(test, place - 1);
    if (hop == nullptr) break;
    hop->serverValues = 1;
    hop->hopNumber = (original == kRouteGapHop || original == kRouteEndHop) ? original : place;
    uint32_t address = 0;
    if (v.size() > 1 && ParseIPv4(&address, v[1].c_str()) == 1) hop->address = address;
    hop->avgMs = v.size() > 2 ? NumberOr(v[2], -1) : -1;
    hop->minMs = v.size() > 3 ? NumberOr(v[3], -1) : -1;
    hop->maxMs = v.size() > 4 ? NumberOr(v[4], -1) : -1;
    int64_t loss = 0;
    hop->loss = v.size() > 6 && NumberIn(v[6].c_str(), 0, 100, &loss) ? static_cast<int32_t>(loss * 10) : 0;
    if (v.size() > 7 && v[7] != "-") hop->name = AddCleanText(&test->names, v[7].c_str());
    if (v.size() > 8 && v[8] != "-") hop->whois = AddCleanText(&test->whoisList, v[8].c_str());
    if (v.size() > 9 && v[9] != "-") hop->geo = AddCleanText(&test->geos, v[9].c_str());
    hop->ds = v.size() > 10 ? NumberOr(v[10], -1) : -1;
    if (test->hopCount < place) test->hopCount = place;
    if (hop->address != 0 && hop->address == test->targetAddress && hop->avgMs >= 0) {
      hop->flags |= HOP_TARGET;
      test->flags.fetch_or(ROUTE_TARGET_REACHED | ROUTE_END_REACHED);
    }
  }
  test->flags.fetch_or(ROUTE_NEW_DATA);
}

void HandleTraceLine(RouteTest* test, const char* line) {
  const char* value = nullptr;
  int64_t number = 0;
  if (KeyIs(line, "eof=", &value)) {
    test->replyComplete = 1;
  } else if (KeyIs(line, "dnstime=", &value)) {
    if (NumberIn(value, 0, INT32_MAX, &number)) test->dnsTime.store(static_cast<int32_t>(number));
  } else if (KeyIs(line, "percent=", &value)) {
    if (NumberIn(value, 0, 100, &number)) test->percent.store(static_cast<int32_t>(number));
  } else if (KeyIs(line, "error=", &value)) {
    test->errorToken = CleanRouteText(value, 16);
  } else if (KeyIs(line, "route=", &value)) {
    ParseRouteLine(test, value);
  }
}

int32_t ReadTraceReply(const char* data, int32_t length, void* argument, HttpRequest* request) {
  RouteTest* test = static_cast<RouteTest*>(argument);
  if (test == nullptr || data == nullptr || length <= 0) return 0;
  if (request != nullptr && request->status != 200) return 0;
  std::vector<uint8_t> plain;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data);
  int32_t n = length;
  if (request != nullptr && request->octetStream) {
    plain.resize(static_cast<size_t>(length) + 2);
    n = UnscrambleRouteBytes(test, bytes, length, plain.data());
    bytes = plain.data();
  }
  for (int32_t i = 0; i < n && !test->replyComplete; ++i) {
    const char c = static_cast<char>(bytes[i]);
    if (c == '\n') {
      if (!test->skippingLine) {
        if (!test->partialLine.empty() && test->partialLine.back() == '\r') test->partialLine.pop_back();
        HandleTraceLine(test, test->partialLine.c_str());
      }
      test->partialLine.clear();
      test->skippingLine = 0;
    } else if (!test->skippingLine) {
      if (test->partialLine.size() >= static_cast<size_t>(kRouteMaxPartialLine)) {
        LogString("Route answer line too long: dropped\n");
        test->partialLine.clear();
        test->skippingLine = 1;
      } else {
        test->partialLine.push_back(c == '\0' ? ' ' : c);
      }
    }
  }
  if (test->replyComplete && request != nullptr) request->flags |= kHttpComplete;
  if (test->head.stopRequest.load() && request != nullptr) request->flags |= kHttpComplete;
  return 0;
}

int32_t RunServerRouteTest(RouteTest* test, uint8_t post) {
  ServerRecord* server = CreateServerRecord(test->serverText.c_str());
  LogString("Start route test from server\n");
  if (server == nullptr || server->host == nullptr) {
    DeleteServerRecord(server);
    test->errorCode.store(ERR_INVALID_PARAM);
    SetLastEngineError(ERR_INVALID_PARAM);
    test->state.store(TEST_STATE_FAILED);
    return 0;
  }
  if (GetServerConfig(server) == 0) {
    LogString("Failed to get server config\n");
    DeleteServerRecord(server);
    test->errorCode.store(ERR_SERVER_UNREACHABLE);
    SetLastEngineError(ERR_SERVER_UNREACHABLE);
    test->state.store(TEST_STATE_FAILED);
    return 0;
  }
  uint32_t target = 0;
  std::string targetText = test->target;
  const size_t colon = targetText.find(':');
  if (colon != std::string::npos) targetText.resize(colon);
  if (!targetText.empty()) {
    target = IsRouteTargetText(targetText.c_str()) ? ResolveHostIPv4(targetText.c_str()) : 0;
    if (target == 0) {
      LogPrintf("TraceRoute: Invalid IP address %s\n", targetText.c_str());
      DeleteServerRecord(server);
      test->errorIndex = ROUTE_ERROR_DNS;
      test->errorCode.store(ERR_DNS_LOOKUP);
      SetLastEngineError(ERR_DNS_LOOKUP);
      test->state.store(TEST_STATE_FAILED);
      return 0;
    }
  } else {
    target = server->clientAddress;
  }
  {
    Guard g(test->lock);
    test->targetAddress = target;
    test->ipto = IPv4ToText(target);
    test->ipfrom = IPv4ToText(ResolveServer(server));
    if (test->enteredName.empty()) test->enteredName = targetText.substr(0, kRouteMaxEnteredName);
  }
  test->state.store(TEST_STATE_TESTING);
  ResetRouteScrambler(test);
  test->partialLine.clear();
  test->skippingLine = 0;
  test->replyComplete = 0;
  test->errorToken.clear();

  std::string path = FormatText(
      "/tallyrun/plugin/route/applet/trace?proto=2&url=%s&dh=", test->ipto.c_str());
  std::vector<char> encoded(static_cast<size_t>(UrlEncodedLength(server->host)) + 1);
  UrlEncode(encoded.data(), server->host);
  path += encoded.data();
  path += FormatText("&pph=%d&pt=%d&nh=%d&nhr=%d&ppn=%d&nt=%d&al=true&vexa=false&tspec=%d",
                     test->pingsPerHop, test->pingTimeoutMs, test->nh, test->nullHops, 4,
                     test->nodeTimeoutMs, test->testSpecId != 0 ? test->testSpecId : -3);
  const int32_t status =
      HttpGetEx(server->host, server->port, path.c_str(), ReadTraceReply, test, 0, nullptr, 0);
  if (!test->partialLine.empty() && !test->skippingLine && !test->replyComplete) {
    HandleTraceLine(test, test->partialLine.c_str());  // a last line without its LF
    test->partialLine.clear();
  }
  DeleteServerRecord(server);
  if (status == 0) {
    LogString("No response from server for route test request\n");
    test->errorCode.store(ERR_SERVER_UNREACHABLE);
    SetLastEngineError(ERR_SERVER_UNREACHABLE);
    test->state.store(TEST_STATE_FAILED);
    return 0;
  }
  if (status != 200) {
    LogPrintf("Server responded %d to route test request\n", status);
    test->errorCode.store(ERR_SERVER_UNREACHABLE);
    SetLastEngineError(ERR_SERVER_UNREACHABLE);
    test->state.store(TEST_STATE_FAILED);
    return 0;
  }
  // Without its "eof=" line (a cut connection) or with an error line the answer is not a
  // finished route: the hops read so far stay for the caller.
  if (!test->errorToken.empty() || !test->replyComplete) {
    LogPrintf("Route test from server ended without its result (%s)\n",
              test->errorToken.empty() ? "no eof" : test->errorToken.c_str());
    ComputeRouteStats(test);
    const int32_t code = test->errorToken.empty() ? ERR_INVALID_PARAM : ErrorCodeForToken(test->errorToken);
    test->errorCode.store(code);
    SetLastEngineError(code);
    test->state.store(TEST_STATE_FAILED);
    return 0;
  }
  LogString("\nRoute test from server completed OK\n");
  if (test->state.load() == TEST_STATE_TESTING) {
    ComputeRouteStats(test);
    PrintRouteSummary(test, 0);
    if (post && test->reportServer != nullptr) {
      SendRouteReport(test, test->reportServer);
    } else if (test->reportServer != nullptr) {
      test->state.store(TEST_STATE_REPORTING);
      LogString("Sending route test report\n");
      SendRouteReport(test, test->reportServer);
    }
    test->state.store(TEST_STATE_COMPLETE);
  }
  return 0;
}

// ---- Answer lines ------------------------------------------------------------------------------

int32_t SendKeyNumberLine(SocketRecord* socket, const char* key, int32_t number) {
  char line[50];
  snprintf(line, sizeof line, "%s=%d\r\n", key, number);
  return SendAll(socket, line);
}

int32_t SendKeyTextLine(SocketRecord* socket, const char* key, const char* value) {
  char line[50];
  snprintf(line, sizeof line, "%s=%s\r\n", key, value != nullptr ? value : "");
  return SendAll(socket, line);
}

std::vector<std::string> BuildRouteHopPieces(RouteTest* test) {
  std::vector<std::string> pieces;
  Guard g(test->lock);
  if (test->hops == nullptr || test->hopCount <= 0) return pieces;
  test->flags.fetch_and(static_cast<uint8_t>(~ROUTE_NEW_DATA));
  const ServerRecord* parent = GetParentServer();
  const uint32_t seen = parent != nullptr ? parent->clientAddress : 0;
  std::string buffer = "route=" + test->ipto + "," + CleanRouteText(test->enteredName.c_str(), kRouteMaxEnteredName) + ",";
  buffer += seen != 0 ? IPv4ToText(seen) : "-";
  buffer += FormatText(",%d,", test->hopCount);
  for (int32_t i = 0; i < test->hopCount; ++i) {
    RouteHop* hop = HopAt(test, i);
    if (hop == nullptr) break;
    const std::string field = FormatText(
        "%u;%s;%d;%d;%d;%d;%d;%s;%s;%s;%d,", static_cast<uint32_t>(hop->hopNumber),
        hop->address != 0 ? IPv4ToText(hop->address) : "...", hop->avgMs, hop->minMs, hop->maxMs,
        -1, hop->loss / 10, OrDash(hop->name), OrDash(hop->whois), OrDash(hop->geo), hop->ds);
    // Flush whenever the next field would not fit the line buffer (CR LF kept in reserve).
    if (buffer.size() + field.size() + 2 > static_cast<size_t>(kRouteLineBufferBytes)) {
      pieces.push_back(buffer);
      buffer.clear();
    }
    buffer += field;
  }
  buffer += "\r\n";
  pieces.push_back(buffer);
  return pieces;
}

void SendRouteHopLines(SocketRecord* socket, RouteTest* test) {
  if ((test->flags.load() & ROUTE_NEW_DATA) == 0) return;
  const std::vector<std::string> pieces = BuildRouteHopPieces(test);
  if (pieces.empty()) return;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) SleepMs(10);
    SendAll(socket, pieces[i]);
  }
  SendKeyNumberLine(socket, "percent", test->percent.load());
  SendRouteLocations(socket, test);
}

void SendRouteLocations(SocketRecord* socket, RouteTest* test) {
  std::string line;
  {
    Guard g(test->lock);
    if ((test->flags.load() & ROUTE_NEW_LOCATIONS) == 0) return;
    test->flags.fetch_and(static_cast<uint8_t>(~ROUTE_NEW_LOCATIONS));
    line = "locations=" + test->newLocations + "\r\n";
    test->newLocations.clear();
  }
  SendAll(socket, line);
}

// ---- Relookup ----------------------------------------------------------------------------------

void ParseRelookupLine(RouteTest* test, const char* line) {
  if (line == nullptr) return;
  if (strncmp(line, "EOF", 3) == 0) {
    if (test->pending > 0) test->pending--;
    test->dataTick = GetMsClock();
    return;
  }
  if (*line < '0' || *line > '9') return;
  const char* comma = strchr(line, ',');
  if (comma == nullptr) return;
  const std::string address(line, static_cast<size_t>(comma - line));
  const char* rest = comma + 1;
  Guard g(test->lock);
  RouteHop* hop = FindHopByAddress(test, address.c_str());
  if (hop == nullptr) return;
  const char* value = nullptr;
  if (KeyIs(rest, "nwho=", &value)) {
    hop->whois = AddCleanText(&test->whoisList, value);
  } else if (KeyIs(rest, "geo=", &value)) {
    if (*value == '-') return;
    // The whole text is a location (control bytes and '&' blanked); the hop's geo is its
    // part before the first ';'.
    std::string location;
    for (const char* p = value; *p != '\0' && location.size() < static_cast<size_t>(kRouteMaxCleanText); ++p) {
      const unsigned char c = static_cast<unsigned char>(*p);
      location.push_back(c < 0x20 || c == 0x7F || c == '&' ? ' ' : static_cast<char>(c));
    }
    StringListNode* before = test->locations;
    int32_t count = 0;
    for (StringListNode* n = before; n != nullptr; n = n->next) ++count;
    StringListFindOrAdd(&test->locations, location.c_str());
    int32_t after = 0;
    for (StringListNode* n = test->locations; n != nullptr; n = n->next) ++after;
    if (after > count) {
      test->newLocations += location + "\t";
      test->flags.fetch_or(ROUTE_NEW_LOCATIONS);
    }
    const char* semicolon = strchr(value, ';');
    const size_t n = semicolon != nullptr ? static_cast<size_t>(semicolon - value) : strlen(value);
    hop->geo = AddCleanText(&test->geos, std::string(value, n).c_str());
  } else if (KeyIs(rest, "name=", &value)) {
    hop->name = AddCleanText(&test->names, value);
  } else {
    return;
  }
  test->flags.fetch_or(ROUTE_NEW_DATA);
  test->dataTick = GetMsClock();
}

void FeedRelookupBytes(RouteTest* test, const char* bytes, int32_t length) {
  for (int32_t i = 0; i < length; ++i) {
    const char c = bytes[i];
    if (c == '\r') continue;
    if (c == '\n') {
      ParseRelookupLine(test, test->relookupLine.c_str());
      test->relookupLine.clear();
      test->relookupSkipping = 0;
      continue;
    }
    if (test->relookupSkipping) continue;
    if (test->relookupLine.size() >= static_cast<size_t>(kRouteRelookupLineBytes - 1)) {
      // Cut at 199 bytes: the line is handled as cut, the rest up to its LF dropped.
      ParseRelookupLine(test, test->relookupLine.c_str());
      test->relookupLine.clear();
      test->relookupSkipping = 1;
      continue;
    }
    test->relookupLine.push_back(c == '\0' ? ' ' : c);
  }
}

void RelookupHops(RouteTest* test) {
  std::string list;
  {
    Guard g(test->lock);
    for (RouteHop* hop = test->hops; hop != nullptr; hop = hop->next) {
      if (hop->address == 0 || (hop->flags & HOP_RELOOKUP)) continue;
      char item[64];
      const std::string dotted = std::string(IPv4ToText(hop->address)) + ",";
      UrlEncode(item, dotted.c_str());
      if (list.size() + strlen(item) > 960) break;
      hop->flags |= HOP_RELOOKUP;
      list += item;
    }
  }
  if (!list.empty() && test->relookup == nullptr && !test->relookupTried) {
    test->relookupTried = 1;
    ServerRecord* server = CopyParentServer();
    if (server == nullptr || server->state == SERVER_STATE_NONE || server->host == nullptr) {
      DeleteServerRecord(server);
      server = test->reportServer != nullptr ? CopyServerRecord(test->reportServer) : nullptr;
    }
    if (server != nullptr && server->host != nullptr) {
      HttpRequest* request = CreateHttpRequest(server->host, nullptr, nullptr, nullptr);
      if (request != nullptr) {
        test->relookup = HttpOpen(request, server->host, server->port);
        FreeHttpRequest(request);
      }
      if (test->relookup != nullptr) SocketSetNonBlocking(test->relookup, 1);
      test->relookupHost = server->host;
    }
    DeleteServerRecord(server);
  }
  if (test->relookup == nullptr) return;
  if (!list.empty()) {
    std::string request = "GET /tallyrun/plugin/route/applet/relookup?&detail.ips=" + list;
    request +=
        " HTTP/1.1\r\nAccept: */*\r\nAccept-Language: en-us\r\nUser-Agent: Mozilla/4.0 "
        "(Lumoprobe)\r\n";
    request += "Connection: Keep-Alive\r\n";
    request += "Host: " + test->relookupHost + "\r\n\r\n";
    if (SendAll(test->relookup, request) != static_cast<int32_t>(request.size())) {
      SocketClose(test->relookup);
      test->relookup = nullptr;
      return;
    }
    test->pending++;
    test->dataTick = GetMsClock();
  }
  char buffer[1000];
  for (int32_t round = 0; round < 64; ++round) {
    const int32_t n = SocketRecvSome(test->relookup, buffer, sizeof buffer, 0);
    if (n < 0) {
      SocketClose(test->relookup);
      test->relookup = nullptr;
      return;
    }
    if (n == 0) break;
    FeedRelookupBytes(test, buffer, n);
  }
}
