// The throughput trace of a speed test: one pair per millisecond that moved data, in ascending
// order of millisecond. The speed test builds it; the result analysis, the percentile speeds,
// the speed report and the drivers read it.
#pragma once

#include <cstdint>

struct DataTimePair {
  uint32_t ms;     // millisecond since the measurement start (the server's for an upload)
  uint32_t bytes;  // bytes moved in that millisecond; 0 counts as no data
};

// A malloc'ed array of pairs (release with free()); its count is kept beside it.
using DataTimes = DataTimePair*;
