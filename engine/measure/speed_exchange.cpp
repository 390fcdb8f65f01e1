#include "engine/measure/speed_exchange.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/runtime/agent_state.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/http_client.h"
#include "engine/runtime/log.h"
#include "engine/runtime/server_config.h"
#include "engine/runtime/socket.h"
#include "engine/runtime/text.h"
#include "engine/measure/speed_test.h"
#include "engine/measure/tcp_metrics.h"

namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithNoCaseN(const char* text, int32_t length, const char* prefix) {
  int32_t i = 0;
  for (; prefix[i] != '\0'; ++i) {
    if (i >= length || LowerAscii(text[i]) != LowerAscii(prefix[i])) return false;
  }
  return true;
}

// Decimal with an optional sign, within int32; *end gets the first byte after the digits.
// false without digits or beyond the range.
bool ReadInt32(const char* p, const char* limit, int32_t* out, const char** end) {
  bool negative = false;
  if (p < limit && (*p == '-' || *p == '+')) negative = *p++ == '-';
  if (p >= limit || *p < '0' || *p > '9') return false;
  int64_t value = 0;
  while (p < limit && *p >= '0' && *p <= '9') {
    value = value * 10 + (*p++ - '0');
    if (value > 2147483648LL) return false;
  }
  if (negative) value = -value;
  if (value > 2147483647LL || value < -2147483648LL) return false;
  *out = static_cast<int32_t>(value);
  *end = p;
  return true;
}

bool StopSet(const std::atomic<uint8_t>* stop) {
  return (stop != nullptr && stop->load(std::memory_order_relaxed) != 0) || IsStopAllSet() != 0;
}

// Characters an upload id may carry into a request path (the server issues hexadecimal ids).
bool IsUploadIdChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
         c == '_' || c == '.';
}

}  // namespace

// ---- Test-length announcement ------------------------------------------------------------------

int32_t FormatTestLengthAnnouncement(char* out, size_t room, int32_t lengthMs) {
  if (out == nullptr || room == 0) return 0;
  int written = snprintf(out, room, kTestLengthFormat, lengthMs);
  if (written < 0 || static_cast<size_t>(written) >= room) {
    out[0] = '\0';
    return 0;
  }
  return written;
}

int32_t ParseTestLengthAnnouncement(const char* head, int32_t length, int32_t* lengthMs) {
  if (head == nullptr || length < kTestLengthPrefixLength ||
      !StartsWithNoCaseN(head, length, kTestLengthPrefix))
    return 0;
  const char* p = head + kTestLengthPrefixLength;
  const char* limit = head + length;
  int64_t value = 0;
  while (p < limit && *p >= '0' && *p <= '9') {
    value = value * 10 + (*p++ - '0');
    if (value > 2147483647LL) {
      value = 0;
      break;
    }
  }
  if (lengthMs != nullptr) *lengthMs = static_cast<int32_t>(value);
  return 1;
}

// ---- Marker scanning ---------------------------------------------------------------------------

int32_t MarkerScanFeed(MarkerScan* scan, const uint8_t* marker, int32_t markerLength,
                       const uint8_t* bytes, int32_t length) {
  if (scan == nullptr || marker == nullptr || markerLength < 1 || markerLength > 16 ||
      bytes == nullptr || length < 1)
    return -1;
  int32_t k = scan->matched;
  if (k < 0 || k >= markerLength) k = 0;
  int32_t i = 0;
  while (i < length) {
    if (k == 0) {
      // Most of a stream holds no marker byte at all: jump to the next candidate.
      const void* hit = memchr(bytes + i, marker[0], static_cast<size_t>(length - i));
      if (hit == nullptr) {
        scan->matched = 0;
        return -1;
      }
      i = static_cast<int32_t>(static_cast<const uint8_t*>(hit) - bytes) + 1;
      k = 1;
    } else {
      const uint8_t c = bytes[i++];
      if (c == marker[k]) {
        ++k;
      } else {
        // Longest marker prefix that ends with this byte after the bytes matched so far.
        int32_t next = 0;
        for (int32_t j = k; j >= 1; --j) {
          if (marker[j - 1] == c && memcmp(marker, marker + (k - j + 1), static_cast<size_t>(j - 1)) == 0) {
            next = j;
            break;
          }
        }
        k = next;
      }
    }
    if (k == markerLength) {
      scan->matched = 0;
      return i;
    }
  }
  scan->matched = k;
  return -1;
}

