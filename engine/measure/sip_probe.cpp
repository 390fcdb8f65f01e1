#include "engine/measure/sip_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "engine/runtime/clock.h"
#include "engine/runtime/codec.h"
#include "engine/runtime/log.h"
#include "engine/runtime/server_config.h"
#include "engine/runtime/socket.h"
#include "engine/runtime/text.h"

namespace {

constexpr const char* kSipBranch = "b4dZ2zY7359990065";
constexpr const char* kSipTag = "590371273";
constexpr const char* kSipCallId = "IQGJUTFSBEPGTEJLMTIATRPKSYPQYLLL";
constexpr const char* kSipUser = "test";

std::mutex gSettingsMutex;
bool gAccountSet = false, gPasswordSet = false;
std::string gAccount, gPassword;

uint32_t Elapsed(uint32_t since) { return GetMsClock() - since; }

bool StartsNoCase(const std::string& text, const char* prefix) {
  const size_t n = strlen(prefix);
  return text.size() >= n && strncasecmp(text.data(), prefix, n) == 0;
}

std::string Hex(const uint8_t digest[16]) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 15];
  }
  return out;
}

std::string Md5Hex(const std::string& text) {
  uint8_t digest[16];
  Md5OfString(text.c_str(), digest);
  return Hex(digest);
}

std::string Dotted(uint32_t address) {
  in_addr a{};
  a.s_addr = htonl(address);
  char text[INET_ADDRSTRLEN] = "0.0.0.0";
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// The text after the first '"' that follows word, up to the next '"' or the end; false when the
// word is missing.
bool ChallengeValue(const std::string& line, const char* word, std::string* out) {
  const size_t at = line.find(word);
  if (at == std::string::npos) return false;
  const size_t quote = line.find('"', at + strlen(word));
  if (quote == std::string::npos) {
    out->clear();
    return true;
  }
  const size_t end = line.find('"', quote + 1);
  *out = line.substr(quote + 1, end == std::string::npos ? std::string::npos : end - quote - 1);
  return true;
}

}  // namespace

// ---- Settings ----

std::string SipAccountSetting(const char* serverHost) {
  {
    std::lock_guard<std::mutex> lock(gSettingsMutex);
    if (gAccountSet) return gAccount;
  }
  const char* env = getenv("LPA_SIP_ACCOUNT");
  if (env != nullptr && *env != '\0') return env;
  std::string host = serverHost != nullptr ? serverHost : "";
  const size_t colon = host.find(':');
  if (colon != std::string::npos) host.resize(colon);
  return std::string(kSipUser) + "@" + host;
}

std::string SipPasswordSetting() {
  {
    std::lock_guard<std::mutex> lock(gSettingsMutex);
    if (gPasswordSet) return gPassword;
  }
  const char* env = getenv("LPA_SIP_PASSWORD");
  return env != nullptr ? env : "";
}

void SetSipAccountOverride(const char* account) {
  std::lock_guard<std::mutex> lock(gSettingsMutex);
  gAccountSet = account != nullptr;
  gAccount = account != nullptr ? account : "";
}

void SetSipPasswordOverride(const char* password) {
  std::lock_guard<std::mutex> lock(gSettingsMutex);
  gPasswordSet = password != nullptr;
  gPassword = password != nullptr ? password : "";
}

// ---- Texts ----

std::string SipDigestResponse(const std::string& user, const std::string& realm,
                              const std::string& password, const std::string& nonce,
                              const std::string& method, const std::string& uri) {
  const std::string ha1 = Md5Hex(user + ":" + realm + ":" + password);
  const std::string ha2 = Md5Hex(method + ":" + uri);
  return Md5Hex(ha1 + ":" + nonce + ":" + ha2);
}

std::string BuildSipSdp(const std::string& codecHint, const std::string& owner,
                        const std::string& connection, int32_t audioPort) {
  const bool pcma = codecHint.find("PCMA") != std::string::npos;
  const int type = pcma ? 8 : 0;
  return FormatText(
      "v=0\r\no=3zaVED 8000 8000 IN IP4 %s\r\ns=SIP Call\r\nc=IN IP4 %s\r\nt=0 0\r\n"
      "m=audio %d RTP/AVP %d 101\r\na=sendrecv\r\na=rtpmap:%d %s/8000\r\na=ptime:20\r\n"
      "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n\r\n",
      owner.c_str(), connection.c_str(), audioPort, type, type, pcma ? "PCMA" : "PCMU");
}

