#include "engine/measure/tcp_metrics.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <unordered_map>

#include "engine/runtime/report.h"

namespace {

// The C atoi rule without its overflow: white space, optional sign, digits. The magnitude
// saturates just past 32 bits so that the callers can tell a huge value from a small one.
int64_t AtoiValue(const char* text) {
  constexpr int64_t kCap = 0x1FFFFFFFFLL;
  if (!text) return 0;
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  int64_t v = 0;
  while (*text >= '0' && *text <= '9') {
    v = v * 10 + (*text++ - '0');
    if (v > kCap) v = kCap;
  }
  return negative ? -v : v;
}

// A counter keeps the low 32 bits of a negative value (as C's conversion does) and saturates a
// value beyond 32 bits.
uint32_t CounterValue(const char* text) {
  const int64_t v = AtoiValue(text);
  if (v > static_cast<int64_t>(UINT32_MAX)) return UINT32_MAX;
  return static_cast<uint32_t>(v);
}

TcpMetrics* Record(void* context) { return static_cast<TcpMetrics*>(context); }

void SetMtu(const char* value, void* context) {
  TcpMetrics* m = Record(context);
  if (m->tcpmtu != 0) return;
  const int64_t v = AtoiValue(value);
  if (v >= 41) m->tcpmtu = v > static_cast<int64_t>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(v);
}

template <uint32_t TcpMetrics::*Field>
void SetCounter(const char* value, void* context) {
  Record(context)->*Field = CounterValue(value);
}

template <TcpMetricsDetail TcpMetrics::*Block>
void SetDetailSize(const char* value, void* context) {
  const int64_t v = AtoiValue(value);
  const int32_t n = v < 1 ? 0 : v > kTcpMetricsDetailMax ? kTcpMetricsDetailMax : static_cast<int32_t>(v);
  InitTcpMetricsDetail(&(Record(context)->*Block), n);
}

template <TcpMetricsDetail TcpMetrics::*Block>
void AppendDetailTime(const char* value, void* context) {
  TcpMetricsDetail* d = &(Record(context)->*Block);
  if (!d->times || d->size < 1 || d->timesFilled >= static_cast<uint32_t>(d->size)) return;
  d->times[d->timesFilled++] = CounterValue(value);
}

template <TcpMetricsDetail TcpMetrics::*Block>
void AppendDetailBytes(const char* value, void* context) {
  TcpMetricsDetail* d = &(Record(context)->*Block);
  if (!d->bytes || d->size < 1 || d->bytesFilled >= static_cast<uint32_t>(d->size)) return;
  d->bytes[d->bytesFilled++] = CounterValue(value);
}

// Every plain counter of the record, for the sum over sessions.
constexpr uint32_t TcpMetrics::*kSummedCounters[] = {
    &TcpMetrics::tcptxrtxtmo,      &TcpMetrics::tcptxrtxfast,       &TcpMetrics::tcptxpretx,
    &TcpMetrics::tcptxbretx,       &TcpMetrics::tcptxsndwinclose,   &TcpMetrics::tcptxrcvwinupd,
    &TcpMetrics::tcptxrcvacktoomuch, &TcpMetrics::tcptxrcvdupack,   &TcpMetrics::tcptxsndprobe,
    &TcpMetrics::tcptxpersisttimeo, &TcpMetrics::tcprxpooo,         &TcpMetrics::tcprxbooo,
    &TcpMetrics::tcprxpow,         &TcpMetrics::tcprxbow,           &TcpMetrics::tcprxdop,
    &TcpMetrics::tcprxdob,         &TcpMetrics::tcprxpdp,           &TcpMetrics::tcprxpdb,
    &TcpMetrics::tcprxcrcerr,      &TcpMetrics::tcprxboff,          &TcpMetrics::tcprxts,
    &TcpMetrics::tcprxprobe,       &TcpMetrics::tcprxwinzeroup,     &TcpMetrics::tcpbyteslost,
    &TcpMetrics::ethrxftl,         &TcpMetrics::ethrxnoal,          &TcpMetrics::ethrxsf,
    &TcpMetrics::ethrxcrcerr,      &TcpMetrics::ethrxovr,           &TcpMetrics::ethrxtrunc,
};

struct FormatKey {
  const char* key;
  uint32_t TcpMetrics::*field;
};

constexpr FormatKey kTxKeys[] = {
    {"tcptxrtxtmo", &TcpMetrics::tcptxrtxtmo},
    {"tcptxrtxfast", &TcpMetrics::tcptxrtxfast},
    {"tcptxpretx", &TcpMetrics::tcptxpretx},
    {"tcptxbretx", &TcpMetrics::tcptxbretx},
    {"tcptxsndwinclose", &TcpMetrics::tcptxsndwinclose},
    {"tcptxrcvwinupd", &TcpMetrics::tcptxrcvwinupd},
    {"tcptxrcvacktoomuch", &TcpMetrics::tcptxrcvacktoomuch},
    {"tcptxrcvdupack", &TcpMetrics::tcptxrcvdupack},
    {"tcptxsndprobe", &TcpMetrics::tcptxsndprobe},
    {"tcptxpersisttimeo", &TcpMetrics::tcptxpersisttimeo},
    {"tcpmtu", &TcpMetrics::tcpmtu},
};

constexpr FormatKey kRxKeys[] = {
    {"tcprxpooo", &TcpMetrics::tcprxpooo},
    {"tcprxbooo", &TcpMetrics::tcprxbooo},
    {"tcprxpow", &TcpMetrics::tcprxpow},
    {"tcprxbow", &TcpMetrics::tcprxbow},
    {"tcprxdop", &TcpMetrics::tcprxdop},
    {"tcprxdob", &TcpMetrics::tcprxdob},
    {"tcprxpdp", &TcpMetrics::tcprxpdp},
    {"tcprxpdb", &TcpMetrics::tcprxpdb},
    {"tcprxcrcerr", &TcpMetrics::tcprxcrcerr},
    {"tcprxboff", &TcpMetrics::tcprxboff},
    {"tcprxts", &TcpMetrics::tcprxts},
    {"tcprxprobe", &TcpMetrics::tcprxprobe},
    {"tcprxwinzeroup", &TcpMetrics::tcprxwinzeroup},
    {"tcpbyteslost", &TcpMetrics::tcpbyteslost},
    {"tcpmtu", &TcpMetrics::tcpmtu},
};

template <size_t N>
int32_t FormatKeys(char* out, size_t room, const char* prefix, const TcpMetrics* record,
                   const FormatKey (&keys)[N]) {
  if (!out || room == 0) return 0;
  out[0] = '\0';
  if (!record || record->tcpmtu == 0) return 0;
  if (!prefix) prefix = "";
  if (strlen(prefix) > kTcpMetricsPrefixMax) return 0;
  size_t at = 0;
  for (const FormatKey& k : keys) {
    const int w = snprintf(out + at, room - at, "&%s%s=%u", prefix, k.key, record->*k.field);
    if (w < 0 || static_cast<size_t>(w) >= room - at) {
      out[0] = '\0';  // a cut text would be a broken query: write none
      return 0;
    }
    at += static_cast<size_t>(w);
  }
  return static_cast<int32_t>(at);
}

}  // namespace

