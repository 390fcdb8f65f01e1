// The SIP ALG probe of the VoIP test: REGISTER, INVITE (with an SDP offer) and BYE sent to the
// test server's SIP port over UDP or TCP, each timed to its 200. The server echoes the request's
// Via line and, for INVITE, the SDP offer, so any difference in the answer shows that something
// on the path (a NAT's SIP ALG) rewrote the request. One proxy challenge is answered with the
// RFC 2617 MD5 digest (no qop).
//
// The account and its password are settings (LPA_SIP_ACCOUNT, LPA_SIP_PASSWORD); the password is
// used only inside the digest and never logged.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

struct SocketRecord;  // engine/runtime/socket.h
struct ServerRecord;  // engine/runtime/server_config.h

constexpr int32_t kSipReplyWaitMs = 5000;        // no answer for this long ends an exchange
constexpr int32_t kSipExchangeLimitMs = 15000;   // the longest one exchange may take
constexpr int32_t kSipMaxSends = 3;              // sends of one request (first and resends)
constexpr uint32_t kSipMaxContentLength = 16384;
constexpr size_t kSipMaxChallengeValue = 256;    // nonce and realm
constexpr size_t kSipMaxLine = 2048;
constexpr int32_t kSipReadBytes = 1500;

// Option bits of the VoIP test that the probe reads.
constexpr uint8_t SIP_OPTION_REGISTER = 0x01;
constexpr uint8_t SIP_OPTION_INVITE = 0x02;
constexpr uint8_t SIP_OPTION_BYE = 0x04;
constexpr uint8_t SIP_OPTION_UDP = 0x08;
constexpr uint8_t SIP_OPTION_REPORT_ALG = 0x10;

struct SipProbe {
  SocketRecord* socket = nullptr;  // null: no SIP test, or the socket could not be opened
  uint32_t serverAddress = 0;      // host order
  uint16_t sipPort = 0;
  uint16_t voipPort = 0;           // the audio port of the SDP offer
  std::string via;                 // the Via line of the last request, without its line end
  uint32_t udp = 0;
  int32_t algFlag = 0;             // 1 once an answer showed a change
  int32_t answered = 0;            // 1 once any request got an answer
};

// ---- Settings ----

// The account address: LPA_SIP_ACCOUNT, else "test@" and the server host.
std::string SipAccountSetting(const char* serverHost);
// LPA_SIP_PASSWORD, else empty.
std::string SipPasswordSetting();
// Overrides for tests (null restores the environment).
void SetSipAccountOverride(const char* account);
void SetSipPasswordOverride(const char* password);

// ---- Probe ----

// Resets the probe and, when any of the REGISTER/INVITE/BYE bits is set, opens the SIP socket to
// the server's SIP port (server configuration already fetched): a connected UDP socket, or a TCP
// connection.
void OpenVoipSipSocket(SipProbe* probe, const ServerRecord* server, uint8_t options);
void CloseVoipSipSocket(SipProbe* probe);

// One request exchange; the response time in ms, or -1. stop (may be null) ends the wait.
int32_t SipAlgRequest(const char* method, uint32_t* cseq, SipProbe* probe, const char* account,
                      uint8_t enabled, const std::atomic<uint8_t>* stop);

// The digest answer (32 lower-case hex digits).
std::string SipDigestResponse(const std::string& user, const std::string& realm,
                              const std::string& password, const std::string& nonce,
                              const std::string& method, const std::string& uri);
// The SDP body: PCMA (8) when codecHint holds "PCMA", else PCMU (0).
std::string BuildSipSdp(const std::string& codecHint, const std::string& owner,
                        const std::string& connection, int32_t audioPort);
// The request text (tests use it to check what goes out).
std::string BuildSipRequest(const char* method, const std::string& account, uint16_t sipPort,
                            const std::string& localAddress, uint32_t cseq, bool udp,
                            const std::string& authorization, const std::string& body,
                            std::string* viaLine);
// The local address of a socket as dotted text and its port (0 when unknown).
std::string SocketLocalAddress(const SocketRecord* socket, uint16_t* port);

// ---- Answer parser (fed the bytes of one exchange's answers) ----

struct SipAnswerStep {
  bool headersEnded = false;  // a header block with a status ended (the answer timer restarts)
  bool answerEnded = false;   // the answer is complete: decide on its status
  bool error = false;         // a refused answer (over-long line, length or challenge value)
  int32_t status = 0;
};

class SipAnswerParser {
 public:
  // via: the sent Via line; sentBody: the sent SDP (empty without one).
  SipAnswerParser(std::string via, std::string sentBody)
      : via_(std::move(via)), sentBody_(std::move(sentBody)) {}
  // Consumes bytes up to the next event (or all of them); returns the count consumed.
  size_t Feed(const char* bytes, size_t n, SipAnswerStep* step);

  int32_t algFlag() const { return alg_; }
  bool challengeSeen() const { return challengeSeen_; }
  // The exchange ends after this answer (a challenge without nonce or realm, or a second one).
  bool challengeFailed() const { return challengeFailed_; }
  bool hasDigestChallenge() const { return digestReady_; }
  const std::string& nonce() const { return nonce_; }
  const std::string& realm() const { return realm_; }
  bool bodyAnnounced() const { return hadBody_; }
  const char* errorText() const { return errorText_; }
  // After a resend the next answers are parsed afresh (the digest stays made).
  void MarkDigestUsed() { digestUsed_ = true; }

 private:
  bool HeaderLine(const std::string& line);
  void ResetAnswer();

  std::string via_, sentBody_;
  std::string line_;
  bool inBody_ = false;
  bool statusSeen_ = false;
  bool hadBody_ = false;
  int32_t status_ = 0;
  uint32_t contentLength_ = 0;
  std::string body_;
  int32_t alg_ = 0;
  bool challengeSeen_ = false, challengeFailed_ = false;
  bool digestReady_ = false, digestUsed_ = false;
  std::string nonce_, realm_;
  const char* errorText_ = "";
};
