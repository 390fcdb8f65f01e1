// One DNS A query over UDP (RFC 1035): the latency of the answer, or -1. The DNS test and the
// remote agent's statistics probe both ask through it.
#pragma once

#include <atomic>
#include <cstdint>

constexpr int32_t kDnsMaxName = 253;  // characters, without a trailing dot
constexpr int32_t kDnsMaxLabel = 63;
constexpr int32_t kDnsQuerySize = 2048;

// Sends one A query for name to server (IPv4, host order) at port (53 for a normal resolver)
// and waits up to timeoutMs in 100 ms steps, ending early on the stop byte (may be null) or the
// stop-all flag. The first A record's address goes to *addressOut (may be null). Returns the
// elapsed ms of the answer, or -1 (no answer, an answer without an A record, a bad name).
// The query id is the low 16 bits of the clock's seconds.
int32_t DNSQuery(const std::atomic<uint8_t>* stopRequest, const char* name, uint32_t server,
                 uint32_t* addressOut, int32_t timeoutMs, uint16_t port = 53);
// The same with the caller's id (as the machine stores it). Server 0 is refused: it would ask
// whatever resolves on this host. Without a socket: last error -6 and *noSocket = 1 (may be
// null).
int32_t DNSQueryWithId(const std::atomic<uint8_t>* stopRequest, const char* name, uint32_t server,
                       uint16_t port, uint16_t id, uint32_t* addressOut, int32_t timeoutMs,
                       uint8_t* noSocket);

// The query for name into out (room bytes): header (the id as the machine stores it, recursion
// desired, one question), the labels, QTYPE A, QCLASS IN. Its length, or 0 for a name with an
// empty label, a label over 63, over 253 characters (a trailing dot aside), blanks or control
// bytes, or one that does not fit.
int32_t BuildDnsQuery(uint8_t* out, int32_t room, const char* name, uint16_t id);
// One datagram against the query id, read without leaving it: names are skipped (a pointer,
// (b & 0xC0) == 0xC0, ends a name and is never followed), every record's data must lie inside,
// an address needs an A record of length 4. 1 and *address (may be null; untouched otherwise)
// for an A answer; 0 to go on waiting (another id, not a reply, or a record of another type
// before any A); -1 when it ends the wait as a failure (no answers, a question count other than
// 1, truncated, malformed).
int32_t ParseDnsAnswer(const uint8_t* data, int32_t length, uint16_t id, uint32_t* address);
