// FTP test: the RFC 959 client, the sequences and the "ftp" report.
#include "engine/agent/measure/ftp_test.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/agent/measure/report_pieces.h"
#include "engine/agent/measure/test_progress.h"
#include "engine/runtime/agent_state.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/http_client.h"
#include "engine/runtime/log.h"
#include "engine/runtime/report.h"
#include "engine/runtime/rtt_sampler.h"
#include "engine/runtime/server_config.h"
#include "engine/runtime/socket.h"
#include "engine/runtime/text.h"

namespace {

// Data reads take what the socket holds, up to 64 KiB (small reads cost a poll each).
constexpr int32_t kDataReadSize = 65536;
constexpr int32_t kStoreChunk = 16384;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool SafeText(const char* text) {
  if (text == nullptr) return true;
  const size_t n = strnlen(text, kFtpMaxTextLength + 1);
  if (n > static_cast<size_t>(kFtpMaxTextLength)) return false;
  return strpbrk(text, "\r\n") == nullptr;
}

bool StopAll() { return IsStopAllSet() != 0; }

uint32_t Rate(uint64_t bytes, uint32_t ms) {
  if (ms == 0) ms = 1;
  const uint64_t kbps = (bytes * 8 + ms / 2) / ms;
  return kbps > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(kbps);
}

// ---- Control connection ------------------------------------------------------------------

// Reads what the control connection has within waitMs into the reader. -1 when it closed.
int32_t FillReader(FtpSession* s, uint32_t waitMs) {
  if (s->control == nullptr) return -1;
  FtpReplyReader* r = &s->reader;
  if (r->length >= kFtpReplyBufferSize) r->length = 0;  // no reply is that long: drop it
  pollfd p{s->control->descriptor, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(waitMs)) <= 0) return 0;
  const ssize_t n = recv(s->control->descriptor, r->buffer + r->length,
                         static_cast<size_t>(kFtpReplyBufferSize - r->length), MSG_DONTWAIT);
  if (n == 0) return -1;
  if (n < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
  r->length += static_cast<int32_t>(n);
  return static_cast<int32_t>(n);
}

int32_t FtpCheckTimeout(FtpSession* s, uint32_t limitMs) {
  if (GetMsClock() - s->lastCommand >= limitMs) {
    LogPrintf("FtpCheckTimeout %ums has expired\n", limitMs);
    s->failed = 1;
    return 1;
  }
  if (s->stop != nullptr && s->stop->load() != 0) {
    LogPrintf("FtpCheckTimeout: Test has been killed\n");
    s->failed = 1;
    return 1;
  }
  return 0;
}

// A buffered whole reply, or one read of 10 ms: its code, 0 when none.
int32_t FtpReadReply(FtpSession* s, int64_t* size) {
  int32_t code = FtpTakeReply(&s->reader, s->replyText, sizeof s->replyText);
  if (code == 0 && FillReader(s, 10) > 0)
    code = FtpTakeReply(&s->reader, s->replyText, sizeof s->replyText);
  if (code == 0) return 0;
  s->lastCode = code;
  if (s->traceReplies) LogPrintf("FTPResp: %s\n", s->replyText);
  if (size != nullptr) {
    const int64_t n = FtpReplySize(s->replyText);
    if (n >= 0) *size = n;
  }
  return code;
}

int32_t FtpWaitReply(FtpSession* s, int64_t* size) {
  while (!FtpCheckTimeout(s, s->replyTimeoutMs) && !StopAll()) {
    const int32_t code = FtpReadReply(s, size);
    if (code != 0) return code;
    if (s->control == nullptr || SocketIsClosed(s->control)) break;
  }
  return 0;
}

int32_t FtpCommand(FtpSession* s, int64_t* size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int32_t FtpCommand(FtpSession* s, int64_t* size, const char* format, ...) {
  char line[kFtpMaxTextLength + 24];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n < 0 || n >= static_cast<int>(sizeof line) - 2) return 0;
  s->lastCommand = GetMsClock();
  if (s->traceCommands) LogPrintf("FTPCmd: %s\n", line);
  // Replies still waiting are dropped whole; a partial one stays for the next read.
  for (int i = 0; i < 100; ++i) {
    char dropped[kFtpReplyTextSize];
    while (FtpTakeReply(&s->reader, dropped, sizeof dropped) != 0) {
    }
    if (FillReader(s, 10) <= 0) break;
  }
  memcpy(line + n, "\r\n", 3);
  if (SocketSend(s->control, line, n + 2) != n + 2) return 0;
  return FtpWaitReply(s, size);
}

bool FtpConnect(FtpSession* s) {
  s->lastCommand = GetMsClock();
  s->replyTimeoutMs = kFtpReplyTimeoutMs;
  char host[20];
  snprintf(host, sizeof host, "%s", IPv4ToText(s->server));
  s->control = TcpConnectHost(host, s->port);
  if (s->control == nullptr) return false;
  sockaddr_in own{};
  socklen_t length = sizeof own;
  if (getsockname(s->control->descriptor, reinterpret_cast<sockaddr*>(&own), &length) == 0)
    s->localAddress = ntohl(own.sin_addr.s_addr);
  return FtpWaitReply(s, nullptr) == 220;
}

bool FtpLogin(FtpSession* s, const char* user, const char* password) {
  s->traceCommands = 0;  // the password never reaches the log
  int32_t code = FtpCommand(s, nullptr, "USER %s", user != nullptr ? user : "anonymous");
  while (code == 220) code = FtpWaitReply(s, nullptr);
  if (code == 331) code = FtpCommand(s, nullptr, "PASS %s", password != nullptr ? password : "");
  s->traceCommands = 1;
  return code == 230;
}

bool FtpSimple(FtpSession* s, const char* command) {
  int32_t code = FtpCommand(s, nullptr, "%s", command);
  while (code == 230) code = FtpWaitReply(s, nullptr);
  return code == 200;
}

void FtpCloseData(FtpSession* s) {
  if (s->listener >= 0) close(s->listener);
  s->listener = -1;
  if (s->data >= 0) close(s->data);
  s->data = -1;
}

bool FtpListen(FtpSession* s) {
  s->listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s->listener < 0) {
    LogPrintf("FTPTest: Failed to create socket\n");
    return false;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(s->localAddress);  // where the server already reaches us
  socklen_t length = sizeof local;
  if (bind(s->listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      listen(s->listener, 2) != 0 ||
      getsockname(s->listener, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    LogPrintf("FTPTest: listen failed on port %d\n", ntohs(local.sin_port));
    FtpCloseData(s);
    return false;
  }
  s->dataPort = ntohs(local.sin_port);
  LogPrintf("FTPTest: listening on port %d\n", s->dataPort);
  const uint32_t a = s->localAddress;
  if (FtpCommand(s, nullptr, "PORT %u,%u,%u,%u,%u,%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255,
                 a & 255, static_cast<uint32_t>(s->dataPort >> 8),
                 static_cast<uint32_t>(s->dataPort & 255)) != 200) {
    FtpCloseData(s);
    return false;
  }
  return true;
}

// A data connection with a bounded connect; the descriptor or -1.
int ConnectData(const sockaddr_in* to, uint32_t timeoutMs) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(to), sizeof *to) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  int error = 0;
  socklen_t length = sizeof error;
  if (poll(&p, 1, static_cast<int>(timeoutMs)) <= 0 ||
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool FtpPassive(FtpSession* s) {
  if (FtpCommand(s, nullptr, "PASV") != 227) return false;
  uint32_t named = 0;
  const uint16_t port = FtpParsePassive(s->replyText, &named);
  if (port == 0) {
    LogPrintf("FTPTest: Malformed PASV reply\n");
    return false;
  }
  if (named != s->server)
    LogPrintf("FTPTest: PASV names %s; connecting to the server instead\n", IPv4ToText(named));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(s->server);
  to.sin_port = htons(port);
  s->data = ConnectData(&to, kFtpReplyTimeoutMs);
  s->dataPort = port;
  return s->data >= 0;
}

bool FtpOpenData(FtpSession* s) {
  s->dataDone = 0;
  return s->active ? FtpListen(s) : FtpPassive(s);
}

// Active mode: waits for the server's data connection; others are refused.
bool FtpAcceptData(FtpSession* s, uint32_t limitMs) {
  while (s->data < 0) {
    if (FtpCheckTimeout(s, limitMs) || StopAll() || s->listener < 0) return false;
    if (s->lastCode >= 400 && s->lastCode < 600) return false;
    pollfd p{s->listener, POLLIN, 0};
    if (poll(&p, 1, 10) <= 0) continue;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = accept4(s->listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (ntohl(peer.sin_addr.s_addr) != s->server) {
      LogPrintf("FTPTest: refused a data connection from %s\n",
                IPv4ToText(ntohl(peer.sin_addr.s_addr)));
      close(fd);
      continue;
    }
    s->data = fd;
  }
  return true;
}

bool FtpReceiveData(FtpSession* s, uint32_t limitMs) {
  static thread_local char buffer[kDataReadSize];
  bool replySeen = false, finished = false, ok = false;
  uint32_t firstSign = 0;
  while (!(s->stop != nullptr && s->stop->load() != 0)) {
    while (s->data >= 0) {
      pollfd p{s->data, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) break;
      const ssize_t n = recv(s->data, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        const uint32_t now = GetMsClock();
        if (s->bytesReceived == 0) s->firstByte = now;
        s->lastByte = now;
        s->bytesReceived += static_cast<uint64_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
      close(s->data);
      s->data = -1;
      s->dataDone = 1;
      if (!replySeen && firstSign == 0) firstSign = GetMsClock();
    }
    const int32_t code = FtpReadReply(s, nullptr);
    if (code == 250 || code == 226) {
      replySeen = true;
      ok = true;
      if (s->dataDone)
        finished = true;
      else if (firstSign == 0)
        firstSign = GetMsClock();
    } else if (code >= 400 && code < 600) {
      return false;
    }
    if (s->expectedSize >= 0 && s->bytesReceived >= static_cast<uint64_t>(s->expectedSize) &&
        s->bytesReceived > 0) {
      if (replySeen) finished = true;
      else if (firstSign == 0) firstSign = GetMsClock();
    }
    if (finished) break;
    if (FtpCheckTimeout(s, limitMs)) return false;
    if (firstSign != 0 && GetMsClock() - firstSign > kFtpEndGraceMs) {
      ok = ok || s->dataDone;
      break;
    }
  }
  return ok || s->dataDone;
}

bool FtpRetrieve(FtpSession* s, const char* name, uint32_t limitMs) {
  s->bytesReceived = 0;
  s->firstByte = s->lastByte = 0;
  s->expectedSize = -1;
  bool ok = false;
  if (FtpOpenData(s)) {
    const int32_t code = FtpCommand(s, &s->expectedSize, "RETR %s", name);
    if ((code == 125 || code == 150) && (!s->active || FtpAcceptData(s, limitMs)))
      ok = FtpReceiveData(s, limitMs);
  }
  FtpCloseData(s);
  LogPrintf("FtpRetrieve %s (%llu bytes received) %s\n", name,
            static_cast<unsigned long long>(s->bytesReceived), ok ? "OK" : "Failed");
  return ok;
}

bool FtpStore(FtpSession* s, const char* name, uint64_t bytes, uint32_t limitMs) {
  s->bytesSent = 0;
  s->storeStart = s->storeEnd = 0;
  bool ok = false;
  if (FtpOpenData(s)) {
    const int32_t code = FtpCommand(s, nullptr, "STOR %s", name);
    if ((code == 150 || code == 125) && (!s->active || FtpAcceptData(s, limitMs))) {
      s->storeStart = GetMsClock();
      static char filler[kStoreChunk];
      bool closed = false;
      while (s->bytesSent < bytes && !closed && !FtpCheckTimeout(s, limitMs) && !StopAll()) {
        const uint64_t left = bytes - s->bytesSent;
        const size_t n = left < kStoreChunk ? static_cast<size_t>(left) : kStoreChunk;
        pollfd p{s->data, POLLOUT, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t sent = send(s->data, filler, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
          s->bytesSent += static_cast<uint64_t>(sent);
          s->storeEnd = GetMsClock();
        } else if (sent < 0 && errno != EAGAIN && errno != EINTR) {
          closed = true;
        }
        if ((p.revents & (POLLHUP | POLLERR)) != 0) closed = true;
      }
      FtpCloseData(s);
      s->replyTimeoutMs = limitMs;
      const int32_t final = FtpWaitReply(s, nullptr);
      if (final == 250 || final == 226) {
        s->storeEnd = GetMsClock();
        ok = s->bytesSent == bytes;  // a short store fails even with its 226
      }
      s->replyTimeoutMs = kFtpReplyTimeoutMs;
    } else {
      s->replyTimeoutMs = kFtpReplyTimeoutMs;
    }
  }
  FtpCloseData(s);
  LogPrintf("FtpStore %s (%llu bytes) %s\n", name, static_cast<unsigned long long>(s->bytesSent),
            ok ? "Succeeded" : "Failed");
  return ok;
}

void FtpQuit(FtpSession* s) {
  int32_t code = FtpCommand(s, nullptr, "QUIT");
  for (int i = 0; i < 10 && code != 221 && code != 0; ++i) code = FtpWaitReply(s, nullptr);
}

// ---- Sequence ----------------------------------------------------------------------------

bool Stopping(const FtpTestHandle* test) { return test->head.stopRequest.load() != 0 || StopAll(); }

void RunSequence(FtpTestHandle* test, FtpSequenceResult* row) {
  *row = FtpSequenceResult{};
  row->failure = 100;
  const uint32_t server = ResolveHostIPv4(test->host);
  if (server == 0) {
    LogPrintf("FTP Test: Failed to resolve IP address for '%s'\n", test->host);
    return;
  }
  auto* s = static_cast<FtpSession*>(calloc(1, sizeof(FtpSession)));
  if (s == nullptr) return;
  s->server = server;
  s->port = test->port;
  s->data = -1;
  s->listener = -1;
  s->stop = &test->head.stopRequest;
  s->traceReplies = 1;
  s->traceCommands = 1;
  s->expectedSize = -1;
  bool putDone = test->putFile == nullptr, getDone = test->getFile == nullptr;
  uint32_t readMs = 0, writeMs = 0;
  if (FtpConnect(s) && FtpLogin(s, test->user, test->password)) {
    s->active = test->passive == 0 ? 1 : 0;
    FtpSimple(s, "TYPE I");
    FtpSimple(s, "MODE S");
    if (test->putFile != nullptr) {
      LogPrintf("\nFTPTest: Storing %s\n", test->putFile);
      putDone = FtpStore(s, test->putFile, uint64_t{test->putSize} * 1000u, test->timeout);
      if (s->bytesSent > 0) {
        writeMs = s->storeEnd > s->storeStart ? s->storeEnd - s->storeStart : 1;
        row->bytesWritten = static_cast<uint32_t>(s->bytesSent > UINT32_MAX ? UINT32_MAX : s->bytesSent);
        row->writeRate = Rate(s->bytesSent, writeMs);
        LogPrintf("FTPTest: %u bytes sent in %ums [%ukbps]\n", row->bytesWritten, writeMs,
                  row->writeRate);
      }
    }
    if (!Stopping(test) && !s->failed && GetMsClock() - s->lastCommand < test->timeout &&
        test->getFile != nullptr) {
      LogPrintf("\nFTPTest: Retrieving %s\n", test->getFile);
      const bool ok = FtpRetrieve(s, test->getFile, test->timeout);
      getDone = ok && s->bytesReceived > 0;
      if (s->bytesReceived > 0) {
        readMs = s->lastByte > s->firstByte ? s->lastByte - s->firstByte : 1;
        row->bytesRead = static_cast<uint32_t>(s->bytesReceived > UINT32_MAX ? UINT32_MAX : s->bytesReceived);
        row->readRate = Rate(s->bytesReceived, readMs);
        LogPrintf("FTPTest: %u bytes read in %ums [%ukbps]\n", row->bytesRead, readMs,
                  row->readRate);
      }
    }
    s->failed = 0;
    s->lastCommand = GetMsClock();
    FtpQuit(s);
  }
  FtpCloseData(s);
  if (s->control != nullptr) SocketClose(s->control);
  free(s);
  if (putDone && getDone) {
    row->latency = readMs + writeMs;
    row->failure = 0;
  }
  LogPrintf("Latency=%u, Failure=%u\n", row->latency, row->failure);
}

// ---- Report ------------------------------------------------------------------------------

std::string GetPut(const FtpTestHandle* test, const char* prefix) {
  std::string text = FormatText("&%s.getput=", prefix);
  if (test->putFile != nullptr) text += "PUT%20" + EncodeReportItem(test->putFile);
  if (test->getFile != nullptr)
    text += std::string(test->putFile != nullptr ? "%20then%20" : "") + "GET%20" + EncodeReportItem(test->getFile);
  return text;
}

std::string ResultKeys(const FtpTestHandle* test) {
  const FtpSequenceResult& s = test->summary;
  std::string text = FormatText("&ftp.latency=%u&ftp.failure=%u", s.latency, s.failure) + GetPut(test, "ftp");
  if (test->getFile != nullptr)
    text += FormatText("&ftp.kbread=%u&ftp.kbsecread=%u.0", s.bytesRead, s.readRate);
  if (test->putFile != nullptr)
    text += FormatText("&ftp.kbwrite=%u&ftp.kbsecwrite=%u.0", s.bytesWritten, s.writeRate);
  if (test->rtt != nullptr)
    text += FormatText("&ftp.rttmax=%d&ftp.rttmin=%d&ftp.rttavg=%d", test->rtt->maximum,
                   test->rtt->minimum, test->rtt->average);
  return text;
}

int32_t HeadSection(int32_t index, char* destination, int32_t room, void* context) {
  const auto* test = static_cast<const FtpTestHandle*>(context);
  if (test == nullptr) return -1;
  if (index == 0)
    return FormatReportHead(destination, room, test->taskContext, "ftp", test->host,
                            test->testSpecId, test->testId, test->sid,
                            static_cast<uint8_t>(test->proxy));
  if (index == 1) {
    const std::string keys = ResultKeys(test);
    SetPendingReportText(keys.c_str());
    return PutReportPiece(keys, destination, room);
  }
  return -1;
}

int32_t ListSection(int32_t index, char* destination, int32_t room, void* context) {
  const auto* test = static_cast<const FtpTestHandle*>(context);
  if (test == nullptr || test->rows == nullptr || index < 0) return -1;
  const uint32_t per = test->sequences + 1;
  const uint32_t list = static_cast<uint32_t>(index) / per, item = static_cast<uint32_t>(index) % per;
  if (list == 2) return item == 0 ? PutReportPiece(GetPut(test, "detail"), destination, room) : -1;
  if (list > 2) return -1;
  if (item == 0) return PutReportPiece(list == 0 ? "&detail.failure=" : "&detail.latency=", destination, room);
  const FtpSequenceResult& r = test->rows[item - 1];
  return PutReportPiece(FormatText("%u,", list == 0 ? r.failure : r.latency), destination, room);
}

int32_t FtpReportContent(SocketRecord* connection, void* context) {
  auto* test = static_cast<FtpTestHandle*>(context);
  if (test == nullptr) return 0;
  int32_t total = SendReportSectionLogged(connection, HeadSection, test);
  total += SendReportSection(connection, ListSection, test);
  return total + SendConsoleAndThreadLog(connection, nullptr);
}

FtpTestHandle* Valid(FtpTestHandle* test) { return CheckHandle(test, TAG_FTP_TEST); }

uint32_t Planned(uint32_t count, uint32_t duration, uint32_t interval) {
  uint64_t n = count;
  if (n == 0) n = interval == 0 ? 1 : uint64_t{duration} * 60000u / interval;
  if (n < 1) n = 1;
  if (n > kFtpMaxSequences) n = kFtpMaxSequences;
  return static_cast<uint32_t>(n);
}

void* TestThread(void* argument) {
  auto* test = static_cast<FtpTestHandle*>(argument);
  FTPTest(test);
  UnregisterThreadLog();
  test->head.running.store(0);
  return nullptr;
}

const FtpSequenceResult* Row(FtpTestHandle* test, uint32_t index) {
  if (test->rows == nullptr || index >= test->sequences || test->head.running.load()) return nullptr;
  return &test->rows[index];
}

}  // namespace

// ---- Reply parsing -------------------------------------------------------------------------

int32_t FtpTakeReply(FtpReplyReader* reader, char* text, int32_t size) {
  if (reader == nullptr || reader->length <= 0) return 0;
  int32_t multi = 0;  // the code of an open multi-line reply
  int32_t at = 0;
  while (at < reader->length) {
    const char* line = reader->buffer + at;
    const void* end = memchr(line, '\n', static_cast<size_t>(reader->length - at));
    if (end == nullptr) return 0;  // not a whole line yet
    const int32_t lineLength = static_cast<int32_t>(static_cast<const char*>(end) - line);
    const int32_t next = at + lineLength + 1;
    const bool coded = lineLength >= 3 && IsDigit(line[0]) && IsDigit(line[1]) && IsDigit(line[2]);
    const int32_t code = coded ? (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0') : 0;
    const char mark = lineLength > 3 ? line[3] : ' ';
    bool final = false;
    if (multi == 0) {
      if (!coded || code == 0) {
        // Stray text outside a reply: dropped.
        memmove(reader->buffer, reader->buffer + next, static_cast<size_t>(reader->length - next));
        reader->length -= next;
        at = 0;
        continue;
      }
      if (mark == '-') multi = code;
      else final = true;
    } else if (coded && code == multi && mark != '-') {
      final = true;
    }
    if (final) {
      if (text != nullptr && size > 0) {
        int32_t n = lineLength;
        while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == ' ' || line[n - 1] == '\t')) --n;
        if (n > size - 1) n = size - 1;
        memcpy(text, line, static_cast<size_t>(n));
        text[n] = '\0';
      }
      memmove(reader->buffer, reader->buffer + next, static_cast<size_t>(reader->length - next));
      reader->length -= next;
      return code;
    }
    at = next;
  }
  return 0;
}

int64_t FtpReplySize(const char* text) {
  if (text == nullptr) return -1;
  for (const char* p = strchr(text, '('); p != nullptr; p = strchr(p + 1, '(')) {
    const char* q = p + 1;
    int64_t n = 0;
    int digits = 0;
    while (IsDigit(*q) && digits < 15) n = n * 10 + (*q++ - '0'), ++digits;
    if (digits == 0) continue;
    if (strncasecmp(q, " bytes", 6) == 0) return n;
  }
  return -1;
}

uint16_t FtpParsePassive(const char* text, uint32_t* address) {
  if (text == nullptr) return 0;
  const char* p = strchr(text, '(');
  if (p == nullptr) return 0;
  ++p;
  uint32_t values[6];
  for (int i = 0; i < 6; ++i) {
    if (!IsDigit(*p)) return 0;
    uint32_t v = 0;
    int digits = 0;
    while (IsDigit(*p)) {
      v = v * 10 + static_cast<uint32_t>(*p++ - '0');
      if (++digits > 3) return 0;
    }
    if (v > 255) return 0;
    values[i] = v;
    if (i < 5) {
      if (*p != ',') return 0;
      ++p;
    }
  }
  if (address != nullptr)
    *address = (values[0] << 24) | (values[1] << 16) | (values[2] << 8) | values[3];
  return static_cast<uint16_t>(values[4] * 256 + values[5]);
}

// ---- Test --------------------------------------------------------------------------------

void FTPTest(FtpTestHandle* test) {
  if (Valid(test) == nullptr) return;
  test->state.store(TEST_STATE_TESTING);
  test->sequences = Planned(test->count, test->duration, test->interval);
  LogPrintf("\nStarting FTP Test to %s on port %u\n", test->host, test->port);
  if (test->count != 0) LogPrintf("Max Tests     = %u\n", test->count);
  LogPrintf("Duration      = %umins\n", test->duration);
  LogPrintf("Test interval = %ums (%u tests)\n", test->interval, test->sequences);
  LogPrintf("Test timeout  = %ums\n", test->timeout);
  LogPrintf("Test mode     = %s\n", test->passive ? "Passive" : "Active");
  LogPrintf("Get file      = %s\n", test->getFile != nullptr ? test->getFile : "-");
  LogPrintf("Put file      = %s\n", test->putFile != nullptr ? test->putFile : "-");
  free(test->rows);
  test->rows = static_cast<FtpSequenceResult*>(calloc(test->sequences, sizeof(FtpSequenceResult)));
  if (test->rows == nullptr) {
    SetLastEngineError(ERR_NO_RESOURCE);
    test->state.store(TEST_STATE_FAILED);
    return;
  }
  test->startTime = GetMsClock();
  for (uint32_t i = 0; i < test->sequences && !Stopping(test);) {
    const uint32_t elapsed = GetMsClock() - test->startTime;
    if (uint64_t{elapsed} >= uint64_t{test->interval} * i) {
      LogPrintf("\nFTPTest: Seq %u of %u started at %u\n", i + 1, test->sequences, elapsed);
      RunSequence(test, &test->rows[i]);
      ++i;
    } else {
      SleepMs(10);
    }
  }
  if (!Stopping(test) && test->rttSampleCount > 0) {
    LogPrintf("\nMeasuring Rtt\n");
    DeleteRttSamples(test->rtt);
    test->rtt = CreateRttSamples(static_cast<int32_t>(test->rttSampleCount));
    if (test->rtt != nullptr) {
      RunRttTest(test->host, test->rttPort != 0 ? test->rttPort : test->port, 0, 0, test->rtt,
                 &test->head.stopRequest);
      LogPrintf("Rtt Min = %d\nRtt Max = %d\nRtt Avg = %d\n", test->rtt->minimum,
                test->rtt->maximum, test->rtt->average);
    }
  }
  if (Stopping(test)) {
    SetLastEngineError(ERR_TERMINATED);
    test->state.store(TEST_STATE_TERMINATED);
    return;
  }
  uint64_t sums[6] = {};
  for (uint32_t i = 0; i < test->sequences; ++i) {
    const FtpSequenceResult& r = test->rows[i];
    sums[0] += r.latency;
    sums[1] += r.failure;
    sums[2] += r.bytesRead;
    sums[3] += r.bytesWritten;
    sums[4] += r.readRate;
    sums[5] += r.writeRate;
  }
  const uint64_t n = test->sequences;
  test->summary = FtpSequenceResult{static_cast<uint32_t>(sums[0] / n), static_cast<uint32_t>(sums[1] / n),
                                    static_cast<uint32_t>(sums[2] / n), static_cast<uint32_t>(sums[3] / n),
                                    static_cast<uint32_t>(sums[4] / n), static_cast<uint32_t>(sums[5] / n)};
  if (test->reportServer != nullptr) {
    test->state.store(TEST_STATE_REPORTING);
    PostFtpResults(test);
  }
  test->resultsReady.store(1);
  test->state.store(TEST_STATE_COMPLETE);
}

EngineError CreateFtpTest(FtpTestHandle** out, const char* sid, const char* host, uint16_t port,
                          const char* reportServer, const char* user, const char* password,
                          const char* getFile, const char* putFile, uint32_t putSize,
                          uint8_t passive, uint32_t rttSamples, uint16_t rttPort,
                          uint32_t duration, uint32_t interval, uint32_t timeout, int32_t echo) {
  if (out == nullptr) return ERR_INVALID_PARAM;
  *out = nullptr;
  ApplyEchoArgument(echo);
  if (host == nullptr || *host == '\0') return ERR_INVALID_PARAM;
  for (const char* text : {sid, host, reportServer, user, password, getFile, putFile})
    if (!SafeText(text)) return ERR_INVALID_PARAM;
  if (timeout > kFtpMaxTimeoutMs || putSize > 4000000000u / 1000u) return ERR_INVALID_PARAM;
  auto* test = static_cast<FtpTestHandle*>(calloc(1, sizeof(FtpTestHandle)));
  if (test == nullptr) return ERR_NO_RESOURCE;
  test->head.tag = TAG_FTP_TEST;
  test->state.store(TEST_STATE_INITIALISING);
  SetStringField(&test->host, host);
  test->port = port != 0 ? port : 21;
  SetStringField(&test->user, user);
  SetStringField(&test->password, password);
  SetStringField(&test->getFile, getFile);
  SetStringField(&test->putFile, putFile);
  test->putSize = putSize;
  if (test->putFile == nullptr && putSize > 0) {
    char name[32];
    snprintf(name, sizeof name, "ftpdata-%ukB", putSize);
    SetStringField(&test->putFile, name);
  }
  test->passive = passive != 0 ? 1 : 0;
  test->rttSampleCount = rttSamples;
  test->rttPort = rttPort;
  test->duration = duration;
  test->interval = interval;
  test->timeout = timeout != 0 ? timeout : 5000;
  test->testSpecId = -1;
  test->reportId = -1;
  if (sid != nullptr && *sid != '\0')
    SetStringField(&test->sid, sid);
  else
    test->sid = MakeDefaultSid();
  if (reportServer != nullptr && *reportServer != '\0') {
    test->reportServer = CreateServerRecord(reportServer);
    if (test->reportServer == nullptr) {
      DeleteFtpTest(test);
      return ERR_NO_RESOURCE;
    }
  }
  test->sequences = Planned(0, duration, interval);
  *out = test;
  return 0;
}

EngineError SetFtpTestCount(FtpTestHandle* test, uint32_t count) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (count > kFtpMaxSequences) return ERR_INVALID_PARAM;
  test->count = count;
  test->sequences = Planned(count, test->duration, test->interval);
  return 0;
}

EngineError StartFtpTest(FtpTestHandle* test, uint8_t join) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (test->head.running.load()) return ERR_TEST_BUSY;
  test->resultsReady.store(0);
  test->state.store(TEST_STATE_INITIALISING);
  return StartHandleThread(&test->head, TestThread, test, join, &test->state);
}

EngineError TerminateFtpTest(FtpTestHandle* test) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  return TerminateHandleRun(&test->head);
}

EngineError DeleteFtpTest(FtpTestHandle* test) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  TerminateHandleRun(&test->head);
  test->head.tag = 0;
  for (char* text : {test->host, test->user, test->password, test->getFile, test->putFile, test->sid})
    free(text);
  free(test->rows);
  DeleteRttSamples(test->rtt);
  DeleteServerRecord(test->reportServer);
  free(test);
  return 0;
}

