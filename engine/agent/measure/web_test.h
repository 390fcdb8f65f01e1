// Web page test: one HTTP GET of a page per interval, for a duration in minutes or a count. Each
// fetch records total, connect, find (to the first reply byte) and read times, the bytes of its
// final attempt (head included), redirects, rate and failure (also when slower than the
// time-out); the summary averages the successful fetches and is posted under "web".
//
// The body is streamed and dropped: nothing of the page is kept. The page path goes into the
// report query encoded, so no path can add report keys. User and password are stored only.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/runtime/identity.h"

struct ServerRecord;
struct TaskContext;

constexpr uint32_t kWebMaxFetches = 100000;
constexpr uint32_t kWebMaxTimeoutMs = 60000;
constexpr uint32_t kWebDefaultDurationMin = 5;
constexpr uint32_t kWebDefaultIntervalMs = 30000;
constexpr uint32_t kWebDefaultTimeoutMs = 5000;
constexpr int32_t kWebMaxTextLength = 1024;  // host, path, user, password

// The task's web block; the task-definition layer fills it. Texts are borrowed here.
struct WebTestBlock {
  const char* host;  // "host" or "host:port"
  uint16_t port;     // 80 unless the host names one
  const char* path;  // "/" when null or empty
  const char* user;
  const char* password;
  uint32_t duration;  // minutes
  uint32_t interval;  // ms
  uint32_t timeout;   // ms
  uint32_t count;     // 0 = from the duration
  uint8_t enable;
};

struct WebFetchResult {
  uint32_t total, connect, find, read;  // ms
  uint32_t redirects;
  uint32_t failure;  // 0 or 100
  uint32_t bytes;    // of the final attempt, head included
  uint32_t rate;     // tenths of kbps
};

struct WebTest {
  EngineHandleHead head;
  std::atomic<TestState> state;
  ServerRecord* reportServer;  // owned, or null: nothing is posted
  char* sid;
  int32_t testId, reportId;
  int32_t testSpecId, proxy;
  // Settings, owned copies.
  char* host;
  uint16_t port;
  char* path;
  char* user;
  char* password;
  uint32_t duration, interval, timeout, count;
  TaskContext* taskContext;
  uint32_t fetches;
  WebFetchResult* rows;
  WebFetchResult summary;
  std::atomic<uint8_t> resultsReady;
  uint32_t startTime;
};

// Texts with CR, LF or NUL-cut content, or over 1024 bytes, are refused (-15); so are a
// time-out over 60,000 ms and more than 100,000 fetches.
EngineError CreateWebTest(WebTest** out, const char* sid, const char* host, const char* path,
                          const char* reportServer, const char* user, const char* password,
                          uint32_t duration, uint32_t interval, uint32_t timeout, int32_t echo);
EngineError SetWebTestCount(WebTest* test, uint32_t count);  // 0 = from the duration
EngineError StartWebTest(WebTest* test, uint8_t join);
EngineError TerminateWebTest(WebTest* test);
EngineError DeleteWebTest(WebTest* test);
EngineError GetWebTestState(WebTest* test, uint32_t* state);
EngineError GetWebTestStatus(WebTest* test);
EngineError GetWebTestProgress(WebTest* test, int32_t* percent);
EngineError GetWebFetchCount(WebTest* test, uint32_t* count);
EngineError GetWebFetchLatency(WebTest* test, uint32_t index, uint32_t* total, uint32_t* connect,
                               uint32_t* find, uint32_t* read);
EngineError GetWebFetchFailure(WebTest* test, uint32_t index, uint32_t* failure);
EngineError GetWebFetchSize(WebTest* test, uint32_t index, uint32_t* bytes, uint32_t* rate);
EngineError GetWebSummaryLatency(WebTest* test, uint32_t* total, uint32_t* connect,
                                 uint32_t* find, uint32_t* read);
EngineError GetWebSummaryFailure(WebTest* test, uint32_t* failure);
EngineError GetWebSummarySize(WebTest* test, uint32_t* bytes, uint32_t* rate);
EngineError GetWebReportId(WebTest* test, int32_t* id);
EngineError GetWebTestId(WebTest* test, int32_t* id);
EngineError SetWebTestId(WebTest* test, int32_t id);
EngineError SetWebTestSpecId(WebTest* test, int32_t id);
EngineError SetWebProxyFlag(WebTest* test, int32_t proxy);
EngineError SetWebTestSid(WebTest* test, const char* sid);
EngineError SetWebLocation(WebTest* test, uint32_t validitySeconds, double latitude,
                           double longitude, double rou);
EngineError PostWebResults(WebTest* test);

// The fetch loop on the calling thread (the handle's thread body).
void HTTPTest(WebTest* test);
// The task entry: builds the test from the block, runs it on this thread, frees it.
void RunWebTestTask(const WebTestBlock* block, TaskContext* task, const char* reportServer);
