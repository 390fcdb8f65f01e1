#include "engine/measure/capacity_search.h"

#include "engine/runtime/log.h"

namespace {

long long L(int64_t v) { return static_cast<long long>(v); }

}  // namespace

int64_t SearchCapacity(CapacityStreamRunner* runner, const CapacitySearchSettings& settings,
                       int64_t start, int64_t limit, CapacitySearchState* state) {
  state->bestNoLoss = state->bestSlightLoss = state->lowestLossy = 0;
  int64_t& nl = state->bestNoLoss;
  int64_t& sl = state->bestSlightLoss;
  int64_t& ml = state->lowestLossy;
  int64_t r = start;
  bool rising = true;
  bool done = false;
  int64_t x = -1;
  int32_t c = 0;
  const int64_t size = settings.packetSize;
  const int64_t noLoss = settings.noLossThreshold;
  const int64_t significant = settings.significantLoss;

  if (!runner->StopRequested()) {
    while (!done && x < 0 && !state->packetRateTooLow && !state->terminated) {
      if (nl != 0 && ml != 0 && ml - nl < kCapacityConvergedGap) break;
      if (size <= 0 || size > r) {
        LogString("Packet rate too low - test failed\n");
        state->packetRateTooLow = true;
        break;
      }
      const int64_t packetRate64 = r / size;
      const uint32_t packetRate =
          packetRate64 > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(packetRate64);
      LogString("\n--------------------------------------------------------\n");
      LogPrintf("Cycle %d\nAttempt to stream bandwidth: %lldbps (%u pkts/sec, %lld bytes/pkt)...\n",
                c + 1, L(r * 8), packetRate, L(size));
      const CapacityStreamOutcome out = runner->RunStream(r, packetRate, kCapacitySearchStreamMs, false);
      ++state->streams;
      // A stream without a result counts as loss-free in the loss band, as it always has.
      const int64_t loss = out.valid ? out.loss : 0;
      const uint32_t pause = loss > 0 ? settings.delayAfterLossMs : kCapacityPauseAfterCleanMs;
      if (out.resultRate > 0 && settings.logEcho)
        LogPrintf("Achieved %lldkbps with loss=%lld.%02lld%%\n", L(out.resultRate / 1000),
                  L(loss / 100), L(loss % 100));

      // Outcome.
      if (!out.valid) {
        LogString(out.serverRefused
                      ? "Cannot measure bandwidth - the server does not support testing this fast\n"
                      : "Speed test failed to complete\n");
        rising = false;
        ml = r;
        r = r * 9 / 10;
        if (r < nl) {
          done = true;
          x = nl;
        }
      } else if (loss >= kCapacityHeavyLoss) {
        ml = r;
        r = r / 2;
        rising = false;
      }

      // Loss band, then growth.
      bool grow = false;
      if (loss <= noLoss) {
        if (r > nl) {
          LogPrintf("MaxBwWithNoLoss = %lld\n", L(r * 8));
          nl = r;
        }
        grow = true;
      } else if (loss >= significant) {
        if (nl > 0 || sl > 0) {
          if (ml == 0 || r < ml) {
            LogPrintf("MinBwWithLoss = %lld\n", L(r * 8));
            ml = r;
          }
          rising = true;
          if (nl > 0) {
            x = ml;
            done = true;
          }
        } else {
          r = r / 2;
        }
      } else {
        if (sl == 0 || r > sl) {
          LogPrintf("MaxBwWithSlightLoss = %lld\n", L(r * 8));
          sl = r;
        }
        if (nl == 0)
          r = r / 2;
        else
          grow = true;
      }

      if (grow) {
        if (r >= limit) {
          LogPrintf("Bandwidth limit reached (%lldbps)\n", L(limit * 8));
          state->limitReached = true;
          x = limit;
        } else {
          if (out.elapsedMs >= out.maxStreamTimeMs) {
            LogPrintf("Buffering or device limit detected. Elapsed stream time (%ums) exceeds max "
                      "stream time (%ums)\n",
                      out.elapsedMs, out.maxStreamTimeMs);
            done = true;
            x = r;
          } else {
            const int64_t next = r * 12 / 10;
            r = next < limit ? next : limit;
          }
        }
        if (ml > 0 && r > ml) done = true;
      }

      // Next cycle.
      if (r == 0) {
        LogString("No data received - check packet size\n");
        done = true;
      } else if (!done && x <= 0) {
        if (c > kCapacitySearchCycleLimit - 2) {
          LogString("Capacity Pre-test iteration limit reached. Check initial bandwidth\n");
          done = true;
          x = r;
        } else {
          LogPrintf("Test bandwidth: %lld, %lld\n", L(nl * 8), L(ml * 8));
        }
      }
      ++c;
      if (runner->StopRequested()) {
        state->terminated = true;
        break;
      }
      runner->Pause(pause);
      if (runner->StopRequested()) {
        state->terminated = true;
        break;
      }
    }
  }
  if (runner->StopRequested()) state->terminated = true;

  if (nl == 0) nl = sl;
  int64_t result;
  if (state->terminated || x > 0)
    result = x;
  else if (rising)
    result = nl > ml ? nl : ml;
  else
    result = nl < ml ? nl : ml;
  if (result <= 0)
    LogString("Capacity pre-test failed\n");
  else
    LogPrintf("Capacity pre-test result is %lldbps\n", L(result * 8));
  return result;
}

