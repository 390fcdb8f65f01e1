// Session start failures, the UDP reply helpers and the server-mode controller (against the
// stand-in test server as the parent).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "engine/agent/servers/server_sessions.h"
#include "engine/agent/servers/tcp_speed_server.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/log.h"
#include "engine/runtime/server_config.h"
#include "engine/runtime/socket.h"
#include "engine/runtime/stream.h"
#include "test/common/loopback.h"
#include "test/peers/standin.h"

namespace {

void* EndAtOnce(void* argument) {
  ServerSession* session = static_cast<ServerSession*>(argument);
  BeginServerSession(session);
  EndServerSession(session);
  UnregisterThreadLog();
  return nullptr;
}

SocketRecord* Wrap(int fd) {
  SocketRecord* record = SocketAlloc();
  record->descriptor = fd;
  return record;
}

TEST(ServerSessions, FailedThreadStartLeavesNothingRegistered) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to a user with a process limit";
  // In a child: a user allowed one process cannot start a thread.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) _exit(10);
    rlimit limit{1, 1};
    if (setrlimit(RLIMIT_NPROC, &limit) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(11);
    ServerSession* list = nullptr;
    int* data = static_cast<int*>(malloc(sizeof(int)));
    ServerSession* s = StartServerSession(Wrap(pair[0]), 1, 2, 3, &list, EndAtOnce, "x", 0, data);
    if (s != nullptr) _exit(12);
    char byte;
    if (read(pair[1], &byte, 1) != 0) _exit(13);  // the socket was closed
    if (GetActiveServerSessionCount() != 0 || CountServerSessions(&list) != 0) _exit(14);
    free(data);  // still the caller's after a refusal
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ServerSessions, SessionEndsFreeItsDataAndUnlink) {
  ServerSession* list = nullptr;
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  void* data = malloc(64);  // freed with the session (the sanitizer reports a leak otherwise)
  ASSERT_NE(StartServerSession(Wrap(pair[0]), 9, 9, 9, &list, EndAtOnce, "x", 0, data), nullptr);
  char byte;
  EXPECT_EQ(read(pair[1], &byte, 1), 0);
  close(pair[1]);
  uint32_t start = GetMsClock();
  while ((CountServerSessions(&list) != 0 || GetActiveServerSessionCount() != 0) &&
         static_cast<uint32_t>(GetMsClock() - start) < 3000) {
    SleepMs(2);
  }
  EXPECT_EQ(CountServerSessions(&list), 0);
  EXPECT_EQ(GetActiveServerSessionCount(), 0u);

  // A shared (server-owned) socket survives refusal and end alike.
  int udp = socket(AF_INET, SOCK_DGRAM, 0);
  SocketRecord* shared = Wrap(udp);
  ASSERT_NE(StartServerSession(shared, 1, 1, 1, &list, EndAtOnce, "x", 0, nullptr,
                               SERVER_SESSION_SHARED_SOCKET),
            nullptr);
  EXPECT_EQ(StartServerSession(shared, 1, 1, 1, &list, nullptr, "x", 0, nullptr,
                               SERVER_SESSION_SHARED_SOCKET),
            nullptr);  // refused (no body)
  start = GetMsClock();
  while (GetActiveServerSessionCount() != 0 && static_cast<uint32_t>(GetMsClock() - start) < 3000) {
    SleepMs(2);
  }
  int type = 0;
  socklen_t length = sizeof type;
  EXPECT_EQ(getsockopt(udp, SOL_SOCKET, SO_TYPE, &type, &length), 0);
  SocketClose(shared);
}

TEST(ServerSessions, SendToPeerReachesThePeer) {
  int receiver = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  ASSERT_EQ(getsockname(receiver, reinterpret_cast<sockaddr*>(&local), &length), 0);
  SocketRecord* sender = Wrap(socket(AF_INET, SOCK_DGRAM, 0));

  ServerPeer peer{INADDR_LOOPBACK, ntohs(local.sin_port), 0, sender};
  EXPECT_EQ(SendToPeer(&peer, "ping", 4), 1);
  DataOutputStream* stream = CreateDataOutputStream(16);
  DataOutWriteUInt16(stream, 513);
  EXPECT_EQ(SendStreamToPeer(&peer, stream), 1);
  ServerSession* session = AllocServerSession(nullptr);
  session->socket = sender;
  session->sharedSocket = 1;
  session->peerAddress = INADDR_LOOPBACK;
  session->peerPort = ntohs(local.sin_port);
  EXPECT_EQ(SendStreamToSessionPeer(session, stream), 1);  // frees the stream
  EndServerSession(session);

  char buffer[16];
  EXPECT_EQ(recv(receiver, buffer, sizeof buffer, 0), 4);
  EXPECT_EQ(std::string(buffer, 4), "ping");
  EXPECT_EQ(recv(receiver, buffer, sizeof buffer, 0), 2);
  EXPECT_EQ(recv(receiver, buffer, sizeof buffer, 0), 2);
  EXPECT_EQ(static_cast<uint8_t>(buffer[0]), 0x02);
  EXPECT_EQ(static_cast<uint8_t>(buffer[1]), 0x01);

  ServerPeer noSocket{INADDR_LOOPBACK, 9, 0, nullptr};
  EXPECT_EQ(SendToPeer(&noSocket, "", 0), 1);
  EXPECT_EQ(SendToPeer(&noSocket, "x", 1), 0);
  EXPECT_EQ(SendToPeer(nullptr, "x", 1), 0);
  SocketClose(sender);
  close(receiver);
}

// ---- Controller ------------------------------------------------------------------------------

std::atomic<uint32_t> gMode{0};
std::mutex gCallsMutex;
std::vector<std::string> gCalls;
std::atomic<int> gMarkClears{0};

void Note(const std::string& call) {
  std::lock_guard<std::mutex> lock(gCallsMutex);
  gCalls.push_back(call);
}
std::vector<std::string> TakeCalls() {
  std::lock_guard<std::mutex> lock(gCallsMutex);
  std::vector<std::string> calls;
  calls.swap(gCalls);
  return calls;
}

const ServerModeHooks kHooks = {
    [] { return gMode.load(); },
    [](int32_t slot, int32_t transport, uint16_t port) {
      Note("sip " + std::to_string(slot) + " " + std::to_string(transport) + " " + std::to_string(port));
    },
    [](int32_t slot, uint16_t port) { Note("voip " + std::to_string(slot) + " " + std::to_string(port)); },
    [](uint16_t port) { Note("capacity " + std::to_string(port)); },
    [](uint32_t pps, uint32_t transfer, uint32_t bandwidth) {
      Note("limits " + std::to_string(pps) + " " + std::to_string(transfer) + " " + std::to_string(bandwidth));
    },
    [](uint8_t wanted, uint16_t port) { Note("video " + std::to_string(wanted) + " " + std::to_string(port)); },
    [] { gMarkClears.fetch_add(1); },
};

TEST(ServerModeController, StartsMovesAndStopsServersFromSatelliteConfiguration) {
  InitLogBuffer(0);
  uint16_t download = test_common::FreeLoopbackPort(), upload = test_common::FreeLoopbackPort();
  peers::Standin standin({"--satellite-plugins", "speed,voip", "--download-port", std::to_string(download),
                          "--upload-port", std::to_string(upload), "--sip-port", "5070", "--voip-port",
                          "5071", "--voip-uploadport", "5072", "--capacity-maxpps", "777"});
  ASSERT_TRUE(standin.ok());
  FillParentServer(INADDR_LOOPBACK, static_cast<uint16_t>(standin.port()), nullptr, "127.0.0.1");
  SetServerModeHooks(&kHooks);
  ResetServerModeController();
  const std::string satellite = "/tallyrun/TallyrunServer/vqs?satelliteid=";

  gMode = SERVER_MODE_ON;
  ApplyServerMode();
  EXPECT_EQ(standin.CountRequests(satellite), 1);
  TcpSpeedServer* send = GetTcpSpeedServer(TCP_SPEED_SEND);
  TcpSpeedServer* receive = GetTcpSpeedServer(TCP_SPEED_RECEIVE);
  ASSERT_NE(send, nullptr);
  ASSERT_NE(receive, nullptr);
  EXPECT_EQ(WaitTcpSpeedServerListening(send, 3000), download);
  EXPECT_EQ(WaitTcpSpeedServerListening(receive, 3000), upload);
  EXPECT_TRUE(test_common::LoopbackConnects(download));
  std::vector<std::string> expected = {"sip 0 0 5070", "sip 1 1 5070", "voip 0 5072", "voip 1 5071",
                                       "capacity 0",   "limits 777 50000000 100000", "video 0 0"};
  EXPECT_EQ(TakeCalls(), expected);

  // The same mode again within the minute: nothing is fetched or changed.
  ApplyServerMode();
  EXPECT_EQ(standin.CountRequests(satellite), 1);
  EXPECT_TRUE(TakeCalls().empty());
  EXPECT_EQ(GetTcpSpeedServer(TCP_SPEED_SEND), send);

  // A changed mode applies at once: everything stops, without a fetch.
  gMode = SERVER_MODE_OFF;
  ApplyServerMode();
  EXPECT_EQ(standin.CountRequests(satellite), 1);
  EXPECT_EQ(GetTcpSpeedServer(TCP_SPEED_SEND), nullptr);
  EXPECT_EQ(GetTcpSpeedServer(TCP_SPEED_RECEIVE), nullptr);
  EXPECT_FALSE(test_common::LoopbackConnects(download));
  expected = {"sip 0 0 0", "sip 1 1 0", "voip 0 0", "voip 1 0", "capacity 0",
              "limits 777 50000000 100000", "video 0 0"};
  EXPECT_EQ(TakeCalls(), expected);
  SetServerModeHooks(nullptr);
}

TEST(ServerModeController, SatelliteHashChangeClearsFetchedMark) {
  FillParentServer(INADDR_LOOPBACK, 9, nullptr, "127.0.0.1");
  SetServerModeHooks(&kHooks);
  gMarkClears = 0;
  SetSatelliteHash("abc");
  EXPECT_EQ(gMarkClears.load(), 1);
  GetParentServer()->flags |= SERVER_FLAG_SATELLITE_FETCHED;
  SetSatelliteHash("abc");  // unchanged: nothing happens
  EXPECT_EQ(gMarkClears.load(), 1);
  EXPECT_TRUE(GetParentServer()->flags & SERVER_FLAG_SATELLITE_FETCHED);
  std::string longHash(60, 'h');
  SetSatelliteHash(longHash.c_str());
  EXPECT_EQ(gMarkClears.load(), 2);
  EXPECT_FALSE(GetParentServer()->flags & SERVER_FLAG_SATELLITE_FETCHED);
  char out[64];
  EXPECT_EQ(GetSatelliteHash(out, sizeof out), kSatelliteHashMax);
  EXPECT_EQ(std::string(out), longHash.substr(0, kSatelliteHashMax));
  SetServerModeHooks(nullptr);
}

}  // namespace
