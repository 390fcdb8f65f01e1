// Feeds a metrics text whole and in chunk splits chosen by the input: the record, the eof result
// and the texts written from it must not depend on where the stream was cut, and merging the
// record must stay within its arrays.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/runtime/report.h"
#include "engine/measure/tcp_metrics.h"
#include "fuzz/chunk_split.h"

namespace {

int32_t Feed(const uint8_t* data, size_t size, const std::vector<size_t>& cuts, TcpMetrics* m) {
  NameValueParser p;
  NameValueParserReset(&p);
  return fuzz::FeedInChunks(data, size, cuts, [&](const char* chunk, int32_t n) {
    return ParseTcpMetrics(&p, m, chunk, n);
  });
}

void CheckDetail(const TcpMetricsDetail& d) {
  if (d.size < 0 || d.size > kTcpMetricsDetailMax) abort();
  if ((d.size == 0) != (d.times == nullptr) || (d.size == 0) != (d.bytes == nullptr)) abort();
  if (d.timesFilled > static_cast<uint32_t>(d.size) || d.bytesFilled > static_cast<uint32_t>(d.size))
    abort();
}

std::string Texts(TcpMetrics* m) {
  char out[kTcpMetricsTextRoom];
  std::string s;
  FormatTcpTxMetrics(out, sizeof out, "dvk.", m);
  s += out;
  FormatTcpRxMetrics(out, sizeof out, "", m);
  s += out;
  ReportSectionFn lists[] = {WriteTcpMetricsXmsList, WriteTcpMetricsXbyList,
                                               WriteTcpMetricsUxmsList, WriteTcpMetricsUxbyList};
  for (auto fn : lists) {
    // The head and the first items; a list's end is checked at the largest size.
    char end[kTcpMetricsDetailItemRoom];
    if (fn(kTcpMetricsDetailMax, end, sizeof end, m) != -1) abort();
    for (int32_t i = 0; i <= 256; ++i) {
      char item[kTcpMetricsDetailItemRoom];
      const int32_t n = fn(i, item, sizeof item, m);
      if (n < 0) break;
      if (static_cast<size_t>(n) >= sizeof item) abort();
      s.append(item, static_cast<size_t>(n));
    }
  }
  return s;
}

bool SameRecord(const TcpMetrics& a, const TcpMetrics& b) {
  auto sameDetail = [](const TcpMetricsDetail& x, const TcpMetricsDetail& y) {
    if (x.size != y.size || x.timesFilled != y.timesFilled || x.bytesFilled != y.bytesFilled) return false;
    if (x.size == 0) return true;
    return memcmp(x.times, y.times, sizeof(uint32_t) * x.size) == 0 &&
           memcmp(x.bytes, y.bytes, sizeof(uint32_t) * x.size) == 0;
  };
  TcpMetrics ca = a, cb = b;
  ca.x = ca.ux = cb.x = cb.ux = TcpMetricsDetail{};
  return memcmp(&ca, &cb, sizeof ca) == 0 && sameDetail(a.x, b.x) && sameDetail(a.ux, b.ux);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  // The first byte seeds the chunk sizes; the rest is the stream.
  uint32_t seed = data[0];
  ++data;
  --size;
  const std::vector<size_t> cuts = fuzz::SeededCuts(seed, size, 17);
  TcpMetrics whole{}, split{}, merged{};
  const int32_t r1 = Feed(data, size, {}, &whole);
  const int32_t r2 = Feed(data, size, cuts, &split);
  CheckDetail(whole.x);
  CheckDetail(whole.ux);
  if (r1 != r2 || !SameRecord(whole, split) || Texts(&whole) != Texts(&split)) abort();

  const TcpMetrics* sessions[] = {&whole, &split, nullptr};
  MergeSessionMetrics(&merged, sessions, 3);
  CheckDetail(merged.x);
  CheckDetail(merged.ux);
  if (merged.tcpmtu != whole.tcpmtu) abort();
  Texts(&merged);
  ResetTcpMetrics(&whole);
  ResetTcpMetrics(&split);
  ResetTcpMetrics(&merged);
  return 0;
}