const NameValueHandler TcpMetricsKeyTable[kTcpMetricsKeyCount + 1] = {
    {"tcpmtu", SetMtu},
    {"tcptxrtxtmo", SetCounter<&TcpMetrics::tcptxrtxtmo>},
    {"tcptxrtxfast", SetCounter<&TcpMetrics::tcptxrtxfast>},
    {"tcptxpretx", SetCounter<&TcpMetrics::tcptxpretx>},
    {"tcptxbretx", SetCounter<&TcpMetrics::tcptxbretx>},
    {"tcptxsndwinclose", SetCounter<&TcpMetrics::tcptxsndwinclose>},
    {"tcptxrcvwinupd", SetCounter<&TcpMetrics::tcptxrcvwinupd>},
    {"tcptxrcvacktoomuch", SetCounter<&TcpMetrics::tcptxrcvacktoomuch>},
    {"tcptxrcvdupack", SetCounter<&TcpMetrics::tcptxrcvdupack>},
    {"tcptxsndprobe", SetCounter<&TcpMetrics::tcptxsndprobe>},
    {"tcptxpersisttimeo", SetCounter<&TcpMetrics::tcptxpersisttimeo>},
    {"detail.xsz", SetDetailSize<&TcpMetrics::x>},
    {"detail.xms", AppendDetailTime<&TcpMetrics::x>},
    {"detail.xby", AppendDetailBytes<&TcpMetrics::x>},
    {"tcprxpooo", SetCounter<&TcpMetrics::tcprxpooo>},
    {"tcprxbooo", SetCounter<&TcpMetrics::tcprxbooo>},
    {"tcprxpow", SetCounter<&TcpMetrics::tcprxpow>},
    {"tcprxbow", SetCounter<&TcpMetrics::tcprxbow>},
    {"tcprxdop", SetCounter<&TcpMetrics::tcprxdop>},
    {"tcprxdob", SetCounter<&TcpMetrics::tcprxdob>},
    {"tcprxpdp", SetCounter<&TcpMetrics::tcprxpdp>},
    {"tcprxpdb", SetCounter<&TcpMetrics::tcprxpdb>},
    {"tcprxcrcerr", SetCounter<&TcpMetrics::tcprxcrcerr>},
    {"tcprxboff", SetCounter<&TcpMetrics::tcprxboff>},
    {"tcprxts", SetCounter<&TcpMetrics::tcprxts>},
    {"tcprxprobe", SetCounter<&TcpMetrics::tcprxprobe>},
    {"tcprxwinzeroup", SetCounter<&TcpMetrics::tcprxwinzeroup>},
    {"tcpbyteslost", SetCounter<&TcpMetrics::tcpbyteslost>},
    {"detail.uxsz", SetDetailSize<&TcpMetrics::ux>},
    {"detail.uxms", AppendDetailTime<&TcpMetrics::ux>},
    {"detail.uxby", AppendDetailBytes<&TcpMetrics::ux>},
    {"ethrxftl", SetCounter<&TcpMetrics::ethrxftl>},
    {"ethrxnoal", SetCounter<&TcpMetrics::ethrxnoal>},
    {"ethrxsf", SetCounter<&TcpMetrics::ethrxsf>},
    {"ethrxcrcerr", SetCounter<&TcpMetrics::ethrxcrcerr>},
    {"ethrxovr", SetCounter<&TcpMetrics::ethrxovr>},
    {"ethrxtrunc", SetCounter<&TcpMetrics::ethrxtrunc>},
    {nullptr, nullptr},
};