int32_t ScanForStopMark(MarkerScan* scan, const uint8_t* bytes, int32_t length) {
  return MarkerScanFeed(scan, reinterpret_cast<const uint8_t*>(kStopMark), kStopMarkLength, bytes,
                        length);
}

int32_t ScanForMetricsMarker(MarkerScan* scan, const uint8_t* bytes, int32_t length) {
  return MarkerScanFeed(scan, kMetricsMarker, kMetricsMarkerLength, bytes, length);
}

// ---- Binary upload report ----------------------------------------------------------------------

void UploadReportReaderReset(UploadReportReader* reader) {
  if (reader != nullptr) memset(reader, 0, sizeof(*reader));
}

int32_t UploadReportFeed(UploadReportReader* reader, const uint8_t* bytes, int32_t length,
                         UploadSampleFn sink, void* context, int32_t* used) {
  if (used != nullptr) *used = 0;
  if (reader == nullptr) return UPLOAD_REPORT_REJECTED;
  if (reader->rejected) return UPLOAD_REPORT_REJECTED;
  if (reader->complete) return UPLOAD_REPORT_COMPLETE;
  if (bytes == nullptr || length < 0) length = 0;
  int32_t i = 0;
  if (!reader->haveCount) {
    while (i < length && reader->partialBytes < kUploadReportCountBytes)
      reader->partial[reader->partialBytes++] = bytes[i++];
    if (reader->partialBytes < kUploadReportCountBytes) {
      if (used != nullptr) *used = i;
      return UPLOAD_REPORT_MORE;
    }
    reader->count = GetBigEndian32(reader->partial);
    reader->haveCount = 1;
    reader->partialBytes = 0;
    if (reader->count >= kUploadReportMaxSamples) {
      reader->rejected = 1;
      if (used != nullptr) *used = i;
      return UPLOAD_REPORT_REJECTED;
    }
  }
  while (reader->received < reader->count && i < length) {
    if (reader->partialBytes == 0 && length - i >= kUploadReportSampleBytes) {
      if (sink != nullptr) sink(GetBigEndian32(bytes + i), GetBigEndian32(bytes + i + 4), context);
      i += kUploadReportSampleBytes;
      ++reader->received;
      continue;
    }
    reader->partial[reader->partialBytes++] = bytes[i++];
    if (reader->partialBytes == kUploadReportSampleBytes) {
      if (sink != nullptr) sink(GetBigEndian32(reader->partial), GetBigEndian32(reader->partial + 4), context);
      reader->partialBytes = 0;
      ++reader->received;
    }
  }
  if (used != nullptr) *used = i;
  if (reader->received >= reader->count) {
    reader->complete = 1;
    return UPLOAD_REPORT_COMPLETE;
  }
  return UPLOAD_REPORT_MORE;
}

int32_t UploadReportWanted(const UploadReportReader* reader) {
  if (reader == nullptr || reader->rejected || reader->complete) return 0;
  if (!reader->haveCount) return kUploadReportCountBytes - reader->partialBytes;
  uint64_t remaining = static_cast<uint64_t>(reader->count - reader->received) * kUploadReportSampleBytes -
                       static_cast<uint64_t>(reader->partialBytes);
  return remaining > static_cast<uint64_t>(kExchangeReadMax) ? kExchangeReadMax : static_cast<int32_t>(remaining);
}

