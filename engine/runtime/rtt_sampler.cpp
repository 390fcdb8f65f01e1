#include "engine/runtime/rtt_sampler.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "engine/runtime/agent_state.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/http_client.h"
#include "engine/runtime/identity.h"
#include "engine/runtime/log.h"
#include "engine/runtime/socket.h"
#include "engine/runtime/text.h"

namespace {

RttSamples* AllocSamples(int32_t count) {
  if (count < 0) return nullptr;
  RttSamples* set = static_cast<RttSamples*>(calloc(1, sizeof(RttSamples)));
  if (set == nullptr) return nullptr;
  // One spare slot keeps a zero count from asking calloc for nothing.
  set->samples = static_cast<int32_t*>(calloc(static_cast<size_t>(count) + 1, sizeof(int32_t)));
  if (set->samples == nullptr) {
    free(set);
    return nullptr;
  }
  set->count = count;
  set->minimum = -1;
  set->average = -1;
  set->maximum = -1;
  set->routeSpeed = 0;
  return set;
}

// Minimum, average and maximum over the successful samples (0 ms or more); -1 and route speed 0
// when none succeeded.
void ComputeFigures(RttSamples* set, int32_t taken) {
  int64_t sum = 0;
  int32_t good = 0;
  int32_t minimum = -1;
  int32_t maximum = -1;
  for (int32_t i = 0; i < taken; ++i) {
    int32_t v = set->samples[i];
    if (v < 0) continue;
    if (minimum < 0 || v < minimum) minimum = v;
    if (v > maximum) maximum = v;
    sum += v;
    ++good;
  }
  set->minimum = minimum;
  set->maximum = maximum;
  set->average = good > 0 ? static_cast<int32_t>(sum / good) : -1;
  set->routeSpeed = minimum >= 1 ? RttToRouteSpeed(minimum) : 0;
}

bool StopRequested(const std::atomic<uint8_t>* stop) {
  return (stop != nullptr && stop->load() != 0) || IsStopAllSet() != 0;
}

}  // namespace

RttSamples* CreateRttSamples(int32_t count) {
  if (count < 0 || count > kRttMaxSamples) return nullptr;
  return AllocSamples(count);
}

void DeleteRttSamples(RttSamples* set) {
  if (set == nullptr) return;
  free(set->samples);
  free(set);
}

int32_t RttToRouteSpeed(int32_t rttMs) {
  if (rttMs < 1) return 0;
  return static_cast<int32_t>(RoundedMulDiv(65535, 8, static_cast<uint32_t>(rttMs)));
}

int32_t RunRttTest(const char* host, uint16_t port, uint16_t httpPort, uint8_t fallback,
                   RttSamples* set, const std::atomic<uint8_t>* stop) {
  if (set == nullptr || set->samples == nullptr || set->count < 0 || set->count > kRttMaxSamples) {
    return ERR_INVALID_PARAM;
  }
  for (int32_t i = 0; i < set->count; ++i) set->samples[i] = -1;
  set->minimum = set->average = set->maximum = -1;
  set->routeSpeed = 0;

  uint32_t address = ResolveHostIPv4(host);
  if (address == 0) {
    LogPrintf("Rtt test: DNS lookup failed\n");
    return ERR_DNS_LOOKUP;
  }
  char dotted[32];
  snprintf(dotted, sizeof dotted, "%s", IPv4ToText(address));

  // Every connection stays open until all samples are taken, so no sample reuses a
  // half-closed path or port of an earlier one.
  SocketRecord* open[kRttMaxSamples] = {};
  int32_t result = 0;
  int32_t taken = 0;
  bool viaHttp = false;
  for (int32_t i = 0; i < set->count; ++i) {
    if (StopRequested(stop)) {
      result = ERR_TERMINATED;
      break;
    }
    int32_t rtt = -1;
    SocketRecord* connection = nullptr;
    if (viaHttp) {
      connection = HttpConnect(nullptr, dotted, httpPort, &rtt, 0, 0);
    } else {
      connection = TcpConnectHostTimed(dotted, port, &rtt, 0, 0, kRttConnectTimeoutMs);
      if (connection == nullptr && i == 0 && fallback != 0 && httpPort != port) {
        LogPrintf("Rtt test failed to %s port %d. Switching to HTTP\n", dotted, port);
        viaHttp = true;
        rtt = -1;
        connection = HttpConnect(nullptr, dotted, httpPort, &rtt, 0, 0);
      }
    }
    if (connection == nullptr) {
      LogPrintf("Rtt Test: Failed to open socket\n");
      rtt = -1;
    }
    set->samples[i] = rtt;
    open[i] = connection;
    taken = i + 1;
    if (i + 1 < set->count) SleepMs(kRttSampleGapMs);
  }
  for (int32_t i = 0; i < taken; ++i) {
    if (open[i] != nullptr) SocketClose(open[i]);
  }
  ComputeFigures(set, taken);
  return result;
}

void PrintRttSamples(const char* title, const RttSamples* set) {
  if (set == nullptr) return;
  LogPrintf("%s: %d samples\n", title != nullptr ? title : "", set->count);
  for (int32_t i = 0; i < set->count; ++i) LogPrintf("%5dms\n", set->samples[i]);
  LogPrintf("Min=%dms, Max=%dms, Avg=%dms. Route speed=%dKbps\n", set->minimum, set->maximum,
            set->average, set->routeSpeed);
}

RttSamples* MergeRttSamples(const RttSamples* a, const RttSamples* b) {
  if (a == nullptr || b == nullptr || a->count < 0 || b->count < 0) return nullptr;
  if (a->count > INT32_MAX / 2 || b->count > INT32_MAX / 2) return nullptr;
  RttSamples* merged = AllocSamples(a->count + b->count);
  if (merged == nullptr) return nullptr;
  if (a->count > 0) memcpy(merged->samples, a->samples, sizeof(int32_t) * a->count);
  if (b->count > 0) memcpy(merged->samples + a->count, b->samples, sizeof(int32_t) * b->count);
  ComputeFigures(merged, merged->count);
  // The set minima and maxima hold even where a caller filled the figures itself.
  int32_t minimum = merged->minimum;
  for (int32_t m : {a->minimum, b->minimum}) {
    if (m >= 0 && (minimum < 0 || m < minimum)) minimum = m;
  }
  int32_t maximum = merged->maximum;
  for (int32_t m : {a->maximum, b->maximum}) {
    if (m > maximum) maximum = m;
  }
  merged->minimum = minimum;
  merged->maximum = maximum;
  merged->routeSpeed = minimum >= 1 ? RttToRouteSpeed(minimum) : 0;
  return merged;
}
