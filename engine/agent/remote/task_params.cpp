#include "engine/agent/remote/task_params.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <limits>

#include "engine/agent/remote/task_params_internal.h"
#include "engine/agent/remote/task_records.h"
#include "engine/runtime/log.h"
#include "engine/runtime/text.h"

namespace task_text {

std::vector<std::string> SplitItems(const char* text, char separator) {
  std::vector<std::string> items;
  if (text == nullptr) return items;
  const char* start = text;
  for (const char* p = text;; ++p) {
    if (*p == separator || *p == '\0') {
      items.emplace_back(start, static_cast<size_t>(p - start));
      if (*p == '\0') break;
      start = p + 1;
    }
  }
  return items;
}

const char* MatchKey(const char* item, const char* key) {
  size_t n = strlen(key);
  for (size_t i = 0; i < n; ++i) {
    char a = item[i];
    if (a == '\0') return nullptr;
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != key[i]) return nullptr;
  }
  const char* value = item + n;
  while (*value == ' ' || *value == '\t') ++value;
  return value;
}

int64_t LeadingInt(const char* text) {
  if (text == nullptr) return 0;
  while (*text == ' ' || *text == '\t') ++text;
  bool negative = false;
  if (*text == '-' || *text == '+') {
    negative = *text == '-';
    ++text;
  }
  int64_t value = 0;
  while (*text >= '0' && *text <= '9') {
    if (value < (int64_t{1} << 40)) value = value * 10 + (*text - '0');
    ++text;
  }
  return negative ? -value : value;
}

uint32_t ToU32(int64_t v) {
  if (v < 0) return 0;
  return v > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}
uint16_t ToU16(int64_t v) {
  if (v < 0) return 0;
  return v > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(v);
}
int32_t ToI32(int64_t v) {
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);
}
uint32_t MulSat(int64_t v, uint32_t factor) {
  if (v <= 0) return 0;
  uint64_t product = static_cast<uint64_t>(v) * factor;
  return product > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(product);
}

uint8_t IsYes(const char* value) { return (value[0] == 'Y' || value[0] == 'y') ? 1 : 0; }

void SetOwnedText(std::string* field, const char* text) {
  if (text == nullptr) {
    field->clear();
    return;
  }
  while (IsWhiteChar(*text)) ++text;
  if (*text == '\0' || strcmp(text, "-") == 0) {
    field->clear();
    return;
  }
  *field = text;
}

bool HasControlByte(const char* text) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p < 0x20 || *p == 0x7F) return true;
  }
  return false;
}

bool SetProtocolText(std::string* field, const char* key, const char* value) {
  if (HasControlByte(value)) {
    // Only the key: the value may be a password.
    LogPrintf("Refused test parameter '%s': control character in the value\n", key);
    return false;
  }
  SetOwnedText(field, value);
  return true;
}

}  // namespace task_text

using namespace task_text;

namespace {

std::atomic<TaskHostResolverFn> g_resolver{nullptr};

uint32_t ResolveWithGetaddrinfo(const char* host) {
  if (host == nullptr || *host == '\0') return 0;
  uint32_t dotted = 0;
  if (ParseIPv4(&dotted, host)) return dotted;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &result) != 0 || result == nullptr) return 0;
  uint32_t address = ntohl(reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(result);
  return address;
}

uint32_t ResolveTaskHost(const char* host) {
  TaskHostResolverFn resolver = g_resolver.load();
  return resolver ? resolver(host) : ResolveWithGetaddrinfo(host);
}

// Walks the items of a parameter field: threaded= and unknown keys handled here.
template <typename Fn>
uint8_t ForEachItem(const char* text, Fn&& handle) {
  uint8_t threaded = 0;
  for (const std::string& item : SplitItems(text, '#')) {
    if (item.empty()) continue;
    uint8_t yes = 0;
    if (ParseThreadedParam(item.c_str(), &yes)) {
      threaded = yes;
      continue;
    }
    if (!handle(item.c_str())) LogUnusedTaskParam(item.c_str());
  }
  return threaded;
}

