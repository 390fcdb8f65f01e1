// Handle interface of the DHCP probe: it broadcasts one DHCPDISCOVER from UDP port 68 per
// attempt and waits for a DHCPOFFER with its transaction id; no lease is ever requested. Every
// operation checks the tag first (-3 for a null or foreign handle).
//
// Port 68 is privileged: without root or CAP_NET_BIND_SERVICE the bind fails, the test ends in
// state 8 with -6 and a plug-in error report ("DHCPServer") goes to the report server. A
// DISCOVER that cannot be sent (no route for the broadcast) ends it in state 8 with -5.
#pragma once

#include <cstdint>

#include "engine/runtime/identity.h"

struct DhcpTest;      // engine/measure/dhcp_test.h
struct ServerRecord;  // engine/runtime/server_config.h

constexpr uint32_t kDhcpDefaultAttempts = 4;
constexpr uint32_t kDhcpDefaultTimeoutS = 4;
// Page bounds of SetDhcpTestRetries.
constexpr int32_t kDhcpMaxRetries = 9;
constexpr int32_t kDhcpMaxTimeoutS = 60;

// out null first; echo >= 0 sets the log echo; a non-empty report server text becomes the
// test's own server record. Options text: every run of digits is one code (at most 255 codes,
// else -15). -4 when the test cannot be made.
EngineError CreateDhcpTest(DhcpTest** handle, const char* options, const char* sid,
                           int32_t testSpecId, const char* reportServer, int32_t logEcho);
// Zero-filled test with the options of the text (null: none), 4 attempts of 4 s, state 1 and a
// copy of the record (null: no report). Null when it cannot be made or the text holds more than
// 255 codes.
DhcpTest* AllocDhcpTest(const char* options, const ServerRecord* reportServer);
// retries >= 0 sets attempts = retries + 1, a time-out > 0 replaces the time-out; retries above
// 9 or a time-out above 60 s: -15 and nothing stored.
EngineError SetDhcpTestRetries(DhcpTest* test, int32_t retries, int32_t timeoutS);
// null: the default sid.
EngineError SetDhcpTestSid(DhcpTest* test, const char* sid);
EngineError SetDhcpTestTestSpecId(DhcpTest* test, int32_t id);
EngineError SetDhcpTestTestId(DhcpTest* test, int32_t id);
EngineError SetDhcpTestProxy(DhcpTest* test, uint8_t proxy);
EngineError GetDhcpTestTestId(DhcpTest* test, int32_t* id);
// Runs the test on an engine thread (wait set: returns when it ended). -1 while it runs; -18
// (state 8) when the thread cannot start.
EngineError StartDhcpTest(DhcpTest* test, uint8_t wait);
// Sets the stop request and waits until the thread has ended (the wait for an offer checks
// it every second).
EngineError TerminateDhcpTest(DhcpTest* test);
EngineError DeleteDhcpTest(DhcpTest* test);

// Always writes: the state, or 0 with -3 for a bad handle.
EngineError GetDhcpTestStatus(DhcpTest* test, uint32_t* state);
EngineError GetDhcpTestProgress(DhcpTest* test, uint32_t* percent);
EngineError GetDhcpTestReportId(DhcpTest* test, int32_t* reportId);
// The texts stay owned by the test; -7 when there is none.
EngineError GetDhcpTestOptionsReceived(DhcpTest* test, const char** text);
EngineError GetDhcpTestOptionsRequested(DhcpTest* test, const char** text);
// 1 when an offer with a non-zero address was accepted, else 0.
EngineError GetDhcpTestOfferReceived(DhcpTest* test, uint32_t* offered);
// States 1-6: -1; 8: the last error; otherwise 0 with an accepted offer, else -7.
EngineError GetDhcpTestResult(DhcpTest* test);
// The offered address, server and relay (host order) and the DNS server; the status rule.
EngineError GetDhcpTestOfferAddresses(DhcpTest* test, uint32_t* offered, uint32_t* server,
                                      uint32_t* relay, uint32_t* dns);

// Runs a test without requested options and without report on the calling thread; the DNS
// server of the offer (host order), 0 without one.
uint32_t GetDhcpOfferedDnsServer();

// The engine's own check of this API against the network: prints its progress and results.
// Its report server is a setting (SetDhcpApiTestServer; built-in default below).
constexpr const char* kDhcpApiTestServerDefault = "testserver.lpa.invalid";
void SetDhcpApiTestServer(const char* hostPort);
EngineError TestDHCPAPI();