int64_t RunCapacitySearches(CapacityStreamRunner* runner, const CapacitySearchSettings& settings,
                            int64_t start, int64_t limit, CapacitySearchState* state) {
  int64_t r = start;
  int64_t best = 0;
  for (int32_t n = 0; n < settings.confirmations && !state->limitReached;) {
    ++n;
    LogPrintf("\nUDP Capacity pretest %d of %d\n", n, settings.confirmations);
    const int64_t found = SearchCapacity(runner, settings, r, limit, state);
    if (found > best) best = found;
    if (state->bestNoLoss > 0)
      r = state->bestNoLoss;
    else if (state->bestSlightLoss > 0)
      r = state->bestSlightLoss;
    else if (found > 0)
      r = found;
    else
      r = r / 2;
    if (runner->StopRequested()) state->terminated = true;
    if (state->terminated || state->packetRateTooLow) break;
  }
  return best;
}

CapacityLimits ComputeCapacityLimits(uint64_t maxBandwidth, uint32_t maxDataRateKBps,
                                     uint32_t initialKbps, uint32_t packetSize,
                                     uint32_t maxPacketRate, const CapacitySearchSettings& settings) {
  CapacityLimits l;
  l.dataRate = static_cast<int64_t>(maxDataRateKBps) * 1000;
  l.bandwidth = maxBandwidth > static_cast<uint64_t>(INT64_MAX / 16) ? INT64_MAX / 16
                                                                      : static_cast<int64_t>(maxBandwidth);
  if (l.dataRate != 0 && l.dataRate < l.bandwidth) l.bandwidth = l.dataRate;
  l.initialBits = static_cast<int64_t>(initialKbps) * 1000;
  if (l.bandwidth * 8 < l.initialBits) l.initialBits = l.bandwidth * 8;
  l.packetBound = static_cast<int64_t>(packetSize) * maxPacketRate;
  LogPrintf("Max data rate = %lld bytes per second\n", L(l.dataRate));
  if (l.initialBits / 1000 == static_cast<int64_t>(initialKbps))
    LogPrintf("Initial bandwidth =  %ukbps\n", initialKbps);
  else
    LogPrintf("Initial bandwidth limited to %lldkbps by data rate limit\n", L(l.initialBits / 1000));
  LogPrintf("Packet size =  %u bytes\n", packetSize);
  LogPrintf("Max packet rate = %u (%lld kbps)\n", maxPacketRate, L((l.packetBound * 8 + 500) / 1000));
  LogPrintf("Significant loss is %d.%02d%%\n", settings.significantLoss / 100,
            settings.significantLoss % 100);
  LogPrintf("No loss is %d.%02d%%\n", settings.noLossThreshold / 100, settings.noLossThreshold % 100);
  LogPrintf("Delay after loss is %ums\n", settings.delayAfterLossMs);
  LogPrintf("Pre-test confirmations = %d\n", settings.confirmations);
  if (l.packetBound < l.bandwidth) {
    LogPrintf("MaxPacketRate (%u) reduces MaxBandwidth to %lld bps\n", maxPacketRate,
              L(l.packetBound * 8));
    l.bandwidth = l.packetBound;
  }
  l.startRate = l.initialBits / 8;
  return l;
}