EngineError GetFtpTestState(FtpTestHandle* test, uint32_t* state) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (state != nullptr) *state = test->state.load();
  return 0;
}

EngineError GetFtpTestStatus(FtpTestHandle* test) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  return StatusForState(test->state.load(), test->resultsReady.load() != 0);
}

EngineError GetFtpTestProgress(FtpTestHandle* test, int32_t* percent) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  return IntervalTestProgress(test->state.load(), test->sequences, test->interval, test->timeout,
                              test->startTime, percent);
}

EngineError GetFtpSequenceCount(FtpTestHandle* test, uint32_t* count) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (count != nullptr) *count = test->sequences;
  return 0;
}

EngineError GetFtpSequenceLatency(FtpTestHandle* test, uint32_t index, uint32_t* latency) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  const FtpSequenceResult* r = Row(test, index);
  if (r == nullptr) return ERR_NO_DATA;
  if (latency != nullptr) *latency = r->latency;
  return 0;
}

EngineError GetFtpSequenceFailure(FtpTestHandle* test, uint32_t index, uint32_t* failure) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  const FtpSequenceResult* r = Row(test, index);
  if (r == nullptr) return ERR_NO_DATA;
  if (failure != nullptr) *failure = r->failure;
  return 0;
}

EngineError GetFtpSequenceRead(FtpTestHandle* test, uint32_t index, uint32_t* bytes, uint32_t* rate) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  const FtpSequenceResult* r = Row(test, index);
  if (r == nullptr) return ERR_NO_DATA;
  if (bytes != nullptr) *bytes = r->bytesRead;
  if (rate != nullptr) *rate = static_cast<uint32_t>((uint64_t{r->readRate} * 10) >> 3);
  return 0;
}

