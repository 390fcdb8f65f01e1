// ICMP echo routines shared by the route and ping tests: the socket, the echo request, the
// checksum and the reply wait.
//
// Linux: a raw ICMP socket needs root or CAP_NET_RAW. Without it the ICMP datagram socket
// ("ping socket", allowed for the groups in net.ipv4.ping_group_range) is used: the kernel picks
// the echo identifier and hands ICMP errors back through the error queue (IP_RECVERR). Its
// replies are rebuilt here into the raw form (IP header, ICMP header, for errors the quoted
// datagram), so one reply matcher serves both; the quoted DS field is unknown then.
#pragma once

#include <netinet/in.h>

#include <cstdint>

constexpr int32_t kIcmpHeaderBytes = 8;
constexpr int32_t kIcmpStampBytes = 4;
constexpr const char* kIcmpPayloadText = "Lumoprobe Ping Test";
constexpr int32_t kIcmpPayloadBytes = 19;
constexpr int32_t kIcmpEchoBytes = kIcmpHeaderBytes + kIcmpStampBytes + kIcmpPayloadBytes;  // 31
constexpr int32_t kIcmpReceiveBytes = 1024;

constexpr uint8_t ICMP_TYPE_ECHO_REPLY = 0;
constexpr uint8_t ICMP_TYPE_UNREACHABLE = 3;
constexpr uint8_t ICMP_TYPE_ECHO_REQUEST = 8;
constexpr uint8_t ICMP_TYPE_TIME_EXCEEDED = 11;

// One open ICMP socket. identifier: what the replies carry (ours for a raw socket, the kernel's
// for a datagram socket); 16 bits.
struct IcmpSocket {
  int32_t descriptor = -1;
  uint8_t datagram = 0;  // 1: the datagram (ping) socket
  uint16_t identifier = 0;
};

// The process id (as the echo identifier of the original program).
uint32_t GetProcessId();
// A fresh identifier per trace: the process id mixed with a process-wide counter, so that
// concurrent traces and pings of this process never take each other's replies.
uint16_t NextIcmpIdentifier();

// Test hook: refuse the raw socket (as without CAP_NET_RAW), so the datagram path is taken.
void SetIcmpRawDisabledForTest(bool disabled);

// Opens a non-blocking ICMP socket: raw first, else the datagram socket. The descriptor, or -1
// with errno (nothing logged).
int32_t OpenIcmpEndpoint(IcmpSocket* out);
// Resolves host into *address (port 0), then opens the socket as OpenIcmpEndpoint. The descriptor, or -1 after logging "Failed to resolve host name\n" or
// "ping: socket" with the error and "Failed to create raw socket.\nMay require
// administrator/root privilege\n". *resolved tells which of the two failed (0 = the look-up).
int32_t OpenIcmpSocket(const char* host, sockaddr_in* address, IcmpSocket* out,
                       uint8_t* resolved);
void CloseIcmpSocket(IcmpSocket* socket);
// IP_TTL; 0 or -1.
int32_t SetIcmpTtl(const IcmpSocket* socket, int32_t ttl);

// RFC 1071 over length bytes.
uint16_t InternetChecksum(const void* data, int32_t length);
// Type 8, code 0, identifier, sequence 0, checksum 0; the payload copied from text (or 'E' when
// text is null), payloadLength bytes after the 4-byte stamp. packet holds kIcmpHeaderBytes +
// kIcmpStampBytes + payloadLength bytes.
void FillIcmpEcho(uint8_t* packet, uint16_t identifier, const char* text, int32_t payloadLength);
// Stamps the sequence (16 bits) and the processor clock, computes the checksum over the whole
// message and sends it; the bytes sent or -1.
int32_t SendIcmpEcho(const IcmpSocket* socket, const sockaddr_in* address, uint8_t* packet,
                     int32_t payloadLength, uint32_t sequence);

// The raw-form packet of a reply: IP header first.
using IcmpReplyFn = int32_t (*)(const uint8_t* packet, int32_t length, uint32_t sender,
                                uint16_t identifier, void* context);
// Waits up to timeoutMs in all and hands every packet that arrives to fn (sender in host order).
// The number of packets handed on.
int32_t RecvIcmpReplies(const IcmpSocket* socket, uint32_t timeoutMs, IcmpReplyFn fn,
                        void* context);