// ---- HTTP upload report ------------------------------------------------------------------------

void HttpUploadReportReaderReset(HttpUploadReportReader* reader) {
  if (reader != nullptr) memset(reader, 0, sizeof(*reader));
}

namespace {

void HandleReportLine(HttpUploadReportReader* reader, UploadSampleFn sink, void* context) {
  const char* line = reader->line;
  const char* limit = line + reader->lineLength;
  if (!reader->countSeen) {
    if (!StartsWithNoCaseN(line, static_cast<int32_t>(reader->lineLength), kUploadCountKey)) return;
    int32_t n = 0;
    const char* end = nullptr;
    const char* p = line + 4;
    while (p < limit && (*p == ' ' || *p == '\t')) ++p;
    if (!ReadInt32(p, limit, &n, &end) || n < 0 || static_cast<uint32_t>(n) >= kUploadReportMaxSamples) {
      LogString("Upload report rejected - bad size\n");
      return;
    }
    reader->countSeen = 1;
    reader->expectedSamples = static_cast<uint32_t>(n);
    reader->receivedSamples = 0;
  } else if (reader->receivedSamples < reader->expectedSamples) {
    int32_t ms = 0;
    int32_t bytes = 0;
    const char* end = nullptr;
    const char* p = line;
    while (p < limit && (*p == ' ' || *p == '\t')) ++p;
    if (!ReadInt32(p, limit, &ms, &end) || end >= limit || *end != ',') return;
    p = end + 1;
    while (p < limit && (*p == ' ' || *p == '\t')) ++p;
    if (!ReadInt32(p, limit, &bytes, &end)) return;
    ++reader->receivedSamples;
    if (ms >= 0 && bytes > 0 && sink != nullptr)
      sink(static_cast<uint32_t>(ms), static_cast<uint32_t>(bytes), context);
  }
  if (reader->countSeen && reader->receivedSamples >= reader->expectedSamples) {
    reader->reportDone = 1;
    LogPrintf("Upload report complete [%d samples]\n", static_cast<int32_t>(reader->receivedSamples));
  }
}

}  // namespace

int32_t HttpUploadReportFeed(HttpUploadReportReader* reader, const char* data, int32_t length,
                             UploadSampleFn sink, void* context, NameValueParser* parser,
                             TcpMetrics* metrics) {
  if (reader == nullptr) return 0;
  if (data == nullptr || length < 0) length = 0;
  for (int32_t i = 0; i < length; ++i) {
    if (reader->reportDone) {
      if (parser != nullptr && metrics != nullptr && !reader->metricsDone)
        reader->metricsDone = static_cast<uint8_t>(ParseTcpMetrics(parser, metrics, data + i, length - i));
      return 1;
    }
    const char c = data[i];
    if (c == '\r' || c == '\n') {
      if (reader->lineLength > 0) {
        reader->line[reader->lineLength] = '\0';
        HandleReportLine(reader, sink, context);
        reader->lineLength = 0;
      }
      continue;
    }
    // A line that reaches the room is no report line: drop it and collect afresh.
    if (reader->lineLength >= static_cast<uint32_t>(kHttpReportLineRoom - 1)) reader->lineLength = 0;
    reader->line[reader->lineLength++] = c;
  }
  return reader->reportDone;
}

int32_t ParseCreateUploadReply(const char* data, int32_t length, char* out) {
  if (out == nullptr) return 0;
  out[0] = '\0';
  if (data == nullptr || length < 1) return 0;
  const char* p = data;
  const char* limit = data + length;
  while (p < limit) {
    const char* lineEnd = p;
    while (lineEnd < limit && *lineEnd != '\r' && *lineEnd != '\n') ++lineEnd;
    const int32_t key = 10;  // "resultset="
    if (lineEnd - p >= key && StartsWithNoCaseN(p, static_cast<int32_t>(lineEnd - p), kUploadIdKey)) {
      const char* v = p + key;
      while (v < lineEnd && (*v == ' ' || *v == '\t')) ++v;
      int32_t n = 0;
      // The id goes into a request path: it ends at the first character outside the id set.
      while (v < lineEnd && n < kUploadIdMax && IsUploadIdChar(*v)) out[n++] = *v++;
      out[n] = '\0';
      return n > 0 ? 1 : 0;
    }
    p = lineEnd;
    while (p < limit && (*p == '\r' || *p == '\n')) ++p;
  }
  return 0;
}

