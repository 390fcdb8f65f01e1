// The progress of an agent test that runs a planned number of items (queries, fetches, FTP
// sequences) at an interval, each allowed a time-out.
#pragma once

#include <cstdint>

#include "engine/runtime/identity.h"

// Failed: the last error. Otherwise *percent (may be null) and 0: 100 when complete, -1 before
// testing, else the share of (planned - 1) x interval + time-out passed since startMs, at most
// 100 (100 when that span is 0).
EngineError IntervalTestProgress(TestState state, uint32_t planned, uint32_t intervalMs,
                                 uint32_t timeoutMs, uint32_t startMs, int32_t* percent);
