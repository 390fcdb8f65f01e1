// One DNS A query over UDP (RFC 1035): the latency of the answer, or -1.
#pragma once

#include <atomic>
#include <cstdint>

// Sends one A query for name to server (IPv4, host order) at port (53 for a normal resolver)
// and waits up to timeoutMs in 100 ms steps, ending early on the stop byte (may be null) or the
// stop-all flag. The first A record's address goes to *addressOut (may be null). Returns the
// elapsed ms of the answer, or -1 (no answer, an answer without an A record, a bad name).
int32_t DNSQuery(const std::atomic<uint8_t>* stopRequest, const char* name, uint32_t server,
                 uint32_t* addressOut, int32_t timeoutMs, uint16_t port = 53);

// The question of a query for name into out (room bytes) with the id; its length, or 0 when a
// label is empty or longer than 63 characters, or the name does not fit.
int32_t BuildDnsQuery(uint8_t* out, int32_t room, const char* name, uint16_t id);
// Reads an answer datagram for the id: 1 and the address when it holds an A record; 0 when it
// is for another id (keep waiting); -1 when it ends the wait as a failure.
int32_t ParseDnsAnswer(const uint8_t* data, int32_t length, uint16_t id, uint32_t* address);
