// The TCP counters a QMV test server reports for one connection at the end of a stream: the
// record, the key table of the metrics text, its parsing, the summing of several sessions and
// the query-text writers of the reports.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/runtime/text.h"

// Most events one detail block holds. The size comes from the server; a larger announcement is
// cut to this so that a peer cannot make us allocate without bound.
constexpr int32_t kTcpMetricsDetailMax = 65536;

// Longest prefix the query-text writers accept ("video.", "dvk." and the like).
constexpr size_t kTcpMetricsPrefixMax = 24;
// Room that always holds one FormatTcpTxMetrics / FormatTcpRxMetrics text and its NUL.
constexpr size_t kTcpMetricsTextRoom = 1024;

// Timed events of one kind: 'size' announced, both arrays allocated zero-filled with size
// entries (so unfilled entries read 0), filled from the front. size is 0 whenever the arrays
// are absent.
struct TcpMetricsDetail {
  int32_t size;
  uint32_t* times;
  uint32_t timesFilled;
  uint32_t* bytes;
  uint32_t bytesFilled;
};

// Starts zero-filled; owns the four arrays of x and ux. Not copyable by value (the copy would
// share the arrays): move it, or merge it into another record.
struct TcpMetrics {
  uint32_t tcpmtu;  // first value of 41 or more wins
  uint32_t tcptxrtxtmo;
  uint32_t tcptxrtxfast;
  uint32_t tcptxpretx;
  uint32_t tcptxbretx;
  uint32_t tcptxsndwinclose;
  uint32_t tcptxrcvwinupd;
  uint32_t tcptxrcvacktoomuch;
  uint32_t tcptxrcvdupack;
  uint32_t tcptxsndprobe;
  uint32_t tcptxpersisttimeo;
  TcpMetricsDetail x;  // retransmission events
  uint32_t tcprxpooo;
  uint32_t tcprxbooo;
  uint32_t tcprxpow;
  uint32_t tcprxbow;
  uint32_t tcprxdop;
  uint32_t tcprxdob;
  uint32_t tcprxpdp;
  uint32_t tcprxpdb;
  uint32_t tcprxcrcerr;
  uint32_t tcprxboff;
  uint32_t tcprxts;
  uint32_t tcprxprobe;
  uint32_t tcprxwinzeroup;
  uint32_t tcpbyteslost;
  TcpMetricsDetail ux;  // loss events
  uint32_t ethrxftl;
  uint32_t ethrxnoal;
  uint32_t ethrxsf;
  uint32_t ethrxcrcerr;
  uint32_t ethrxovr;
  uint32_t ethrxtrunc;
};

// The 37 keys of the metrics text in search order, then the {nullptr, nullptr} row; each handler
// takes the value text and the TcpMetrics* as context. Values follow the C atoi rule (leading
// white space, optional sign, digits, no digits = 0), read without overflow: a value beyond
// 32 bits saturates, a negative one wraps as C's int-to-unsigned does.
constexpr int32_t kTcpMetricsKeyCount = 37;
extern const NameValueHandler TcpMetricsKeyTable[kTcpMetricsKeyCount + 1];

// Frees the four detail arrays and zeroes the whole record. Null does nothing.
void ResetTcpMetrics(TcpMetrics* record);

// Feeds one piece of metrics text (any split) through NameValueParserFeed with the key table.
// 1 once the item "eof" has been seen, else 0; call again with the next piece and the same
// parser (reset it with NameValueParserReset before the first piece).
int32_t ParseTcpMetrics(NameValueParser* parser, TcpMetrics* record, const char* text,
                        int32_t length);

// Frees both arrays and zeroes the block; for n >= 1 sets size n (at most kTcpMetricsDetailMax)
// and allocates two zero-filled arrays. A failed allocation leaves the block empty (size 0).
void InitTcpMetricsDetail(TcpMetricsDetail* detail, int32_t n);
void FreeTcpMetricsDetail(TcpMetricsDetail* detail);

// Merges the part's stored events into the total: an event at a time the total already holds
// adds its bytes there (32-bit, wrapping); any other is appended while room is left.
void MergeTcpMetricsDetail(TcpMetricsDetail* total, const TcpMetricsDetail* part);

// Sums the records of the sessions of one test into total (total is reset first): tcpmtu from
// the first session that has one, every other counter added (32-bit, wrapping), the detail
// blocks sized by the sum of the sessions' sizes and merged in session order. Null entries of
// sessions are skipped. The speed test's MergeSessionMetrics(test) gathers its sessions'
// records and calls this.
void MergeSessionMetrics(TcpMetrics* total, const TcpMetrics* const* sessions, uint32_t count);

// "&<prefix>tcptx...=%u" (11 keys ending in tcpmtu) / "&<prefix>tcprx...=%u" (15 keys ending in
// tcpmtu) into out (room bytes, NUL-terminated). Returns the length; 0 and an empty out when the
// record is null, its tcpmtu is 0, the prefix is longer than kTcpMetricsPrefixMax or the text
// does not fit the room (kTcpMetricsTextRoom always does). A null prefix is "".
int32_t FormatTcpTxMetrics(char* out, size_t room, const char* prefix, const TcpMetrics* record);
int32_t FormatTcpRxMetrics(char* out, size_t room, const char* prefix, const TcpMetrics* record);

// Room every WriteTcpMetricsDetailItem piece fits in (head with the name plus one entry).
constexpr size_t kTcpMetricsDetailItemRoom = 64;

// One report section item of a detail list (engine/runtime/report.h streams it): index 0 writes
// "&detail.<name>=" and, with no array or size < 1, "-" (and returns that length); index
// i < size writes entry i as "%u," (index 0 after the head); index >= size (or no array past
// index 0) returns -1, which ends the section. A piece that does not fit in room writes nothing
// and returns kReportSectionFlushFirst, so the streamer flushes and asks again with its whole
// buffer. Names are at most 16 characters.
int32_t WriteTcpMetricsDetailItem(int32_t index, char* out, int32_t room, const uint32_t* array,
                                  int32_t size, const char* name);

// ReportSectionFn functions (index, destination, room, TcpMetrics* as context) for the lists
// "xms" (x times), "xby" (x bytes), "uxms" (ux times), "uxby" (ux bytes); each list has size
// entries, so the merged record's lists end in its zero padding.
int32_t WriteTcpMetricsXmsList(int32_t index, char* out, int32_t room, void* record);
int32_t WriteTcpMetricsXbyList(int32_t index, char* out, int32_t room, void* record);
int32_t WriteTcpMetricsUxmsList(int32_t index, char* out, int32_t room, void* record);
int32_t WriteTcpMetricsUxbyList(int32_t index, char* out, int32_t room, void* record);
