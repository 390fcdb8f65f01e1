// The server side of the speed test: a download (send) server that streams filler to each client
// and an upload (receive) server that counts each client's bytes per millisecond and answers
// with the upload report. Both serve the raw TCP form on their own ports; the engine web server
// hands them the HTTP form through the handlers at the end. The bytes on the wire are those of
// engine/measure/speed_exchange.h.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/runtime/identity.h"

struct SocketRecord;   // engine/runtime/socket.h
struct ServerRecord;   // engine/runtime/server_config.h
struct ServerSession;  // engine/agent/servers/server_sessions.h

constexpr uint32_t TCP_SPEED_SEND = 0;     // the download server
constexpr uint32_t TCP_SPEED_RECEIVE = 1;  // the upload server

constexpr int32_t kTcpSpeedListenBacklog = 64;
constexpr uint32_t kTcpSpeedAcceptWaitMs = 100;
constexpr int32_t kTcpSpeedChunkBytes = 64000;      // largest send of a download step
// SO_SNDBUF / SO_RCVBUF of a session. On Linux a fixed size turns the kernel's buffer
// autotuning off and caps the window, so by default the system sizes them (0); a size set
// here applies to every new session.
constexpr int32_t kTcpSpeedSocketBuffer = 65535;
void SetTcpSpeedSocketBufferSize(int32_t bytes);  // 0 or less: system sizing
int32_t GetTcpSpeedSocketBufferSize();
constexpr int32_t kTcpSpeedReadBytes = 262144;      // read buffer of an upload session
constexpr int32_t kTcpSpeedControlReadBytes = 100;  // what a download step reads back
constexpr uint32_t kTcpSpeedRawUploadTimeoutMs = 8000;
constexpr uint32_t kTcpSpeedEndGraceMs = 2000;      // after the test length, from the first data
constexpr uint32_t kTcpSpeedReportLingerMs = 4000;  // raw upload: after the report
constexpr uint32_t kTcpSpeedHttpWaitMs = 30000;     // HTTP form: wait for the report request
constexpr int32_t kTcpSpeedDefaultTableSize = 10000;
// Longest test length taken from a client ("**TESTLENGTH=" or "to="); longer ones are cut to it,
// so that the per-millisecond table and the limit stay bounded.
constexpr uint32_t kTcpSpeedMaxTestLengthMs = 120000;
constexpr int64_t kTcpSpeedHttpLengthCap = 2000000000;  // Content-Length of data.bin

// Handle (tag TAG_TCP_SPEED_SERVER); zero-filled.
struct TcpSpeedServer {
  EngineHandleHead head;  // running byte, stop request, tag TAG_TCP_SPEED_SERVER
  std::atomic<uint8_t> ended;  // the listener thread is finished
  SocketRecord* listenSocket;
  uint16_t port;
  uint32_t direction;     // TCP_SPEED_SEND or TCP_SPEED_RECEIVE
  TcpSpeedServer** slot;  // the process-wide slot that holds it
  std::atomic<uint16_t> boundPort;  // the port actually listened on (port 0 asks for any)
};

// ---- Servers -----------------------------------------------------------------------------------

// echo as for every create operation. The direction's slot keeps a server already on that port
// (returned in *out); otherwise the slot's server is terminated and a new one started on the
// port (0: any free port, see WaitTcpSpeedServerListening): ERR_INVALID_PARAM for a bad direction or null out, ERR_NO_RESOURCE when the record cannot
// be had, ERR_THREAD_START when its thread cannot start.
EngineError CreateTcpSpeedServer(uint32_t direction, TcpSpeedServer** out, uint16_t port,
                                 int32_t echo);
// Stops the listener (waiting in 1000 ms steps) and frees the record; ERR_INVALID_HANDLE for a
// bad handle. Sessions already started run to their own end.
EngineError TerminateTcpSpeedServer(TcpSpeedServer* server);
// Keeps the slot's server on that port, else terminates it and, for a non-zero port, creates a
// new one with the log echo left as it is.
void SetTcpSpeedServerPort(uint32_t direction, uint16_t port);
// The controller's step: wanted (serverMode not 0 and the satellite configuration offers "speed"
// or "dvk"): the send server on its download port and the receive server on its upload port;
// else both stopped.
void ApplyTcpSpeedServers(const ServerRecord* parent, uint32_t serverMode);
// The slot's server (null when none); the slot itself changes only through the calls above.
TcpSpeedServer* GetTcpSpeedServer(uint32_t direction);