uint32_t HundredthsOf(const char* value) {
  // A decimal number x 100, the fraction cut after two digits.
  int64_t whole = 0;
  const char* p = value;
  while (*p >= '0' && *p <= '9') {
    if (whole < (int64_t{1} << 40)) whole = whole * 10 + (*p - '0');
    ++p;
  }
  int64_t fraction = 0;
  if (*p == '.') {
    ++p;
    for (int i = 0; i < 2; ++i) {
      fraction *= 10;
      if (*p >= '0' && *p <= '9') fraction += *p++ - '0';
    }
  }
  return ToU32(whole * 100 + fraction);
}

int32_t ClampTestTime(int64_t v) {
  if (v < 401) return 400;
  if (v >= 32000) return 32000;
  return static_cast<int32_t>(v);
}

}  // namespace

void SetTaskHostResolverForTest(TaskHostResolverFn resolver) { g_resolver = resolver; }

int32_t ParseThreadedParam(const char* item, uint8_t* out) {
  const char* value = MatchKey(item, "threaded=");
  if (value == nullptr) return 0;
  *out = IsYes(value);
  return 1;
}

void LogUnusedTaskParam(const char* item) {
  const char* end = strchr(item, '#');
  int length = end ? static_cast<int>(end - item) : static_cast<int>(strlen(item));
  LogPrintf("Unused test parameter: %.*s\n", length, item);
}

// ---- Resets ----------------------------------------------------------------------------------

void ResetVoipTaskParams(VoipTaskParams* b) {
  uint16_t omit = b->omitPackets;
  *b = VoipTaskParams{};
  b->omitPackets = omit;
  b->packetsPerSecond = 75;
  b->bytesPerPacket = 8;
  b->totalMs = 10000;
  b->lines = 1;
  b->longestTestS = 120;
  b->discardMs = 1000;
  b->lossWindow = 100;
  b->rttSamples = 5;
}

void ResetRouteTaskParams(RouteTaskParams* b) {
  uint8_t bidirectional = b->bidirectional;
  *b = RouteTaskParams{};
  b->bidirectional = bidirectional;
  b->pingTimeoutMs = 4000;
  b->pingsPerHop = 7;
  b->nullTerminate = 4;
  b->nodeTimeoutMs = 8000;
  b->pingsPerNode = 4;
  b->nullHop = 4;
}

void ResetCapacityTaskParams(CapacityTaskParams* b) {
  int32_t uploadWait = b->uploadWaitMs;
  *b = CapacityTaskParams{};
  b->uploadWaitMs = uploadWait;
  b->testTimeMs = 8000;
  b->downStartRate = 1500;
  b->upStartRate = 80;
  b->packetSize = 1000;
  b->confirmations = 2;
  b->overrunPercent = 25;
  b->significantLoss = 500;
  b->lossWaitMs = 1000;
}

void ResetPlcTaskParams(PlcTaskParams* b) {
  *b = PlcTaskParams{};
  b->payloadSize = 30;
  b->packetRate = 200;
  b->totalPackets = 10000;
  b->consolidationInterval = 1000;
  b->lossWindow = 10;
}

void ResetPingTaskParams(PingTaskParams* b) {
  *b = PingTaskParams{};
  b->duration = 5;
  b->interval = 5000;
  b->port = 80;
  b->size = 105;
  b->timeoutMs = 8000;
}

void ResetDnsTaskParams(DnsTaskParams* b) {
  uint32_t server = b->server;
  *b = DnsTaskParams{};
  b->server = server;
  b->duration = 5;
  b->interval = 30000;
  b->timeoutMs = 8000;
}

void ResetFtpTaskParams(FtpTaskParams* b) {
  int32_t count = b->count;
  uint32_t mode = b->mode;
  *b = FtpTaskParams{};
  b->count = count;
  b->mode = mode;
  b->port = 21;
  b->duration = 5;
  b->interval = 5000;
  b->timeoutMs = 8000;
}

void ResetWebTaskParams(WebTaskParams* b) {
  *b = WebTaskParams{};
  b->port = 80;
  b->duration = 5;
  b->interval = 30000;
  b->timeoutMs = 5000;
}