// ---- Client stream operations --------------------------------------------------------------------

namespace {

int32_t SendText(SocketRecord* socket, const char* text) {
  if (text == nullptr) return 0;
  const int32_t length = static_cast<int32_t>(strlen(text));
  return SocketSend(socket, text, length) == length ? 1 : 0;
}

int32_t CreateUploadBody(const char* data, int32_t length, void* argument, HttpRequest*) {
  ParseCreateUploadReply(data, length, static_cast<char*>(argument));
  return 0;
}

int32_t GetUploadBody(const char* data, int32_t length, void* argument, HttpRequest* request) {
  SpeedSession* session = static_cast<SpeedSession*>(argument);
  if (request == nullptr || request->status < 200 || request->status > 299) return 0;
  HttpUploadReportFeed(&session->report, data, length, AddSpeedTestSample, session->owner,
                       &session->parser, &session->metrics);
  return 0;
}

}  // namespace

int32_t StartDownloadStream(SpeedSession* session) {
  if (session == nullptr || session->socket == nullptr || session->owner == nullptr) return 0;
  if (!session->http) return 1;
  const ServerRecord* server = session->owner->server;
  SocketSetNonBlocking(session->socket, 1);
  char* request = BuildHttpGet(server->host, server->port, kSpeedDataPath);
  const int32_t ok = SendText(session->socket, request);
  free(request);
  return ok;
}

int32_t StartUploadStream(SpeedSession* session) {
  if (session == nullptr || session->socket == nullptr || session->owner == nullptr) return 0;
  SpeedTest* test = session->owner;
  const uint32_t lengthMs = test->lengthMs.load();
  if (!session->http) {
    char text[kTestLengthTextRoom];
    const int32_t n = FormatTestLengthAnnouncement(text, sizeof(text), static_cast<int32_t>(lengthMs));
    return n > 0 && SocketSend(session->socket, text, n) == n ? 1 : 0;
  }
  const ServerRecord* server = test->server;
  session->uploadId[0] = '\0';
  const int32_t status = HttpGetWhole(server->host, server->port, kSpeedCreateUploadPath,
                                      CreateUploadBody, session->uploadId);
  if (status < 200 || status > 299 || session->uploadId[0] == '\0') {
    LogHttpResult("Failed to get upload result set.", status);
    session->uploadId[0] = '\0';
    return 0;
  }
  char path[160];
  snprintf(path, sizeof(path), kSpeedUploadTestFormat, session->uploadId, static_cast<int32_t>(lengthMs));
  int64_t contentLength = test->dataLimit;
  if (contentLength <= 0) contentLength = kHttpUploadLengthDefault;
  if (contentLength > kHttpUploadLengthCap) contentLength = kHttpUploadLengthCap;
  SocketSetNonBlocking(session->socket, 0);
  char* header = BuildHttpPost(server->host, server->port, path, static_cast<int32_t>(contentLength));
  const int32_t ok = SendText(session->socket, header);
  free(header);
  return ok;
}