void FreeTcpMetricsDetail(TcpMetricsDetail* detail) {
  if (!detail) return;
  free(detail->times);
  free(detail->bytes);
  memset(detail, 0, sizeof(*detail));
}

void InitTcpMetricsDetail(TcpMetricsDetail* detail, int32_t n) {
  if (!detail) return;
  FreeTcpMetricsDetail(detail);
  if (n < 1) return;
  if (n > kTcpMetricsDetailMax) n = kTcpMetricsDetailMax;
  detail->times = static_cast<uint32_t*>(calloc(static_cast<size_t>(n), sizeof(uint32_t)));
  detail->bytes = static_cast<uint32_t*>(calloc(static_cast<size_t>(n), sizeof(uint32_t)));
  if (!detail->times || !detail->bytes) {
    FreeTcpMetricsDetail(detail);  // size stays 0: no block claims arrays it lacks
    return;
  }
  detail->size = n;
}

void ResetTcpMetrics(TcpMetrics* record) {
  if (!record) return;
  FreeTcpMetricsDetail(&record->x);
  FreeTcpMetricsDetail(&record->ux);
  memset(record, 0, sizeof(*record));
}

int32_t ParseTcpMetrics(NameValueParser* parser, TcpMetrics* record, const char* text,
                        int32_t length) {
  if (!parser || !record) return 0;
  return NameValueParserFeed(TcpMetricsKeyTable, parser, record, text, length);
}

namespace {

// Time -> position in the total, so that merging many sessions stays linear. Kept across the
// parts of one total; when memory runs out the merge falls back to a walk over the total.
struct TimeIndex {
  std::unordered_map<uint32_t, uint32_t> at;
  uint32_t covered = 0;  // total entries already in the map
  bool usable = true;
};

void MergeIndexed(TcpMetricsDetail* total, const TcpMetricsDetail* part, TimeIndex* index) {
  if (!total || !part || !total->times || !total->bytes || total->size < 1) return;
  if (!part->times || !part->bytes || part->size < 1) return;
  const uint32_t room = static_cast<uint32_t>(total->size);
  // Only the stored events: the zero padding past them is not an event at time 0.
  uint32_t stored = part->timesFilled > part->bytesFilled ? part->timesFilled : part->bytesFilled;
  if (stored > static_cast<uint32_t>(part->size)) stored = static_cast<uint32_t>(part->size);
  if (stored == 0) return;

  if (index->usable) {
    try {
      index->at.reserve(total->timesFilled + stored);
      for (; index->covered < total->timesFilled; ++index->covered)
        index->at.emplace(total->times[index->covered], index->covered);
    } catch (...) {
      index->usable = false;
    }
  }
  for (uint32_t i = 0; i < stored; ++i) {
    const uint32_t t = part->times[i];
    const uint32_t b = part->bytes[i];
    int64_t found = -1;
    if (index->usable) {
      auto it = index->at.find(t);
      if (it != index->at.end()) found = it->second;
    } else {
      for (uint32_t j = 0; j < total->timesFilled; ++j) {
        if (total->times[j] == t) {
          found = j;
          break;
        }
      }
    }
    if (found >= 0) {
      total->bytes[found] += b;  // 32-bit, wrapping like the counters
      continue;
    }
    if (total->bytesFilled < room) total->bytes[total->bytesFilled++] = b;
    if (total->timesFilled < room) {
      const uint32_t pos = total->timesFilled++;
      total->times[pos] = t;
      if (index->usable && index->covered == pos) {
        try {
          index->at.emplace(t, pos);
          ++index->covered;
        } catch (...) {
          index->usable = false;
        }
      }
    }
  }
}

}  // namespace

