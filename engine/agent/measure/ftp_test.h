// FTP test: at each interval an RFC 959 client connects, logs in, sets TYPE I and MODE S,
// optionally stores put-size x 1000 filler bytes and retrieves a file, and quits, in active or
// passive mode. Per sequence it records the time taken, bytes and rates; the averages are posted
// under "ftp".
//
// Replies are read as lines: a multi-line reply is taken whole, several replies that came in one
// read are taken one by one, and the drain before a command drops whole replies only. Passive
// data goes to the control connection's peer (only the reply's port is taken), active mode
// listens on the control connection's local address and accepts only the server. Texts that go
// into commands may not hold CR, LF or NUL; the password is never logged.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/runtime/identity.h"

struct ServerRecord;
struct TaskContext;
struct SocketRecord;
struct RttSamples;

constexpr uint32_t kFtpMaxSequences = 100000;
constexpr uint32_t kFtpMaxTimeoutMs = 60000;
constexpr int32_t kFtpMaxTextLength = 180;  // a command is at most 200 bytes
constexpr int32_t kFtpReplyBufferSize = 4096;
constexpr int32_t kFtpReplyTextSize = 200;
constexpr uint32_t kFtpReplyTimeoutMs = 10000;
constexpr uint32_t kFtpEndGraceMs = 5000;

// The task's FTP block; the task-definition layer fills it. Texts are borrowed here.
struct FtpTestBlock {
  const char* host;
  uint16_t port;  // 21
  const char* user;
  const char* password;
  const char* getFile;
  const char* putFile;
  uint32_t putSize;  // thousands of bytes
  uint8_t passive;   // 0 active, 1 passive
  uint32_t rttSamples;
  uint16_t rttPort;  // the FTP port when 0
  uint32_t duration, interval, timeout, count;
  uint8_t enable;
};

struct FtpSequenceResult {
  uint32_t latency;  // read ms + write ms
  uint32_t failure;  // 0 or 100
  uint32_t bytesRead, bytesWritten;
  uint32_t readRate, writeRate;  // kbps
};

// Reply reader state: the bytes of the control connection not yet taken as replies.
struct FtpReplyReader {
  char buffer[kFtpReplyBufferSize];
  int32_t length;
};

struct FtpSession {
  uint32_t server;  // host order
  uint16_t port;
  uint32_t localAddress;  // of the control connection
  SocketRecord* control;
  int data;  // data connection, -1 when none
  uint8_t dataDone;
  int listener;  // active mode, -1 when none
  uint16_t dataPort;
  int32_t lastCode;
  char replyText[kFtpReplyTextSize];
  uint32_t replyTimeoutMs;
  uint32_t lastCommand;
  uint8_t failed;
  const std::atomic<uint8_t>* stop;
  uint8_t active;
  uint32_t firstByte, lastByte;
  uint64_t bytesReceived;
  int64_t expectedSize;  // from "(N bytes)"; -1 when unknown
  uint32_t storeStart, storeEnd;
  uint64_t bytesSent;
  uint8_t traceReplies, traceCommands;
  FtpReplyReader reader;
};

struct FtpTestHandle {
  EngineHandleHead head;
  std::atomic<TestState> state;
  char* host;
  uint16_t port;
  char* user;
  char* password;
  char* getFile;
  char* putFile;
  uint32_t putSize;
  uint8_t passive;
  uint32_t rttSampleCount;
  uint16_t rttPort;
  uint32_t duration, interval, timeout, count;
  TaskContext* taskContext;
  uint32_t sequences;
  uint32_t startTime;
  FtpSequenceResult* rows;
  FtpSequenceResult summary;
  RttSamples* rtt;
  std::atomic<uint8_t> resultsReady;
  ServerRecord* reportServer;
  char* sid;
  int32_t testId, reportId, testSpecId, proxy;
};

// Takes the next whole reply from the reader's bytes: its code (> 0), its last line in text
// (trailing white space removed, at most size - 1 bytes), and removes it. 0 when no whole reply
// is there yet. A line that does not start with three digits outside a multi-line reply is
// dropped. Exposed for tests and fuzzing.
int32_t FtpTakeReply(FtpReplyReader* reader, char* text, int32_t size);
// The number in "(N bytes)" of a reply text, case-insensitive; -1 when none.
int64_t FtpReplySize(const char* text);
// The port of a 227 reply: six numbers 0-255 after '('; 0 when malformed. *address gets the
// address the reply named (host order), only to log it.
uint16_t FtpParsePassive(const char* text, uint32_t* address);

EngineError CreateFtpTest(FtpTestHandle** out, const char* sid, const char* host, uint16_t port,
                          const char* reportServer, const char* user, const char* password,
                          const char* getFile, const char* putFile, uint32_t putSize,
                          uint8_t passive, uint32_t rttSamples, uint16_t rttPort,
                          uint32_t duration, uint32_t interval, uint32_t timeout, int32_t echo);
EngineError SetFtpTestCount(FtpTestHandle* test, uint32_t count);
EngineError StartFtpTest(FtpTestHandle* test, uint8_t join);
EngineError TerminateFtpTest(FtpTestHandle* test);
EngineError DeleteFtpTest(FtpTestHandle* test);
EngineError GetFtpTestState(FtpTestHandle* test, uint32_t* state);
EngineError GetFtpTestStatus(FtpTestHandle* test);
EngineError GetFtpTestProgress(FtpTestHandle* test, int32_t* percent);
EngineError GetFtpSequenceCount(FtpTestHandle* test, uint32_t* count);
EngineError GetFtpSequenceLatency(FtpTestHandle* test, uint32_t index, uint32_t* latency);
EngineError GetFtpSequenceFailure(FtpTestHandle* test, uint32_t index, uint32_t* failure);
EngineError GetFtpSequenceRead(FtpTestHandle* test, uint32_t index, uint32_t* bytes, uint32_t* rate);
EngineError GetFtpSequenceWrite(FtpTestHandle* test, uint32_t index, uint32_t* bytes, uint32_t* rate);
EngineError GetFtpSummaryLatency(FtpTestHandle* test, uint32_t* latency);
EngineError GetFtpSummaryFailure(FtpTestHandle* test, uint32_t* failure);
EngineError GetFtpSummaryRead(FtpTestHandle* test, uint32_t* bytes, uint32_t* rate);
EngineError GetFtpSummaryWrite(FtpTestHandle* test, uint32_t* bytes, uint32_t* rate);
EngineError GetFtpRtt(FtpTestHandle* test, int32_t* minimum, int32_t* average, int32_t* maximum);
EngineError GetFtpReportId(FtpTestHandle* test, int32_t* id);
EngineError GetFtpTestId(FtpTestHandle* test, int32_t* id);
EngineError SetFtpTestId(FtpTestHandle* test, int32_t id);
EngineError SetFtpTestSpecId(FtpTestHandle* test, int32_t id);
EngineError SetFtpProxyFlag(FtpTestHandle* test, int32_t proxy);
EngineError SetFtpTestSid(FtpTestHandle* test, const char* sid);
EngineError SetFtpLocation(FtpTestHandle* test, uint32_t validitySeconds, double latitude,
                           double longitude, double rou);
EngineError PostFtpResults(FtpTestHandle* test);

void FTPTest(FtpTestHandle* test);
void RunFtpTestTask(const FtpTestBlock* block, TaskContext* task, const char* reportServer);
