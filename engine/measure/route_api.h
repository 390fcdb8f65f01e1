// Handle interface of the route test: create, configure, start, poll, read the hops and probes,
// and the route report. Every operation checks the handle's tag first (-3 for a null or foreign
// handle).
//
// Bounds applied to what a page or a remote client asks for: pings per hop 1-100, time-outs at
// most 20000 ms, null hops at most 30 (values below 1 take the defaults 4, 2000 and 4).
#pragma once

#include <cstdint>

#include "engine/runtime/identity.h"

struct RouteTest;     // engine/measure/route_test.h
struct RouteProbe;    // engine/measure/route_test.h
struct ServerRecord;  // engine/runtime/server_config.h

// New test for the target with a copy of the report server (or none); null on failure.
RouteTest* AllocRouteTest(const char* target, const ServerRecord* reportServer);
void FreeRouteTest(RouteTest* test);
// Applies the bounds above to the four settings.
void SetRouteTestParameters(RouteTest* test, int32_t pingsPerHop, int32_t pingTimeoutMs,
                            int32_t nodeTimeoutMs, int32_t nullHops);

EngineError CreateRouteTest(RouteTest** handle, const char* sid, const char* target,
                            const char* reportServer, int32_t pingsPerHop, int32_t pingTimeoutMs,
                            int32_t nodeTimeoutMs, int32_t nullHops, int32_t logEcho);
EngineError SetRouteTestSid(RouteTest* test, const char* sid);
EngineError SetRouteTestTestSpecId(RouteTest* test, int32_t id);
EngineError SetRouteTestTestId(RouteTest* test, int32_t id);
EngineError SetRouteTestProxy(RouteTest* test, uint8_t proxy);
EngineError SetRouteTestFromServer(RouteTest* test, const char* server);
EngineError SetRouteTestTarget(RouteTest* test, const char* target);
EngineError SetRouteTestLocation(double latitude, double longitude, double rou, double value1,
                                 double value2);

EngineError StartRouteTest(RouteTest* test, uint8_t wait);
EngineError TerminateRouteTest(RouteTest* test);
EngineError DeleteRouteTest(RouteTest* test);

EngineError GetRouteTestStatus(RouteTest* test, uint32_t* state);
EngineError GetRouteTestProgress(RouteTest* test, int32_t* percent);
EngineError GetRouteTestError(RouteTest* test);
EngineError GetRouteTestHopCount(RouteTest* test, int32_t* count);
EngineError GetRouteTestPingsPerHop(RouteTest* test, int32_t* count);
EngineError GetRouteTestHopDone(RouteTest* test, int32_t hop, int32_t* done);
EngineError GetRouteTestHopNumber(RouteTest* test, int32_t hop, int32_t* number);
EngineError GetRouteTestHopAvgMs(RouteTest* test, int32_t hop, int32_t* ms);
EngineError GetRouteTestHopMaxMs(RouteTest* test, int32_t hop, int32_t* ms);
EngineError GetRouteTestHopMinMs(RouteTest* test, int32_t hop, int32_t* ms);
EngineError GetRouteTestHopLoss(RouteTest* test, int32_t hop, int32_t* perMille);
EngineError GetRouteTestHopDsf(RouteTest* test, int32_t hop, int32_t* ds);
// Texts are copied into out (room bytes, cut, NUL-terminated).
EngineError GetRouteTestHopName(RouteTest* test, int32_t hop, char* out, int32_t room);
EngineError GetRouteTestHopWhois(RouteTest* test, int32_t hop, char* out, int32_t room);
EngineError GetRouteTestHopGeo(RouteTest* test, int32_t hop, char* out, int32_t room);
EngineError GetRouteTestProbe(RouteTest* test, int32_t hop, int32_t probe, RouteProbe* out);
EngineError GetRouteTestProbeStatus(RouteTest* test, int32_t hop, int32_t probe, int32_t* status);
EngineError GetRouteTestProbeMs(RouteTest* test, int32_t hop, int32_t probe, int32_t* ms);
// probe < 0 (or a hop with server values): the hop's address. *length: in the room, out the text
// length + 1, or 0 without an address.
EngineError GetRouteTestHopAddress(RouteTest* test, int32_t hop, int32_t probe, char* out,
                                   int32_t* length);
EngineError GetRouteTestEndMs(RouteTest* test, int32_t* ms);
EngineError GetRouteTestMaxMs(RouteTest* test, int32_t* ms);
EngineError GetRouteTestEndLoss(RouteTest* test, int32_t* perMille);
EngineError GetRouteTestMaxLoss(RouteTest* test, int32_t* perMille);
EngineError GetRouteTestDnsTime(RouteTest* test, int32_t* ms);
EngineError GetRouteTestIpTo(RouteTest* test, char* out, int32_t room);
EngineError GetRouteTestIpFrom(RouteTest* test, char* out, int32_t room);
EngineError GetRouteTestEnteredName(RouteTest* test, char* out, int32_t room);
EngineError GetRouteTestReportId(RouteTest* test, int32_t* id);
EngineError GetRouteTestTestId(RouteTest* test, int32_t* id);
EngineError PostRouteTestReport(RouteTest* test, const char* server, const char* sid,
                                int32_t* reportId);
