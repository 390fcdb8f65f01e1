// Many clients of both TCP speed servers at once, raw and HTTP, while report requests arrive from
// other threads: every client gets its whole stream or its own report.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/agent/servers/server_sessions.h"
#include "engine/agent/servers/tcp_speed_server.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/log.h"
#include "engine/runtime/server_config.h"
#include "engine/runtime/socket.h"
#include "engine/measure/speed_exchange.h"
#include "test/common/loopback.h"
#include "test/peers/standin.h"

namespace {

constexpr uint64_t kTransferLimit = 4000000;

uint32_t Since(uint32_t start) { return static_cast<uint32_t>(GetMsClock() - start); }

void AddSample(uint32_t, uint32_t bytes, void* context) { *static_cast<uint64_t*>(context) += bytes; }

// Raw upload: announcement, blocks, stop mark; the report's byte sum.
uint64_t RawUpload(uint16_t port, uint64_t* sent) {
  int fd = test_common::ConnectLoopback(port);
  if (fd < 0) return 0;
  char head[kTestLengthTextRoom];
  int32_t n = FormatTestLengthAnnouncement(head, sizeof head, 3000);
  std::string block(8192, 'u');
  std::string first = std::string(head, static_cast<size_t>(n)) + block;
  *sent = 0;
  bool ok = test_common::SendAll(fd, first);
  *sent += first.size();
  for (int i = 0; ok && i < 40; ++i) {
    ok = test_common::SendAll(fd, block);
    *sent += block.size();
  }
  SleepMs(20);
  ok = ok && test_common::SendAll(fd, kStopMark);
  uint64_t sum = 0;
  UploadReportReader reader;
  UploadReportReaderReset(&reader);
  uint8_t buffer[512];
  uint32_t start = GetMsClock();
  while (ok && Since(start) < 10000 && UploadReportWanted(&reader) > 0) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t got = recv(fd, buffer, static_cast<size_t>(UploadReportWanted(&reader)), 0);
    if (got <= 0) break;
    UploadReportFeed(&reader, buffer, static_cast<int32_t>(got), AddSample, &sum, nullptr);
  }
  close(fd);
  return reader.complete ? sum : 0;
}

SocketRecord* AcceptPair(int* client) {
  int fd = -1;
  if (!test_common::ConnectedLoopbackPair(client, &fd)) return nullptr;
  SocketRecord* record = SocketAlloc();
  record->descriptor = fd;
  return record;
}

// HTTP upload through the handlers; the byte sum of the getupload answer.
uint64_t HttpUpload(uint64_t id, uint64_t* sent) {
  char request[160];
  snprintf(request, sizeof request,
           "POST /tallyrun/llplugin/speed/uploadtest?uploadid=%llx&to=2000 HTTP/1.1\r\n\r\n",
           static_cast<unsigned long long>(id));
  int client = -1;
  SocketRecord* connection = AcceptPair(&client);
  if (connection == nullptr || StartHttpUpload(connection, request) != 1) return 0;
  std::string block(8192, 'h');
  *sent = 0;
  for (int i = 0; i < 30 && test_common::SendAll(client, block); ++i) *sent += block.size();
  // The client ends its POST; the report request then stops the count, so give the server
  // time to read what is in flight.
  close(client);
  client = -1;
  SleepMs(200);
  snprintf(request, sizeof request, "GET /tallyrun/plugin/speed/getupload?uploadid=%llx HTTP/1.1\r\n",
           static_cast<unsigned long long>(id));
  int reportClient = -1;
  SocketRecord* reportConnection = AcceptPair(&reportClient);
  if (reportConnection == nullptr || HandleUploadReportRequest(reportConnection, request) != 1) {
    return 0;
  }
  std::string answer = test_common::ReceiveText(reportClient, 10000);
  close(reportClient);
  size_t body = answer.find("\r\n\r\n");
  if (body == std::string::npos) return 0;
  uint64_t sum = 0;
  size_t pos = answer.find("\r\n", body + 4);  // past "len=N"
  while (pos != std::string::npos && pos + 2 < answer.size()) {
    unsigned ms = 0, bytes = 0;
    if (sscanf(answer.c_str() + pos + 2, "%u,%u", &ms, &bytes) == 2) sum += bytes;
    pos = answer.find("\r\n", pos + 2);
  }
  return sum;
}

TEST(TcpSpeedServerMt, ManyClientsOfBothServersAtOnce) {
  InitLogBuffer(0);
  peers::Standin standin({"--xfer", std::to_string(kTransferLimit)});
  ASSERT_TRUE(standin.ok());
  FillParentServer(INADDR_LOOPBACK, static_cast<uint16_t>(standin.port()), nullptr, "127.0.0.1");
  ASSERT_EQ(FetchSatelliteConfig(GetParentServer()), 1);
  TcpSpeedServer* send = nullptr;
  TcpSpeedServer* receive = nullptr;
  ASSERT_EQ(CreateTcpSpeedServer(TCP_SPEED_SEND, &send, 0, -1), ERR_NONE);
  ASSERT_EQ(CreateTcpSpeedServer(TCP_SPEED_RECEIVE, &receive, 0, -1), ERR_NONE);
  uint16_t downloadPort = WaitTcpSpeedServerListening(send, 5000);
  uint16_t uploadPort = WaitTcpSpeedServerListening(receive, 5000);
  ASSERT_NE(downloadPort, 0);
  ASSERT_NE(uploadPort, 0);

  constexpr int kEach = 8;
  std::atomic<int> downloadsOk{0}, rawOk{0}, httpOk{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kEach; ++i) {
    clients.emplace_back([&] {
      int fd = test_common::ConnectLoopback(downloadPort);
      if (fd < 0) return;
      const uint64_t got = test_common::ReceiveFor(fd, 20000, nullptr);
      close(fd);
      if (got == kTransferLimit + kTransferLimit / 16) downloadsOk.fetch_add(1);
    });
    clients.emplace_back([&] {
      uint64_t sent = 0;
      if (RawUpload(uploadPort, &sent) == sent && sent > 0) rawOk.fetch_add(1);
    });
    clients.emplace_back([&, i] {
      uint64_t sent = 0;
      if (HttpUpload(0x1000 + static_cast<uint64_t>(i), &sent) == sent && sent > 0) httpOk.fetch_add(1);
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(downloadsOk.load(), kEach);
  EXPECT_EQ(rawOk.load(), kEach);
  EXPECT_EQ(httpOk.load(), kEach);

  // Report requests racing sessions that are ending: each one is taken or left to the caller.
  std::vector<std::thread> racers;
  for (int i = 0; i < 4; ++i) {
    racers.emplace_back([i] {
      for (int k = 0; k < 20; ++k) {
        int client = -1;
        SocketRecord* connection = AcceptPair(&client);
        if (connection == nullptr) continue;
        char request[96];
        snprintf(request, sizeof request, "GET /x/getupload?uploadid=%x HTTP/1.1\r\n", 0x1000 + i);
        if (HandleUploadReportRequest(connection, request) == 0) SocketClose(connection);
        close(client);
      }
    });
  }
  for (std::thread& t : racers) t.join();

  EXPECT_EQ(TerminateTcpSpeedServer(send), ERR_NONE);
  EXPECT_EQ(TerminateTcpSpeedServer(receive), ERR_NONE);
  uint32_t start = GetMsClock();
  while (GetActiveServerSessionCount() != 0 && Since(start) < 15000) SleepMs(10);
  EXPECT_EQ(GetActiveServerSessionCount(), 0u);
}

}  // namespace