EngineError GetFtpSequenceWrite(FtpTestHandle* test, uint32_t index, uint32_t* bytes, uint32_t* rate) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  const FtpSequenceResult* r = Row(test, index);
  if (r == nullptr) return ERR_NO_DATA;
  if (bytes != nullptr) *bytes = r->bytesWritten;
  if (rate != nullptr) *rate = static_cast<uint32_t>((uint64_t{r->writeRate} * 10) >> 3);
  return 0;
}

EngineError GetFtpSummaryLatency(FtpTestHandle* test, uint32_t* latency) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (latency != nullptr) *latency = test->summary.latency;
  return 0;
}

EngineError GetFtpSummaryFailure(FtpTestHandle* test, uint32_t* failure) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (failure != nullptr) *failure = test->summary.failure;
  return 0;
}

EngineError GetFtpSummaryRead(FtpTestHandle* test, uint32_t* bytes, uint32_t* rate) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (bytes != nullptr) *bytes = test->summary.bytesRead;
  if (rate != nullptr) *rate = static_cast<uint32_t>((uint64_t{test->summary.readRate} * 10) >> 3);
  return 0;
}

EngineError GetFtpSummaryWrite(FtpTestHandle* test, uint32_t* bytes, uint32_t* rate) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (bytes != nullptr) *bytes = test->summary.bytesWritten;
  if (rate != nullptr) *rate = static_cast<uint32_t>((uint64_t{test->summary.writeRate} * 10) >> 3);
  return 0;
}