void MergeTcpMetricsDetail(TcpMetricsDetail* total, const TcpMetricsDetail* part) {
  TimeIndex index;
  MergeIndexed(total, part, &index);
}

void MergeSessionMetrics(TcpMetrics* total, const TcpMetrics* const* sessions, uint32_t count) {
  if (!total) return;
  ResetTcpMetrics(total);
  if (!sessions) return;
  int64_t xSize = 0;
  int64_t uxSize = 0;
  for (uint32_t s = 0; s < count; ++s) {
    const TcpMetrics* m = sessions[s];
    if (!m) continue;
    if (total->tcpmtu == 0) total->tcpmtu = m->tcpmtu;
    for (auto field : kSummedCounters) total->*field += m->*field;
    if (m->x.size > 0) xSize += m->x.size;
    if (m->ux.size > 0) uxSize += m->ux.size;
  }
  auto clamp = [](int64_t v) {
    return static_cast<int32_t>(v > kTcpMetricsDetailMax ? kTcpMetricsDetailMax : v);
  };
  if (xSize > 0) {
    InitTcpMetricsDetail(&total->x, clamp(xSize));
    TimeIndex index;
    for (uint32_t s = 0; s < count; ++s)
      if (sessions[s]) MergeIndexed(&total->x, &sessions[s]->x, &index);
  }
  if (uxSize > 0) {
    InitTcpMetricsDetail(&total->ux, clamp(uxSize));
    TimeIndex index;
    for (uint32_t s = 0; s < count; ++s)
      if (sessions[s]) MergeIndexed(&total->ux, &sessions[s]->ux, &index);
  }
}

int32_t FormatTcpTxMetrics(char* out, size_t room, const char* prefix, const TcpMetrics* record) {
  return FormatKeys(out, room, prefix, record, kTxKeys);
}

int32_t FormatTcpRxMetrics(char* out, size_t room, const char* prefix, const TcpMetrics* record) {
  return FormatKeys(out, room, prefix, record, kRxKeys);
}

int32_t WriteTcpMetricsDetailItem(int32_t index, char* out, int32_t room, const uint32_t* array,
                                  int32_t size, const char* name) {
  if (!out || index < 0) return -1;
  const bool empty = !array || size < 1;
  if (index > 0 && (empty || index >= size)) return -1;
  char piece[kTcpMetricsDetailItemRoom];
  int w = 0;
  if (index == 0) {
    char shortName[17];
    snprintf(shortName, sizeof(shortName), "%s", name ? name : "");
    if (empty) {
      w = snprintf(piece, sizeof piece, "&detail.%s=-", shortName);
    } else {
      w = snprintf(piece, sizeof piece, "&detail.%s=%u,", shortName, array[0]);
    }
  } else {
    w = snprintf(piece, sizeof piece, "%u,", array[index]);
  }
  if (w < 0) return -1;
  if (w > room) return kReportSectionFlushFirst;  // never a cut item
  memcpy(out, piece, static_cast<size_t>(w));
  return w;
}

namespace {

const TcpMetrics* AsRecord(void* record) { return static_cast<const TcpMetrics*>(record); }

// The four writers are report sections: keep them in step with the streamer's type.
static_assert(std::is_same_v<decltype(&WriteTcpMetricsXmsList), ReportSectionFn>);

}  // namespace

int32_t WriteTcpMetricsXmsList(int32_t index, char* out, int32_t room, void* record) {
  const TcpMetrics* m = AsRecord(record);
  return WriteTcpMetricsDetailItem(index, out, room, m ? m->x.times : nullptr, m ? m->x.size : 0,
                                   "xms");
}

int32_t WriteTcpMetricsXbyList(int32_t index, char* out, int32_t room, void* record) {
  const TcpMetrics* m = AsRecord(record);
  return WriteTcpMetricsDetailItem(index, out, room, m ? m->x.bytes : nullptr, m ? m->x.size : 0,
                                   "xby");
}

int32_t WriteTcpMetricsUxmsList(int32_t index, char* out, int32_t room, void* record) {
  const TcpMetrics* m = AsRecord(record);
  return WriteTcpMetricsDetailItem(index, out, room, m ? m->ux.times : nullptr,
                                   m ? m->ux.size : 0, "uxms");
}

int32_t WriteTcpMetricsUxbyList(int32_t index, char* out, int32_t room, void* record) {
  const TcpMetrics* m = AsRecord(record);
  return WriteTcpMetricsDetailItem(index, out, room, m ? m->ux.bytes : nullptr,
                                   m ? m->ux.size : 0, "uxby");
}
