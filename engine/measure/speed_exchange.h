// The bytes a speed test client and a TCP speed server exchange: the raw download and upload
// streams, the test-length announcement, the stop mark, the binary upload report, the metrics
// marker and text, and the HTTP form (data.bin, createupload, uploadtest, getupload).
//
// The framing pieces (constants, marker scanning, upload report writer and reader, the
// announcement) are shared by both sides; the stream operations at the end are the client's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct SocketRecord;     // engine/runtime/socket.h
struct NameValueParser;  // engine/runtime/text.h
struct TcpMetrics;       // engine/measure/tcp_metrics.h
struct SpeedSession;     // engine/measure/speed_test.h

// ---- Fixed byte strings ------------------------------------------------------------------------

// Client to server, first bytes of a raw upload (no terminator on the wire).
constexpr const char* kTestLengthFormat = "**TESTLENGTH=%d**";
constexpr const char* kTestLengthPrefix = "**TESTLENGTH=";
constexpr int32_t kTestLengthPrefixLength = 13;
// The server collects this many leading bytes of an upload stream before it looks for the
// announcement.
constexpr int32_t kUploadHeaderBytes = 32;
// Room for any announcement text and its NUL.
constexpr size_t kTestLengthTextRoom = 32;

// Client to server: ends a stream (8 bytes, no terminator).
constexpr const char* kStopMark = "**STOP**";
constexpr int32_t kStopMarkLength = 8;

// Server to client, in the download stream before the metrics text.
constexpr uint8_t kMetricsMarker[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
constexpr int32_t kMetricsMarkerLength = 8;

// ---- Sizes and time limits ---------------------------------------------------------------------

constexpr int32_t kSpeedBlockBytes = 4096;      // nominal filler block (the stream has no blocks:
                                                // the client's pass size is its own choice)
constexpr int32_t kSpeedReadBytes = 65535;      // receive buffer of a download session
constexpr int32_t kExchangeReadMax = 100;       // reads of the report and metrics phases
constexpr uint32_t kStopMarkSendSeconds = 10;   // the stop mark must be out within this
constexpr uint32_t kUploadReportLimitMs = 60000;  // whole report read, from the stop mark
constexpr uint32_t kMetricsLimitMs = 10000;       // whole metrics read, from the stop mark
constexpr uint32_t kExchangeReadWaitMs = 1000;    // one read of those phases
constexpr uint32_t kUploadReportIdleMs = 50;      // pause after a read that brought nothing

// Binary upload report: u32 big-endian N, then N pairs (u32 ms, u32 bytes), big-endian.
constexpr int32_t kUploadReportCountBytes = 4;
constexpr int32_t kUploadReportSampleBytes = 8;
// The client accepts N below this; a server never sends more entries than its table holds.
constexpr uint32_t kUploadReportMaxSamples = 1048576;
// A raw report goes out in pieces of this size, each sent once it holds 1000 bytes or more.
constexpr int32_t kUploadReportPieceBytes = 1024;
constexpr int32_t kUploadReportPieceSendAt = 1000;

// ---- HTTP form ---------------------------------------------------------------------------------

constexpr const char* kSpeedDataPath = "/tallyrun/data.bin";
constexpr const char* kSpeedCreateUploadPath = "/tallyrun/plugin/speed/createupload";
// uploadid (text), test length in ms.
constexpr const char* kSpeedUploadTestFormat = "/tallyrun/llplugin/speed/uploadtest?uploadid=%s&to=%d";
// Followed by the upload id.
constexpr const char* kSpeedGetUploadPath = "/tallyrun/plugin/speed/getupload?uploadid=";
constexpr const char* kUploadIdKey = "resultset=";  // createupload reply line (case ignored)
constexpr const char* kUploadCountKey = "len=";     // getupload reply: first line (case ignored)
constexpr int32_t kUploadIdMax = 19;                // characters of an upload id
constexpr int32_t kHttpReportLineRoom = 40;         // a 40th character drops the line
// Content-Length of the uploadtest POST: the server's transfer limit capped at this, or the
// default when the server gives none.
constexpr int64_t kHttpUploadLengthCap = 2000000000;
constexpr int64_t kHttpUploadLengthDefault = 104000000;

// ---- Test-length announcement ------------------------------------------------------------------

// Writes "**TESTLENGTH=<ms>**" into out (room bytes, NUL-terminated); returns its length (the
// bytes to send), or 0 when room is too small.
int32_t FormatTestLengthAnnouncement(char* out, size_t room, int32_t lengthMs);

// Server side: whether the collected stream head (length bytes, not NUL-terminated) begins with
// "**TESTLENGTH=" (case ignored). When it does, *lengthMs is the decimal number after it (0 when
// no digits follow or the number exceeds 2^31 - 1); returns 1, else 0 and *lengthMs unchanged.
int32_t ParseTestLengthAnnouncement(const char* head, int32_t length, int32_t* lengthMs);

// ---- Marker scanning ---------------------------------------------------------------------------

// Incremental search for a fixed marker across reads. A byte that breaks a partial match is
// tested again against the shortest restart the marker allows, so a marker that follows a false
// start ("***STOP**", 01 02 01 02 ... 08) is still found.
struct MarkerScan {
  int32_t matched;  // marker bytes matched at the end of the bytes scanned so far
};

inline void MarkerScanReset(MarkerScan* scan) { scan->matched = 0; }

// Scans length bytes. Returns the offset just past the marker's last byte when the marker
// completes within them (the scan state is then reset), else -1 with the partial match kept.
// markerLength is 1..16.
int32_t MarkerScanFeed(MarkerScan* scan, const uint8_t* marker, int32_t markerLength,
                       const uint8_t* bytes, int32_t length);

// The stop mark and the metrics marker.
int32_t ScanForStopMark(MarkerScan* scan, const uint8_t* bytes, int32_t length);
int32_t ScanForMetricsMarker(MarkerScan* scan, const uint8_t* bytes, int32_t length);

// ---- Binary upload report ----------------------------------------------------------------------

inline void PutBigEndian32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}
inline uint32_t GetBigEndian32(const uint8_t* in) {
  return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
         (static_cast<uint32_t>(in[2]) << 8) | static_cast<uint32_t>(in[3]);
}