void ResetVideoTaskParams(VideoTaskParams* b) { *b = VideoTaskParams{}; }


// ---- Parsers ---------------------------------------------------------------------------------

uint8_t ParseVoipTaskParams(const char* text, int32_t enable, TaskSpec* spec) {
  if (enable) {
    spec->testFlags |= TEST_FLAG_VOIP;
  } else {
    spec->testFlags &= static_cast<uint8_t>(~TEST_FLAG_VOIP);
  }
  VoipTaskParams& b = spec->voip;
  return ForEachItem(text, [&](const char* item) {
    const char* v;
    if ((v = MatchKey(item, "packetspersecond="))) b.packetsPerSecond = ToU32(LeadingInt(v));
    else if ((v = MatchKey(item, "bytesperpacket="))) b.bytesPerPacket = ToU16(LeadingInt(v));
    else if ((v = MatchKey(item, "simulationseconds="))) b.totalMs = MulSat(LeadingInt(v), 1000);
    else if ((v = MatchKey(item, "lines="))) b.lines = ToU16(LeadingInt(v));
    else if ((v = MatchKey(item, "reportinterval="))) b.longestTestS = MulSat(LeadingInt(v), 60);
    else if ((v = MatchKey(item, "discardtime=")) || (v = MatchKey(item, "discardms=")))
      b.discardMs = ToU16(LeadingInt(v));
    else if ((v = MatchKey(item, "omitpackets="))) b.omitPackets = ToU16(LeadingInt(v));
    else if ((v = MatchKey(item, "lossdistributionwindow="))) b.lossWindow = ToU32(LeadingInt(v));
    else if ((v = MatchKey(item, "rttnumtests="))) b.rttSamples = ToU16(LeadingInt(v));
    else if ((v = MatchKey(item, "dscp="))) {
      int64_t d = LeadingInt(v);
      b.dscp = d < 1 ? 0 : static_cast<uint16_t>(d & 63);
    } else if ((v = MatchKey(item, "r3="))) {
      b.sipFlags = static_cast<uint8_t>(IsYes(v) ? (b.sipFlags | SIP_FLAG_RFC3550)
                                                 : (b.sipFlags & ~SIP_FLAG_RFC3550));
    } else if ((v = MatchKey(item, "siptype="))) {
      b.sipFlags = static_cast<uint8_t>(StartsWithNoCase(v, "udp") ? (b.sipFlags | SIP_FLAG_UDP)
                                                                   : (b.sipFlags & ~SIP_FLAG_UDP));
    } else if ((v = MatchKey(item, "siptests="))) {
      b.sipFlags &= 0xF0;
      for (const char* p = v; (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z'); ++p) {
        switch (*p | 0x20) {
          case 'r': b.sipFlags |= SIP_FLAG_REGISTER; break;
          case 'i': b.sipFlags |= SIP_FLAG_INVITE; break;
          case 'b': b.sipFlags |= SIP_FLAG_BYE; break;
          case 'f': b.sipFlags |= SIP_FLAG_ALG; break;
          default: break;
        }
      }
    } else {
      return false;
    }
    return true;
  });
}

uint8_t ParseSpeedTaskParams(const char* text, int32_t enable, TaskSpec* spec) {
  spec->flags &= ~(TASK_FLAG_SPEED_ON | TASK_FLAG_SPEED_DOWN | TASK_FLAG_SPEED_UP |
                   TASK_FLAG_HTTP_DOWN | TASK_FLAG_HTTP_UP);
  if (enable) spec->flags |= TASK_FLAG_SPEED_ON | TASK_FLAG_SPEED_DOWN | TASK_FLAG_SPEED_UP;
  for (uint32_t& p : spec->percentiles) p = 0;
  SpeedTaskParams& b = spec->speed;
  b.rttBeforeDownload = 2;
  b.rttAfterUpload = 3;
  b.multiSession = 0;
  b.downSessions = 4;
  b.upSessions = 1;
  auto setBit = [&](uint32_t bit, uint8_t on) {
    if (on) spec->flags |= bit; else spec->flags &= ~bit;
  };
  return ForEachItem(text, [&](const char* item) {
    const char* v;
    if ((v = MatchKey(item, "dodownload="))) setBit(TASK_FLAG_SPEED_DOWN, IsYes(v));
    else if ((v = MatchKey(item, "doupload="))) setBit(TASK_FLAG_SPEED_UP, IsYes(v));
    else if ((v = MatchKey(item, "downtype=")))
      setBit(TASK_FLAG_HTTP_DOWN, !StartsWithNoCase(v, "socket"));
    else if ((v = MatchKey(item, "uptype="))) setBit(TASK_FLAG_HTTP_UP, !StartsWithNoCase(v, "socket"));
    else if ((v = MatchKey(item, "onlyhttp="))) {
      if (IsYes(v)) spec->flags |= TASK_FLAG_HTTP_DOWN | TASK_FLAG_HTTP_UP;
    } else if ((v = MatchKey(item, "testtime="))) b.testTimeMs = ClampTestTime(LeadingInt(v));
    else if ((v = MatchKey(item, "rttnumtests="))) {
      int64_t n = LeadingInt(v);
      b.rttAfterUpload = n < 1 ? 1 : ToU32(n);
    } else if ((v = MatchKey(item, "rttnumtests1="))) {
      int64_t n = LeadingInt(v);
      b.rttBeforeDownload = n < 1 ? 1 : ToU32(n);
    } else if ((v = MatchKey(item, "rttnumtests2="))) b.rttAfterDownload = ToU32(LeadingInt(v));
    else if ((v = MatchKey(item, "displayspeed="))) {
      if (StartsWithNoCase(v, "end")) b.multiSession = 1;
    } else if ((v = MatchKey(item, "numsockets="))) b.downSessions = ToU32(LeadingInt(v));
    else if ((v = MatchKey(item, "numusockets="))) b.upSessions = ToU32(LeadingInt(v));
    else if ((v = MatchKey(item, "sendbuff="))) b.sendBuffer = ToI32(LeadingInt(v));
    else if ((v = MatchKey(item, "recbuff="))) b.receiveBuffer = ToI32(LeadingInt(v));
    else if ((v = MatchKey(item, "suspendlogging="))) {
      if (IsYes(v)) spec->flags |= TASK_FLAG_SUSPEND_LOG;
    } else if ((v = MatchKey(item, "detailreport="))) {
      if (!IsYes(v)) spec->flags |= TASK_FLAG_NO_DETAIL;
    } else if ((v = MatchKey(item, "dpctile="))) spec->percentiles[0] = ToU32(LeadingInt(v));
    else if ((v = MatchKey(item, "upctile="))) spec->percentiles[1] = ToU32(LeadingInt(v));
    else if ((v = MatchKey(item, "dpctmbps="))) spec->percentiles[2] = ToU32(LeadingInt(v));
    else if ((v = MatchKey(item, "upctmbps="))) spec->percentiles[3] = ToU32(LeadingInt(v));
    else return false;
    return true;
  });
}

uint8_t ParseHiSpeedTaskParams(const char* text, int32_t enable, TaskSpec* spec) {
  HiSpeedTaskParams& b = spec->hispeed;
  b.enabled = enable ? 1 : 0;
  b.download = b.enabled;
  b.upload = b.enabled;
  b.downSessions = 4;
  b.upSessions = 1;
  if (b.enabled) {
    b.sendBuffer = 65535;
    b.receiveBuffer = 65535;
    b.rttSamples = 5;
    b.testTimeMs = 8000;
  }
  return ForEachItem(text, [&](const char* item) {
    const char* v;
    if ((v = MatchKey(item, "dodownload="))) b.download = IsYes(v);
    else if ((v = MatchKey(item, "doupload="))) b.upload = IsYes(v);
    else if ((v = MatchKey(item, "testtime="))) b.testTimeMs = static_cast<uint32_t>(ClampTestTime(LeadingInt(v)));
    else if ((v = MatchKey(item, "rttnumtests="))) {
      int64_t n = LeadingInt(v);
      b.rttSamples = n < 1 ? 1 : ToU32(n);
    } else if ((v = MatchKey(item, "numsockets="))) b.downSessions = ToU32(LeadingInt(v));
    else if ((v = MatchKey(item, "numusockets="))) b.upSessions = ToU32(LeadingInt(v));
    else if ((v = MatchKey(item, "sendbuff="))) b.sendBuffer = ToU32(LeadingInt(v));
    else if ((v = MatchKey(item, "recbuff="))) b.receiveBuffer = ToU32(LeadingInt(v));
    else return false;
    return true;
  });
}

uint8_t ParseRouteTaskParams(const char* text, int32_t enable, TaskSpec* spec) {
  if (enable) spec->testFlags |= TEST_FLAG_ROUTE;
  else spec->testFlags &= static_cast<uint8_t>(~TEST_FLAG_ROUTE);
  RouteTaskParams& b = spec->route;
  return ForEachItem(text, [&](const char* item) {
    const char* v;
    if ((v = MatchKey(item, "appletticket="))) SetProtocolText(&b.appletTicket, "appletticket=", v);
    else if ((v = MatchKey(item, "pingtimeout="))) b.pingTimeoutMs = ToU16(LeadingInt(v));
    else if ((v = MatchKey(item, "pingsperhop="))) b.pingsPerHop = ToU16(LeadingInt(v));
    else if ((v = MatchKey(item, "nullterminate="))) b.nullTerminate = ToU16(LeadingInt(v));
    else if ((v = MatchKey(item, "nodetimeout="))) b.nodeTimeoutMs = ToU16(LeadingInt(v));
    else if ((v = MatchKey(item, "pingspernode="))) b.pingsPerNode = ToU16(LeadingInt(v));
    else if ((v = MatchKey(item, "nullhop="))) b.nullHop = ToU16(LeadingInt(v));
    else if ((v = MatchKey(item, "dospantrace="))) {
      if (IsYes(v)) spec->testFlags |= TEST_FLAG_SPANTRACE;
      else spec->testFlags &= static_cast<uint8_t>(~TEST_FLAG_SPANTRACE);
    } else if ((v = MatchKey(item, "jqntraceto=")) || (v = MatchKey(item, "tracelist=")))
      SetProtocolText(&b.targets, "tracelist=", v);
    else if ((v = MatchKey(item, "bidirectional="))) b.bidirectional = IsYes(v);
    else return false;
    return true;
  });
}

uint8_t ParseCapacityTaskParams(const char* text, int32_t enable, TaskSpec* spec) {
  if (enable) spec->testFlags |= TEST_FLAG_CAPACITY;
  else spec->testFlags &= static_cast<uint8_t>(~TEST_FLAG_CAPACITY);
  CapacityTaskParams& b = spec->capacity;
  auto setBit = [&](uint8_t bit, uint8_t on) {
    spec->testFlags = static_cast<uint8_t>(on ? (spec->testFlags | bit) : (spec->testFlags & ~bit));
  };
  auto maxRate = [](const char* v) { return (*v >= '0' && *v <= '9') ? ToU32(LeadingInt(v)) : 0u; };
  return ForEachItem(text, [&](const char* item) {
    const char* v;
    if ((v = MatchKey(item, "doupload="))) setBit(TEST_FLAG_CAP_UP, IsYes(v));
    else if ((v = MatchKey(item, "dodownload="))) setBit(TEST_FLAG_CAP_DOWN, IsYes(v));
    else if ((v = MatchKey(item, "testtime="))) b.testTimeMs = ToI32(LeadingInt(v));
    else if ((v = MatchKey(item, "udpinitialbandwidth="))) b.downStartRate = ToU32(LeadingInt(v));
    else if ((v = MatchKey(item, "udpinitialubandwidth="))) b.upStartRate = ToU32(LeadingInt(v));
    else if ((v = MatchKey(item, "udpmaxbandwidth="))) b.downMaxRate = maxRate(v);
    else if ((v = MatchKey(item, "udpmaxubandwidth="))) b.upMaxRate = maxRate(v);
    else if ((v = MatchKey(item, "udppacketsize="))) b.packetSize = ToU16(LeadingInt(v));
    else if ((v = MatchKey(item, "confirmations="))) b.confirmations = ToU16(LeadingInt(v));
    else if ((v = MatchKey(item, "overrun="))) b.overrunPercent = ToU16(LeadingInt(v));
    else if ((v = MatchKey(item, "significantloss="))) b.significantLoss = HundredthsOf(v);
    else if ((v = MatchKey(item, "noloss="))) b.noLoss = HundredthsOf(v);
    else if ((v = MatchKey(item, "losswait="))) b.lossWaitMs = ToI32(LeadingInt(v));
    else if ((v = MatchKey(item, "uploadwait="))) b.uploadWaitMs = ToI32(LeadingInt(v));
    else return false;
    return true;
  });
}

uint8_t ParsePlcTaskParams(const char* text, int32_t enable, TaskSpec* spec) {
  PlcTaskParams& b = spec->plc;
  b.enabled = enable ? 1 : 0;
  return ForEachItem(text, [&](const char* item) {
    const char* v;
    if ((v = MatchKey(item, "target="))) {
      uint32_t address = 0;
      b.target = ParseIPv4(&address, v) ? address : 0;
    } else if ((v = MatchKey(item, "payloadsize="))) b.payloadSize = ToU32(LeadingInt(v));
    else if ((v = MatchKey(item, "packetrate="))) b.packetRate = ToU32(LeadingInt(v));
    else if ((v = MatchKey(item, "totalpackets="))) b.totalPackets = ToU32(LeadingInt(v));
    else if ((v = MatchKey(item, "consolidationinterval="))) b.consolidationInterval = ToU32(LeadingInt(v));
    else if ((v = MatchKey(item, "lossdistributionwindow="))) b.lossWindow = ToU32(LeadingInt(v));
    else return false;
    return true;
  });
}

uint8_t ParsePingTaskParams(const char* text, int32_t enable, TaskSpec* spec) {
  PingTaskParams& b = spec->ping;
  b.enabled = enable ? 1 : 0;
  return ForEachItem(text, [&](const char* item) {
    const char* v;
    if ((v = MatchKey(item, "host="))) SetProtocolText(&b.host, "host=", v);
    else if ((v = MatchKey(item, "duration="))) b.duration = ToU32(LeadingInt(v));
    else if ((v = MatchKey(item, "interval="))) b.interval = ToU32(LeadingInt(v));
    else if ((v = MatchKey(item, "protocol="))) {
      if (StartsWithNoCase(v, "icmp")) b.protocol = 0;
      else if (StartsWithNoCase(v, "udp")) b.protocol = 1;
      else if (StartsWithNoCase(v, "tcp")) b.protocol = 2;
    } else if ((v = MatchKey(item, "port="))) b.port = ToU16(LeadingInt(v));
    else if ((v = MatchKey(item, "size="))) b.size = ToU16(LeadingInt(v));
    else if ((v = MatchKey(item, "timeout="))) b.timeoutMs = ToI32(LeadingInt(v));
    else return false;
    return true;
  });
}

uint8_t ParseDnsTaskParams(const char* text, int32_t enable, TaskSpec* spec) {
  DnsTaskParams& b = spec->dns;
  b.enabled = enable ? 1 : 0;
  return ForEachItem(text, [&](const char* item) {
    const char* v;
    if ((v = MatchKey(item, "name="))) SetProtocolText(&b.name, "name=", v);
    else if ((v = MatchKey(item, "host="))) {
      b.server = HasControlByte(v) ? 0 : ResolveTaskHost(v);
    } else if ((v = MatchKey(item, "duration="))) b.duration = ToU32(LeadingInt(v));
    else if ((v = MatchKey(item, "interval="))) b.interval = ToU32(LeadingInt(v));
    else if ((v = MatchKey(item, "timeout="))) b.timeoutMs = ToI32(LeadingInt(v));
    else if ((v = MatchKey(item, "check="))) b.check = IsYes(v);
    else return false;
    return true;
  });
}

uint8_t ParseFtpTaskParams(const char* text, int32_t enable, TaskSpec* spec) {
  FtpTaskParams& b = spec->ftp;
  b.enabled = enable ? 1 : 0;
  uint8_t threaded = ForEachItem(text, [&](const char* item) {
    const char* v;
    if ((v = MatchKey(item, "host="))) SetProtocolText(&b.host, "host=", v);
    else if ((v = MatchKey(item, "port="))) b.port = ToI32(LeadingInt(v));
    else if ((v = MatchKey(item, "duration="))) b.duration = ToI32(LeadingInt(v));
    else if ((v = MatchKey(item, "interval="))) b.interval = ToI32(LeadingInt(v));
    else if ((v = MatchKey(item, "timeout="))) b.timeoutMs = ToI32(LeadingInt(v));
    else if ((v = MatchKey(item, "count="))) b.count = ToI32(LeadingInt(v));
    else if ((v = MatchKey(item, "usercode="))) SetProtocolText(&b.user, "usercode=", v);
    else if ((v = MatchKey(item, "password="))) SetProtocolText(&b.password, "password=", v);
    else if ((v = MatchKey(item, "mode="))) b.mode = StartsWithNoCase(v, "active") ? 0 : 1;
    else if ((v = MatchKey(item, "getfile="))) SetProtocolText(&b.getFile, "getfile=", v);
    else if ((v = MatchKey(item, "putfile="))) {
      if (*v >= '0' && *v <= '9') {
        b.putSizeBytes = MulSat(LeadingInt(v), 1000);
        b.putFile.clear();
      } else if (SetProtocolText(&b.putFile, "putfile=", v)) {
        b.putSizeBytes = 0;
      }
    } else {
      return false;
    }
    return true;
  });
  if (b.enabled && b.getFile.empty() && b.putFile.empty() && b.putSizeBytes == 0) {
    b.putSizeBytes = 1024u * 1000u;
  }
  return threaded;
}

uint8_t ParseWebTaskParams(const char* text, int32_t enable, TaskSpec* spec) {
  WebTaskParams& b = spec->web;
  b.enabled = enable ? 1 : 0;
  return ForEachItem(text, [&](const char* item) {
    const char* v;
    if ((v = MatchKey(item, "host="))) SetProtocolText(&b.host, "host=", v);
    else if ((v = MatchKey(item, "port="))) b.port = ToU16(LeadingInt(v));
    else if ((v = MatchKey(item, "url="))) SetProtocolText(&b.url, "url=", v);
    else if ((v = MatchKey(item, "usercode="))) SetProtocolText(&b.user, "usercode=", v);
    else if ((v = MatchKey(item, "password="))) SetProtocolText(&b.password, "password=", v);
    else if ((v = MatchKey(item, "duration="))) b.duration = ToU32(LeadingInt(v));
    else if ((v = MatchKey(item, "interval="))) b.interval = ToU32(LeadingInt(v));
    else if ((v = MatchKey(item, "timeout="))) b.timeoutMs = ToU32(LeadingInt(v));
    else if ((v = MatchKey(item, "count="))) b.count = ToU32(LeadingInt(v));
    else return false;
    return true;
  });
}

uint8_t ParseActionsTaskParams(const char* text, int32_t enable, TaskSpec* spec) {
  ActionsTaskParams& b = spec->actions;
  b.enabled = enable ? 1 : 0;
  return ForEachItem(text, [&](const char* item) {
    const char* v = MatchKey(item, "actiontext=");
    if (v == nullptr) return false;
    SetOwnedText(&b.text, v);
    b.length = static_cast<uint32_t>(b.text.size());
    return true;
  });
}

uint8_t ParseDhcpTaskParams(const char* text, int32_t enable, TaskSpec* spec) {
  DhcpTaskParams& b = spec->dhcp;
  b.enabled = enable ? 1 : 0;
  b.options.clear();
  return ForEachItem(text, [&](const char* item) {
    const char* v = MatchKey(item, "options=");
    if (v == nullptr) return false;
    SetOwnedText(&b.options, v);
    return true;
  });
}

uint8_t ParseVideoTaskParams(const char* text, int32_t enable, TaskSpec* spec) {
  spec->video.enabled = enable ? 1 : 0;
  return ForEachItem(text, [](const char*) { return false; });
}