EngineError GetFtpRtt(FtpTestHandle* test, int32_t* minimum, int32_t* average, int32_t* maximum) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (test->rtt == nullptr) return ERR_NO_DATA;
  if (minimum != nullptr) *minimum = test->rtt->minimum;
  if (average != nullptr) *average = test->rtt->average;
  if (maximum != nullptr) *maximum = test->rtt->maximum;
  return 0;
}

EngineError GetFtpReportId(FtpTestHandle* test, int32_t* id) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (id != nullptr) *id = test->reportId;
  return 0;
}

EngineError GetFtpTestId(FtpTestHandle* test, int32_t* id) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (id != nullptr) *id = test->testId;
  return 0;
}

EngineError SetFtpTestId(FtpTestHandle* test, int32_t id) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  test->testId = id;
  return 0;
}

EngineError SetFtpTestSpecId(FtpTestHandle* test, int32_t id) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  test->testSpecId = id;
  return 0;
}

EngineError SetFtpProxyFlag(FtpTestHandle* test, int32_t proxy) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  test->proxy = proxy;
  return 0;
}

EngineError SetFtpTestSid(FtpTestHandle* test, const char* sid) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (!SafeText(sid)) return ERR_INVALID_PARAM;
  SetStringField(&test->sid, sid);
  return 0;
}