std::string BuildSipRequest(const char* method, const std::string& account, uint16_t sipPort,
                            const std::string& localAddress, uint32_t cseq, bool udp,
                            const std::string& authorization, const std::string& body,
                            std::string* viaLine) {
  const std::string via = FormatText("Via: SIP/2.0/%s %s:%u;branch=%s;rport", udp ? "UDP" : "TCP",
                                     localAddress.c_str(), sipPort, kSipBranch);
  if (viaLine != nullptr) *viaLine = via;
  std::string r;
  r += FormatText("%s sip:%s:%d SIP/2.0\r\n", method, account.c_str(), sipPort);
  r += via + "\r\n";
  r += FormatText("From:\"Test\"<sip:%s>; tag = %s\r\n", account.c_str(), kSipTag);
  r += FormatText("To:<sip:%s>; tag = %s\r\n", account.c_str(), kSipTag);
  r += FormatText("Call-ID: %s\r\n", kSipCallId);
  r += FormatText("CSeq: %u %s\r\n", cseq, method);
  r += "Max-Forwards: 20\r\n";
  r += FormatText("Contact:<sip:test@%s:%u;transport=%s>\r\n", localAddress.c_str(), sipPort,
                  udp ? "udp" : "tcp");
  if (!authorization.empty()) r += authorization + "\r\n";
  if (!body.empty()) r += "Content-Type: application/sdp\r\n";
  r += FormatText("Content-Length: %zu\r\n\r\n", body.size());
  r += body;
  return r;
}