// Writer: the count, then each sample (out holds 4 resp. 8 bytes).
inline void EncodeUploadReportCount(uint8_t* out, uint32_t count) { PutBigEndian32(out, count); }
inline void EncodeUploadReportSample(uint8_t* out, uint32_t ms, uint32_t bytes) {
  PutBigEndian32(out, ms);
  PutBigEndian32(out + 4, bytes);
}

// Called for every sample read, in order.
using UploadSampleFn = void (*)(uint32_t ms, uint32_t bytes, void* context);

// Reader of a report that arrives in pieces of any size.
struct UploadReportReader {
  uint8_t partial[8];
  int32_t partialBytes;  // bytes of the count or of the current sample held so far
  uint32_t count;        // N, once haveCount is set
  uint32_t received;     // samples handed to the sink
  uint8_t haveCount;
  uint8_t rejected;  // N of kUploadReportMaxSamples or more
  uint8_t complete;  // all N samples read (at once for N = 0)
};

void UploadReportReaderReset(UploadReportReader* reader);

// Upload report reader results.
constexpr int32_t UPLOAD_REPORT_MORE = 0;       // more bytes expected
constexpr int32_t UPLOAD_REPORT_COMPLETE = 1;   // all samples read
constexpr int32_t UPLOAD_REPORT_REJECTED = -1;  // bad size; nothing more is read

// Feeds bytes; bytes beyond the report's end are not used. *used (when given) gets the bytes
// taken. Once complete or rejected, further feeds take nothing and repeat the result.
int32_t UploadReportFeed(UploadReportReader* reader, const uint8_t* bytes, int32_t length,
                         UploadSampleFn sink, void* context, int32_t* used);

// Bytes the next read should ask for: 4 (less what is held) until the count is known, then
// the bytes still expected, at most kExchangeReadMax; 0 when the report is done or rejected.
int32_t UploadReportWanted(const UploadReportReader* reader);

// ---- HTTP upload report (getupload body) -------------------------------------------------------

// Line reader of the text report: "len=N", N lines "ms,bytes", then the metrics text. CR, LF or
// both end a line and empty lines are skipped; lines are kept across pieces.
struct HttpUploadReportReader {
  char line[kHttpReportLineRoom];
  uint32_t lineLength;
  uint32_t expectedSamples;  // N, once countSeen
  uint32_t receivedSamples;
  uint8_t countSeen;
  uint8_t reportDone;  // N samples in: the rest is metrics text
  uint8_t metricsDone;  // the metrics parser saw "eof"
};

void HttpUploadReportReaderReset(HttpUploadReportReader* reader);

// Feeds one piece of the body. Samples go to the sink; once N samples are in, the rest of the
// body goes to ParseTcpMetrics (parser and metrics may be null: the text is then dropped). A
// count of kUploadReportMaxSamples or more is refused (logged; its samples are ignored). Returns
// 1 once the report is complete, else 0.
int32_t HttpUploadReportFeed(HttpUploadReportReader* reader, const char* data, int32_t length,
                             UploadSampleFn sink, void* context, NameValueParser* parser,
                             TcpMetrics* metrics);

// createupload reply: the upload id from the first line that begins with "resultset=" (case
// ignored, white space after '=' skipped), at most kUploadIdMax characters (a longer id is cut).
// Returns 1 with a non-empty id in out (kUploadIdMax + 1 bytes), else 0 and out empty.
int32_t ParseCreateUploadReply(const char* data, int32_t length, char* out);

// ---- Client stream operations --------------------------------------------------------------------
//
// These act on a connected session of a SpeedTest (engine/measure/speed_test.h). Stop requests
// (the test's stop byte or the engine's stop-all) end the waiting ones early.

// Raw: nothing to send. HTTP: socket non-blocking, then the GET request of data.bin. 1 on
// success, 0 when the request could not be built or sent.
int32_t StartDownloadStream(SpeedSession* session);

// Raw: the test-length announcement. HTTP: createupload on its own connection, then the
// uploadtest POST header on the session's connection; a failed createupload logs and sends
// nothing. 1 when the stream may go on, 0 otherwise.
int32_t StartUploadStream(SpeedSession* session);

// Raw upload end: the stop mark, then the binary report into the test's per-millisecond array.
// 1 when the report is complete, 0 when it failed (samples received so far stay in place).
int32_t ReadUploadReport(SpeedSession* session);

// HTTP upload end: GET getupload on its own connection; samples into the per-millisecond array,
// any metrics text into the session's record. 1 when the report was complete, else 0.
int32_t FetchHttpUploadReport(SpeedSession* session);

// QMV end: the stop mark, then (marker set) everything up to the metrics marker is skipped, then
// the metrics text into metrics until "eof" or 10 s after the stop mark. stop may be null.
// 1 when "eof" was seen, else 0.
int32_t ReceiveServerTcpMetrics(SocketRecord* socket, NameValueParser* parser, TcpMetrics* metrics,
                                uint8_t marker, const std::atomic<uint8_t>* stop = nullptr);

// The same on the session's own socket, parser and record.
int32_t ParseSessionTcpMetrics(SpeedSession* session, const char* text, int32_t length);
int32_t ReceiveSessionTcpMetrics(SpeedSession* session, uint8_t marker);