int32_t ReadUploadReport(SpeedSession* session) {
  if (session == nullptr || session->socket == nullptr || session->owner == nullptr) return 0;
  SpeedTest* test = session->owner;
  SocketRecord* socket = session->socket;
  SocketSend(socket, kStopMark, kStopMarkLength);
  const uint32_t start = GetMsClock();
  SocketSetNonBlocking(socket, 1);
  LogString("Awaiting upload report.\n");
  UploadReportReader reader;
  UploadReportReaderReset(&reader);
  uint8_t buffer[kExchangeReadMax];
  for (;;) {
    if (SpeedStopRequested(test) || GetMsClock() - start > kUploadReportLimitMs - 1) break;
    const int32_t wanted = UploadReportWanted(&reader);
    const int32_t n = SocketRecv(socket, 1, 0, buffer, wanted);
    if (n < 0) break;
    if (n == 0) {
      SleepMs(kUploadReportIdleMs);
      continue;
    }
    const uint8_t hadCount = reader.haveCount;
    const int32_t result = UploadReportFeed(&reader, buffer, n, AddSpeedTestSample, test, nullptr);
    if (!hadCount && reader.haveCount) {
      if (reader.rejected) {
        LogString("Upload report rejected - bad size\n");
        return 0;
      }
      LogPrintf("Session %d: Processing Upload report, size %d at %ums\n", static_cast<int32_t>(session->index),
                static_cast<int32_t>(reader.count), GetMsClock() - start);
    }
    if (result == UPLOAD_REPORT_COMPLETE) {
      LogPrintf("Upload report complete [%d samples]\n", static_cast<int32_t>(reader.received));
      return 1;
    }
  }
  LogPrintf("Failed to receive upload speed times [%d of %d received]\n", static_cast<int32_t>(reader.received),
            static_cast<int32_t>(reader.count));
  return 0;
}

int32_t FetchHttpUploadReport(SpeedSession* session) {
  if (session == nullptr || session->owner == nullptr) return 0;
  if (session->uploadId[0] == '\0') return 0;  // createupload failed: nothing to ask for
  const ServerRecord* server = session->owner->server;
  char path[96];
  snprintf(path, sizeof(path), "%s%s", kSpeedGetUploadPath, session->uploadId);
  HttpUploadReportReaderReset(&session->report);
  HttpGetEx(server->host, server->port, path, GetUploadBody, session, 0, nullptr, 0);
  return session->report.reportDone;
}

int32_t ReceiveServerTcpMetrics(SocketRecord* socket, NameValueParser* parser, TcpMetrics* metrics,
                                uint8_t marker, const std::atomic<uint8_t>* stop) {
  if (socket == nullptr || parser == nullptr || metrics == nullptr) return 0;
  SocketSend(socket, kStopMark, kStopMarkLength);
  const uint32_t start = GetMsClock();
  MarkerScan scan;
  MarkerScanReset(&scan);
  uint8_t buffer[kExchangeReadMax];
  while (GetMsClock() - start <= kMetricsLimitMs - 1) {
    if (StopSet(stop)) break;
    const int32_t n = SocketRecv(socket, 1, 0, buffer, kExchangeReadMax);
    if (n < 0) break;  // closed: nothing more can come
    if (n == 0) continue;
    int32_t offset = 0;
    if (marker) {
      offset = ScanForMetricsMarker(&scan, buffer, n);
      if (offset < 0) continue;
      LogString("Found QMV metrics\n");
      marker = 0;
    }
    if (n > offset &&
        ParseTcpMetrics(parser, metrics, reinterpret_cast<const char*>(buffer) + offset, n - offset))
      return 1;
  }
  return 0;
}

int32_t ParseSessionTcpMetrics(SpeedSession* session, const char* text, int32_t length) {
  if (session == nullptr) return 0;
  return ParseTcpMetrics(&session->parser, &session->metrics, text, length);
}

int32_t ReceiveSessionTcpMetrics(SpeedSession* session, uint8_t marker) {
  if (session == nullptr || session->owner == nullptr) return 0;
  return ReceiveServerTcpMetrics(session->socket, &session->parser, &session->metrics, marker,
                                 &session->owner->head.stopRequest);
}