std::string SocketLocalAddress(const SocketRecord* socket, uint16_t* port) {
  if (port != nullptr) *port = 0;
  if (socket == nullptr) return "0.0.0.0";
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (getsockname(socket->descriptor, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return Dotted(GetLocalIpAddress());
  }
  if (port != nullptr) *port = ntohs(local.sin_port);
  return Dotted(ntohl(local.sin_addr.s_addr));
}

// ---- Answer parser ----

void SipAnswerParser::ResetAnswer() {
  statusSeen_ = false;
  status_ = 0;
  inBody_ = false;
  contentLength_ = 0;
  body_.clear();
}

bool SipAnswerParser::HeaderLine(const std::string& line) {
  if (StartsNoCase(line, "SIP") || StartsNoCase(line, "RTSP")) {
    const size_t blank = line.find(' ');
    long status = 0;
    if (blank != std::string::npos) {
      errno = 0;
      status = strtol(line.c_str() + blank + 1, nullptr, 10);
      if (errno != 0 || status < 0 || status > 999) status = 0;
    }
    statusSeen_ = true;
    status_ = static_cast<int32_t>(status);
    contentLength_ = 0;  // the body state of an earlier answer is dropped
    hadBody_ = false;
    body_.clear();
    return true;
  }
  if (StartsNoCase(line, "Via:")) {
    if (strcasecmp(line.c_str(), via_.c_str()) != 0) alg_ = 1;
    return true;
  }
  if (StartsNoCase(line, "Content-Length:")) {
    size_t at = line.find_first_of("0123456789");
    uint64_t value = 0;
    while (at != std::string::npos && at < line.size() && line[at] >= '0' && line[at] <= '9') {
      value = value * 10 + static_cast<uint64_t>(line[at] - '0');
      if (value > kSipMaxContentLength) {
        errorText_ = "Content-Length too large";
        return false;
      }
      ++at;
    }
    contentLength_ = static_cast<uint32_t>(value);  // a second line replaces the first
    return true;
  }
  if (StartsNoCase(line, "Proxy-Authenticate")) {
    challengeSeen_ = true;
    std::string nonce, realm;
    const bool hasNonce = ChallengeValue(line, "nonce", &nonce);
    const bool hasRealm = ChallengeValue(line, "realm", &realm);
    if (!hasNonce || !hasRealm || digestUsed_ || digestReady_) {
      challengeFailed_ = true;
      return true;
    }
    if (nonce.size() > kSipMaxChallengeValue || realm.size() > kSipMaxChallengeValue) {
      errorText_ = "challenge value too long";
      return false;
    }
    nonce_ = nonce;
    realm_ = realm;
    digestReady_ = true;
  }
  return true;
}

size_t SipAnswerParser::Feed(const char* bytes, size_t n, SipAnswerStep* step) {
  *step = SipAnswerStep{};
  for (size_t i = 0; i < n; ++i) {
    const char c = bytes[i];
    if (inBody_) {
      if (body_.size() < contentLength_) body_.push_back(c);
    }
    if (c == '\r') continue;
    if (c != '\n') {
      if (line_.size() >= kSipMaxLine) {
        errorText_ = "line too long";
        step->error = true;
        return i + 1;
      }
      line_.push_back(c);
      continue;
    }
    std::string line;
    line.swap(line_);
    if (inBody_) {
      if (!line.empty() && body_.size() < contentLength_) continue;
      // The first empty line (or the announced length) ends the body.
      if (!sentBody_.empty()) {
        const size_t common = std::min(sentBody_.size(), body_.size());
        if (memcmp(sentBody_.data(), body_.data(), common) != 0) alg_ = 1;
      }
      step->answerEnded = true;
      step->status = status_;
      ResetAnswer();
      return i + 1;
    }
    if (line.empty()) {
      if (!statusSeen_) continue;
      step->headersEnded = true;
      step->status = status_;
      if (contentLength_ != 0) {
        hadBody_ = true;
        inBody_ = true;
        body_.clear();
        return i + 1;
      }
      hadBody_ = false;
      step->answerEnded = true;
      ResetAnswer();
      return i + 1;
    }
    if (!HeaderLine(line)) {
      step->error = true;
      return i + 1;
    }
  }
  return n;
}

// ---- Probe ----

void CloseVoipSipSocket(SipProbe* probe) {
  if (probe == nullptr || probe->socket == nullptr) return;
  SocketClose(probe->socket);
  probe->socket = nullptr;
}

void OpenVoipSipSocket(SipProbe* probe, const ServerRecord* server, uint8_t options) {
  if (probe == nullptr) return;
  CloseVoipSipSocket(probe);
  probe->algFlag = 0;
  probe->answered = 0;
  probe->udp = (options & SIP_OPTION_UDP) ? 1 : 0;
  if ((options & (SIP_OPTION_REGISTER | SIP_OPTION_INVITE | SIP_OPTION_BYE)) == 0 ||
      server == nullptr) {
    LogString("Not doing SIP tests\n");
    return;
  }
  probe->serverAddress = ResolveServer(server);
  probe->sipPort = server->config.sipPort;
  probe->voipPort = server->config.voipPort;
  const std::string address = Dotted(probe->serverAddress);
  if (probe->udp) {
    SocketRecord* s = UdpSocketCreate(address.c_str(), probe->sipPort, 0);
    // Connected: only the server's answers are taken, and the local address is the one the
    // route to the server uses.
    if (s != nullptr && connect(s->descriptor, reinterpret_cast<const sockaddr*>(&s->address),
                                sizeof s->address) != 0) {
      SocketClose(s);
      s = nullptr;
    }
    if (s == nullptr) LogString("Failed to create UDP socket for SIP test\n");
    probe->socket = s;
  } else {
    LogString("Opening SIP socket\n");
    probe->socket = TcpConnectHost(address.c_str(), probe->sipPort);
    if (probe->socket == nullptr) LogString("Failed to connect to SIP socket\n");
  }
}

namespace {

bool SendRequest(SipProbe* probe, const std::string& request) {
  const int32_t length = static_cast<int32_t>(request.size());
  if (probe->udp) {
    ssize_t n = send(probe->socket->descriptor, request.data(), request.size(), MSG_NOSIGNAL);
    return n == static_cast<ssize_t>(request.size());
  }
  return SocketSendTimed(probe->socket, 5, 0, request.data(), length) == length;
}

}  // namespace

int32_t SipAlgRequest(const char* method, uint32_t* cseq, SipProbe* probe, const char* account,
                      uint8_t enabled, const std::atomic<uint8_t>* stop) {
  if (probe == nullptr || probe->socket == nullptr || enabled == 0 || method == nullptr ||
      cseq == nullptr) {
    return -1;
  }
  *cseq += 1;
  uint16_t localPort = 0;
  const std::string localAddress = SocketLocalAddress(probe->socket, &localPort);
  const std::string serverText = FormatText("%s:%d", Dotted(probe->serverAddress).c_str(), probe->sipPort);
  const std::string localText =
      localPort != 0 ? FormatText("%s:%d", localAddress.c_str(), localPort) : localAddress;
  const std::string accountText = account != nullptr ? account : "";
  std::string body;
  if (strcmp(method, "INVITE") == 0) body = BuildSipSdp("", localText, localText, probe->voipPort);

  std::string authorization;
  std::string via;
  std::string request = BuildSipRequest(method, accountText, probe->sipPort, localAddress, *cseq,
                                        probe->udp != 0, authorization, body, &via);
  probe->via = via;
  SipAnswerParser parser(via, body);
  const uint32_t exchangeStart = GetMsClock();
  int32_t sends = 0;
  int32_t result = -1;
  uint32_t sendTime = 0, answerTimer = 0;
  bool resend = true;
  char buffer[kSipReadBytes];
  for (;;) {
    if (resend) {
      resend = false;
      if (sends >= kSipMaxSends) break;
      if (!SendRequest(probe, request)) break;
      ++sends;
      sendTime = answerTimer = GetMsClock();
      LogPrintf("SIP sending: %s\r\n", method);
    }
    if (stop != nullptr && stop->load() != 0) break;
    if (Elapsed(exchangeStart) >= static_cast<uint32_t>(kSipExchangeLimitMs)) {
      LogString("SIP measure: response timeout\r\n");
      break;
    }
    const int32_t n = SocketRecv(probe->socket, 0, 100000, buffer, sizeof buffer);
    if (n < 0) break;
    if (n == 0) {
      if (Elapsed(answerTimer) >= static_cast<uint32_t>(kSipReplyWaitMs)) {
        LogString("SIP measure: response timeout\r\n");
        break;
      }
      continue;
    }
    bool done = false;
    size_t offset = 0;
    while (offset < static_cast<size_t>(n) && !done && !resend) {
      SipAnswerStep step;
      offset += parser.Feed(buffer + offset, static_cast<size_t>(n) - offset, &step);
      if (step.error) {
        LogPrintf("SIP answer refused: %s\r\n", parser.errorText());
        probe->algFlag |= parser.algFlag();
        return -1;
      }
      if (step.headersEnded) {
        answerTimer = GetMsClock();
        probe->answered = 1;
        LogPrintf("SIP response: %d\r\n", step.status);
        if (step.status == 200 && result < 0) result = static_cast<int32_t>(Elapsed(sendTime));
      }
      if (!step.answerEnded) continue;
      if (parser.challengeFailed() || step.status == 200 || step.status == 481) {
        if (step.status == 481) result = -1;
        done = true;
      } else if (step.status == 407) {
        if (!parser.bodyAnnounced()) *cseq += 1;
        if (parser.hasDigestChallenge() && authorization.empty()) {
          const std::string uri = "sip:" + serverText;
          authorization = FormatText(
              "Proxy-Authorization: Digest username=\"%s\",uri=\"%s\",nonce=\"%s\",algorithm=MD5,"
              "realm=\"%s\",response=\"%s\"",
              kSipUser, uri.c_str(), parser.nonce().c_str(), parser.realm().c_str(),
              SipDigestResponse(kSipUser, parser.realm(), SipPasswordSetting(), parser.nonce(),
                                method, uri)
                  .c_str());
          parser.MarkDigestUsed();
        }
        request = BuildSipRequest(method, accountText, probe->sipPort, localAddress, *cseq,
                                  probe->udp != 0, authorization, body, &via);
        probe->via = via;
        resend = true;
      }
    }
    if (done) break;
  }
  probe->algFlag |= parser.algFlag();
  return result;
}