EngineError SetFtpLocation(FtpTestHandle* test, uint32_t validitySeconds, double latitude,
                           double longitude, double rou) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  SetLocation(validitySeconds, latitude, longitude, rou, 0, 0);
  return 0;
}

EngineError PostFtpResults(FtpTestHandle* test) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (test->reportServer == nullptr) return ERR_INVALID_PARAM;
  const int32_t status = PostTestReport(test->reportServer, "FTP", FtpReportContent,
                                        KeepReportIds<FtpTestHandle>, test, test->taskContext);
  return status > 0 ? 0 : ERR_SERVER_UNREACHABLE;
}

void RunFtpTestTask(const FtpTestBlock* block, TaskContext* task, const char* reportServer) {
  if (block == nullptr || block->enable == 0 || StopAll()) return;
  FtpTestHandle* test = nullptr;
  if (CreateFtpTest(&test, nullptr, block->host, block->port, reportServer, block->user,
                    block->password, block->getFile, block->putFile, block->putSize,
                    block->passive, block->rttSamples, block->rttPort, block->duration,
                    block->interval, block->timeout, -1) != 0)
    return;
  test->taskContext = task;
  SetFtpTestCount(test, block->count);
  test->head.running.store(1);
  FTPTest(test);
  test->head.running.store(0);
  DeleteFtpTest(test);
}
