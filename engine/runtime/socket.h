// IPv4 socket layer: records around descriptors, the engine-wide local endpoint, name look-up,
// timed connects, timed reads, deadline-stepped writes and UDP sockets.
//
// Every wait is a poll() on the one descriptor (descriptors above 1024 are fine). SIGPIPE is
// ignored process-wide and every send carries MSG_NOSIGNAL.
#pragma once

#include <atomic>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

struct TextBuffer;

constexpr uint32_t SOCKET_RECORD_MARKER = 0x50CC50CC;

// Direction argument of the buffer-size calls.
constexpr int32_t SOCKET_BUFFER_RECEIVE = 0;  // SO_RCVBUF
constexpr int32_t SOCKET_BUFFER_SEND = 1;     // SO_SNDBUF

// Created and freed only by this layer (SocketAlloc / SocketCreate* / SocketCloseEx).
struct SocketRecord {
    sockaddr_in address;  // the peer: connect target, or default destination of a UDP socket
    int32_t descriptor;
    std::atomic<uint8_t> closed;  // set by a failed receive/send or a closed peer; never cleared
    uint32_t marker;              // SOCKET_RECORD_MARKER while alive
};

// Local endpoint (host order; 0 = bind to any address).
int32_t SetLocalEndpoint(const char* text);  // 0, or -15 for text that is not an address
uint32_t GetLocalEndpoint();
const char* GetLocalEndpointText();  // dotted form, in a per-thread static buffer
int32_t BindToLocalEndpoint(int32_t descriptor);  // 1 bound, 0 failed or no endpoint set

// Records.
SocketRecord* SocketAlloc();
SocketRecord* SocketCreateBind(int32_t type, int32_t protocol, uint16_t localPort, uint8_t forceBind);
SocketRecord* SocketCreate(int32_t type, int32_t protocol, uint16_t localPort);
void SocketCloseEx(SocketRecord* record, uint8_t shutdownFirst);
void SocketClose(SocketRecord* record);
uint8_t SocketIsClosed(const SocketRecord* record);
int32_t SetNoSigPipe(int32_t descriptor);
uint32_t GetPeerIp(const SocketRecord* record);  // host order, 0 on failure
uint32_t GetLocalIpAddress();   // local address of the last successful timed connect, host order
uint32_t GetLocalIpAddress2();
int32_t GetLocalIpAddressText(char* buffer, int32_t* size);  // *size 0 asks for the size needed

// Name resolution: the part of host before the first ':' is resolved; port goes in as given.
int32_t ResolveHostAddr(const char* host, uint16_t port, sockaddr_in* out);  // 1/0
void LockResolver();
void UnlockResolver();

// Connecting. connectTime (ms, at least 1; -1 on failure) is stored whenever the pointer is given.
// Buffer sizes <= 0 keep the system defaults.
SocketRecord* TcpConnect(const sockaddr_in* address, int32_t* connectTime, int32_t receiveBuffer,
                         int32_t sendBuffer, int32_t timeoutMs);
SocketRecord* TcpConnectHostTimed(const char* host, uint16_t port, int32_t* connectTime,
                                  int32_t receiveBuffer, int32_t sendBuffer, int32_t timeoutMs);
SocketRecord* TcpConnectHostBuffers(const char* host, uint16_t port, int32_t* connectTime,
                                    int32_t receiveBuffer, int32_t sendBuffer);  // 10000 ms
SocketRecord* TcpConnectHostRtt(const char* host, uint16_t port, int32_t* connectTime);
SocketRecord* TcpConnectHost(const char* host, uint16_t port);
int32_t MeasureConnectRtt(const char* host, uint16_t port, uint8_t viaHttp);  // ms, -1 failed
int32_t ConnectTimed(SocketRecord* record, int32_t seconds, int32_t microseconds);  // >0, 0 time-out, -1
// Non-blocking start: 0 connected at once, -1 otherwise (also while in progress: wait for
// writability and check GetSocketError).
int32_t StartConnect(const char* host, uint16_t port, SocketRecord* record);
int32_t SetNonBlocking(int32_t descriptor, int32_t on);  // 1/0
int32_t SocketSetNonBlocking(SocketRecord* record, int32_t on);

// Buffer sizes.
int32_t SetSocketBufferSize(int32_t descriptor, int32_t direction, int32_t size);  // 1/0
int32_t GetSocketBufferSize(int32_t descriptor, int32_t direction);              // -1 on failure
int32_t SocketSetBufferSize(SocketRecord* record, int32_t direction, int32_t size);
int32_t SocketSetSendBufferSize(SocketRecord* record, int32_t size);
int32_t SocketSetReceiveBufferSize(SocketRecord* record, int32_t size);
int32_t SocketGetSendBufferSize(SocketRecord* record);
int32_t SocketGetReceiveBufferSize(SocketRecord* record);
int32_t GetSocketError(const SocketRecord* record);  // SO_ERROR, -1 on failure

// Waiting, receiving, sending. Time-outs are (seconds, microseconds) as in a timeval.
int32_t SelectReadable(int32_t descriptor, int32_t seconds, int32_t microseconds);  // >0, 0, -1
int32_t SelectWritable(int32_t descriptor, int32_t seconds, int32_t microseconds);
// One wait, then one read of at most length bytes: the count; 0 on time-out (and for an empty
// datagram); -1 on error or when a stream peer closed.
int32_t RecvFromTimed(int32_t descriptor, int32_t seconds, int32_t microseconds, void* buffer,
                      int32_t length, sockaddr_in* from, socklen_t* fromLength);
int32_t RecvTimed(int32_t descriptor, int32_t seconds, int32_t microseconds, void* buffer,
                  int32_t length);
int32_t SocketRecv(SocketRecord* record, int32_t seconds, int32_t microseconds, void* buffer,
                   int32_t length);  // negative result also sets closed
// What is there at once (no wait syscall while data is queued), else one SocketRecv that waits
// up to waitMs (0: none, then 0). The count; 0 on time-out; -1 when the peer closed or the read
// failed (closed is then set).
int32_t SocketRecvSome(SocketRecord* record, void* buffer, int32_t length, uint32_t waitMs);
int32_t SocketRecv2(SocketRecord* record, int32_t seconds, int32_t microseconds, void* buffer,
                    int32_t length);
int32_t SocketRecvAll(SocketRecord* record, int32_t seconds, int32_t microseconds, void* buffer,
                      int32_t length);  // bytes read
// Sends in 100 ms steps until all is sent, the deadline passes or the record is closed; returns
// the bytes sent.
int32_t SocketSendTimed(SocketRecord* record, uint32_t seconds, int32_t microseconds,
                        const void* bytes, int32_t length);
int32_t SocketSend(SocketRecord* record, const void* bytes, int32_t length);  // 10 s
int32_t SocketSendNoSigPipe(SocketRecord* record, const void* bytes, int32_t length);
int32_t SocketSendTextBuffer(SocketRecord* record, TextBuffer* buffer);  // frees the buffer; 0
int32_t SocketSendRandom(SocketRecord* record, int32_t n);  // at most 65535 filler bytes, 100 ms
void SendToAddressText(int32_t descriptor, const char* address, uint16_t port, const void* bytes,
                       int32_t length);
void SocketSendToAddressText(SocketRecord* record, const char* address, uint16_t port,
                             const void* bytes, int32_t length);
void SigPipeNoOp(int signalNumber);

// UDP.
SocketRecord* UdpSocketCreate(const char* host, uint16_t peerPort, uint16_t localPort);
SocketRecord* UdpSocketCreateAddr(uint16_t localPort, const sockaddr_in* peer);