// Waits up to timeoutMs for the listener to listen; its port, or 0 when it failed or did not
// listen in time.
uint16_t WaitTcpSpeedServerListening(TcpSpeedServer* server, uint32_t timeoutMs);

// The listener thread body (argument: the TcpSpeedServer).
void* TcpSpeedServerRun(void* argument);

// The process-wide session lists of the two directions.
ServerSession** GetTcpSpeedSessionList(uint32_t direction);

// ---- Sessions (thread bodies, argument: the ServerSession) --------------------------------------

void* SatServerSendPackets(void* argument);
void* SatServerRecvPackets(void* argument);

// The download amount: T + T / 16 for the parent's satellite transfer limit T.
uint64_t GetTcpSpeedSendTotal();

// Pushes the last min(length, 8) bytes into the session's ring; 1 when the ring, read from its
// oldest byte, spells the stop mark, i.e. the stop mark forms the last 8 bytes received.
int32_t ScanStopMarker(ServerSession* session, const uint8_t* bytes, int32_t length);

// One received piece of an upload: header collection, test length, table, counting.
void ProcessUploadBytes(ServerSession* session, const uint8_t* bytes, int32_t length);

// Raw form: the binary report of the session's table on its socket. 1 when it all went out.
int32_t SendUploadReport(ServerSession* session);
// HTTP form: the text report on the reply socket attached by a getupload request (then closed).
int32_t SendHttpUploadReport(ServerSession* session);

// The server's TCP counters of a connection (TCP_INFO) as metrics text: "&name=value" items
// ending in "&eof=". Returns its length (0 when they cannot be read or do not fit room).
int32_t FormatServerTcpMetrics(SocketRecord* socket, char* out, int32_t room);

// ---- HTTP form -----------------------------------------------------------------------------------
//
// The web server hands the request text (request line and headers) and the connection, which it
// has released from its slot. Each handler says whether it took the connection.

// Builds a response head for a status line ("HTTP/1.1 200 OK\r\n"), a file name that gives the
// content type (".txt", "data.bin") and a Content-Length; a malloc'd text (null on failure).
using TcpSpeedHeadFn = char* (*)(const char* statusLine, const char* name, int64_t length);
// The web server installs its head builder here; null restores the built-in one.
void SetTcpSpeedHeadBuilder(TcpSpeedHeadFn builder);

// data.bin: the head with Content-Length min(T, 2,000,000,000), then a download session with the
// id of "downloadid=" (hexadecimal, 0 when absent). Always takes the connection; 1 when the
// session started, 0 when it was refused (the connection is then closed).
int32_t StartHttpDownload(SocketRecord* connection, const char* request);
// uploadtest: an upload session with the id of "uploadid=" and the test length of "to=" (8000
// when absent); an id that already has a session is refused by closing the connection. Always
// takes the connection; 1 when a session started, else 0.
int32_t StartHttpUpload(SocketRecord* connection, const char* request);
// The same with the body bytes already read with the request head, counted first.
int32_t StartHttpUploadWithBytes(SocketRecord* connection, const char* request, const uint8_t* initial,
                                 int32_t count);
// getupload: attaches the connection to the receive session of "uploadid=" as its reply socket
// and sets its stop flag; the session answers. 1 when it took the connection; 0 when no session
// has that id (the caller keeps the connection and answers it, e.g. with 404).
int32_t HandleUploadReportRequest(SocketRecord* connection, const char* request);
// getdownload: stops the send session of "downloadid=" and, 50 ms later, answers "&eof=yes"
// (".txt") and closes the connection. 1 when it took the connection; 0 when no session has that
// id (the caller keeps it).
int32_t HandleDownloadReportRequest(SocketRecord* connection, const char* request);

// The hexadecimal value after key ("uploadid=", "downloadid=") in a request; 0 when absent or
// not a number of at most 16 digits.
uint64_t ReadTransferId(const char* request, const char* key);
