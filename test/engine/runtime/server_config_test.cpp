#include "engine/runtime/server_config.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/codec.h"
#include "engine/runtime/config_record.h"
#include "engine/runtime/http_client.h"
#include "engine/runtime/log.h"
#include "engine/runtime/socket.h"
#include "engine/runtime/text.h"
#include "test/common/engine_log.h"
#include "test/common/loopback.h"
#include "test/peers/standin.h"

namespace {

constexpr const char* kVqs = "/tallyrun/TallyrunServer/vqs";
constexpr const char* kJqn = "/tallyrun/TallyrunServer/jqnpass";
constexpr const char* kQmv = "/tallyrun/TallyrunServer/qmvcaps";
constexpr const char* kTicket = "/tallyrun/TallyrunServer/ticket/ra";
constexpr const char* kJqnPass = "0123456789ABCDEF0123456789ABCDEF01234567";

std::atomic<uint32_t> gFakeNow{1000000};
uint32_t FakeClock() { return gFakeNow.load(); }

struct RecordDeleter {
  void operator()(ServerRecord* r) const { DeleteServerRecord(r); }
};
using RecordPtr = std::unique_ptr<ServerRecord, RecordDeleter>;
RecordPtr Make(const std::string& hostPort) { return RecordPtr(CreateServerRecord(hostPort.c_str())); }

class ServerConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_common::DirectEngineSettings();
    SetHttpResultLogging(1);
    ClearServerConfigCache();
    gFakeNow = 1000000;
    SetServerConfigClockForTest(FakeClock);
    test_common::FreshEngineLog();
  }
  void TearDown() override {
    SetServerConfigClockForTest(nullptr);
    ClearServerConfigCache();
  }
};

// ---- Reply parsing ---------------------------------------------------------------------------

TEST(ServerReplyParsing, ConfigKeysTable) {
  ServerRecord record{};
  const char* full =
      "vqs.version=5.2c\r\nvqs.clientip=10.1.2.3\r\nvqs.plugins=speed,voip,route\r\n"
      "vqs.download.port=8080\r\nvqs.upload.port=8081\r\nvqs.xfer=5000000000\r\n"
      "voip.port=5060\r\nvoip.uploadport=5061\r\nvoip.maxpps=400\r\nvoip.sipport=5062\r\n"
      "capacity.port=8083\r\ncapacity.maxbw=100000\r\ncapacity.maxpps=20000\r\n"
      "capacity.maxxfer=50000000\r\nvideo.port=554\r\nother.key=1\r\n";
  ParseServerConfigReply(full, static_cast<int32_t>(strlen(full)), &record, nullptr);
  const ServerConfig& c = record.config;
  EXPECT_EQ(c.plugins, 2816u);  // bits 8, 9 and 11
  EXPECT_EQ(c.downloadPort, 8080);
  EXPECT_EQ(c.uploadPort, 8081);
  EXPECT_EQ(c.transferLimit, 5000000000ull);
  EXPECT_EQ(c.voipPort, 5060);
  EXPECT_EQ(c.voipUploadPort, 5061);
  EXPECT_EQ(c.voipMaxPps, 400u);
  EXPECT_EQ(c.sipPort, 5062);
  EXPECT_EQ(c.capacityPort, 8083);
  EXPECT_EQ(c.capacityMaxBw, 100000u);
  EXPECT_EQ(c.capacityMaxPps, 20000u);
  EXPECT_EQ(c.capacityMaxXfer, 50000000u);
  EXPECT_EQ(c.videoPort, 554);
  EXPECT_EQ(record.versionMajor, 5);
  EXPECT_EQ(record.versionMinor, 2);
  EXPECT_EQ(record.versionLetter, 'c');
  EXPECT_EQ(record.clientAddress, 0x0A010203u);
  EXPECT_EQ(GetLastClientAddress(), 0x0A010203u);
  EXPECT_EQ(record.satelliteConfig.plugins, 0u);  // the plain reply fills only its own block

  // A second reply: values that are out of range or malformed leave the field as it was; a
  // missing plugins line gives 0 and a missing maxpps line 10000. Case of the keys does not
  // matter, and CR or LF alone break lines.
  const char* odd =
      "VQS.Download.Port=9000\rvqs.upload.port=70000\nvqs.xfer=18446744073709551616\n"
      "capacity.maxbw=4294967296\ncapacity.maxpps=-5\nvqs.clientip=300.1.1.1\n"
      "voip.port=  5070\n video.port=x\n";
  ParseServerConfigReply(odd, static_cast<int32_t>(strlen(odd)), &record, nullptr);
  EXPECT_EQ(c.downloadPort, 9000);
  EXPECT_EQ(c.uploadPort, 8081);
  EXPECT_EQ(c.transferLimit, 5000000000ull);
  EXPECT_EQ(c.capacityMaxBw, 100000u);
  EXPECT_EQ(c.capacityMaxPps, 20000u);
  EXPECT_EQ(record.clientAddress, 0x0A010203u);
  EXPECT_EQ(c.voipPort, 5070);
  EXPECT_EQ(c.videoPort, 554);
  EXPECT_EQ(c.plugins, 0u);
  EXPECT_EQ(c.voipMaxPps, 10000u);

  // The satellite parser fills the satellite block; a reply cut anywhere is still safe.
  const char* sat = "vqs.plugins=voip,sip,bogus,Speed\nvqs.xfer=18446744073709551615";
  ParseSatelliteConfigReply(sat, static_cast<int32_t>(strlen(sat)), &record, nullptr);
  EXPECT_EQ(record.satelliteConfig.plugins, (1u << SERVER_PLUGIN_VOIP) | (1u << SERVER_PLUGIN_SIP));
  EXPECT_EQ(record.satelliteConfig.transferLimit, 18446744073709551615ull);
  EXPECT_EQ(record.config.downloadPort, 9000);
  ParseServerConfigReply(full, 30, &record, nullptr);  // "vqs.version=5.2c\r\nvqs.clientip="
  EXPECT_EQ(record.clientAddress, 0x0A010203u);
}

TEST(ServerReplyParsing, VersionTextTable) {
  struct Case {
    const char* text;
    uint16_t major, minor;
    char letter;
  } cases[] = {
      {"5.2c", 5, 2, 'c'}, {"5", 5, 0, ' '},       {"5.2", 5, 2, ' '},     {"12.34b7", 12, 34, 'b'},
      {"x5.2", 0, 0, ' '}, {"5.x", 5, 0, ' '},     {"", 0, 0, ' '},        {"8.0 beta", 8, 0, ' '},
      {"7.", 7, 0, ' '},   {"99999.1", 0, 1, ' '}, {"1.99999z", 1, 0, 'z'},
  };
  for (const Case& c : cases) {
    uint16_t major = 77, minor = 77;
    char letter = '?';
    ParseServerVersionText(c.text, &major, &minor, &letter);
    EXPECT_EQ(major, c.major) << c.text;
    EXPECT_EQ(minor, c.minor) << c.text;
    EXPECT_EQ(letter, c.letter) << c.text;
  }
}

TEST(ServerReplyParsing, TicketTable) {
  struct Case {
    const char* body;
    int32_t delay;
    uint8_t permission;
  } cases[] = {
      {"1,3000,y", 3000, 1},  {"1,3000,Y\r\n", 3000, 1}, {"1,3000,n", 3000, 0},
      {"00000001,MAX", -1, 0}, {"max", -1, 0},          {"5", 0, 0},
      {"1,abc,y", 0, 1},      {"1,99999999999,y", -1, 1}, {"1,-5", -1, 0},
      {"A,0,y", 0, 1},        {"1,2147483647", 2147483647, 0}, {"", 0, 0},
  };
  for (const Case& c : cases) {
    TicketReply reply{-1, 9};
    ParseTicketReply(c.body, static_cast<int32_t>(strlen(c.body)), &reply, nullptr);
    EXPECT_EQ(reply.delayMs, c.delay) << c.body;
    EXPECT_EQ(reply.permission, c.permission) << c.body;
  }
}

TEST(ServerReplyParsing, QmvAndPasswordBodies) {
  ServerRecord record{};
  const char* caps = "name=x\r\nqmvver=1A2b\r\n";
  ParseQmvCapsReply(caps, static_cast<int32_t>(strlen(caps)), &record, nullptr);
  EXPECT_EQ(record.qmvVersion, 0x1A2Bu);
  std::string longBody(100, 'p');
  ParseJqnPassReply(longBody.data(), static_cast<int32_t>(longBody.size()), &record, nullptr);
  EXPECT_EQ(std::string(record.jqnPassword), std::string(40, 'p'));
  char out[41];
  CopyDvkUserPassReply("abc", 3, out, nullptr);
  EXPECT_STREQ(out, "abc");
}

TEST(ServerReplyParsing, PluginNames) {
  for (uint32_t bit = 0; bit < kServerPluginCount; ++bit) {
    EXPECT_EQ(ParseServerPluginList(GetServerPluginName(bit)), 1u << bit) << bit;
  }
  EXPECT_EQ(GetServerPluginName(19), nullptr);
  EXPECT_EQ(ParseServerPluginList("speed,voip,route"), 2816u);
  EXPECT_EQ(ParseServerPluginList(" speed , voip,,route,"), 2816u);
  EXPECT_EQ(ParseServerPluginList("SPEED,speedy,spee"), 0u);
}

// ---- Records -------------------------------------------------------------------------------------

TEST(ServerRecords, ServerSpecTable) {
  struct Case {
    const char* text;
    int32_t state;
    const char* host;  // null: no host
    uint16_t port;
  } cases[] = {
      {"**testserver", 2, nullptr, 80},
      {"*other", 0, nullptr, 80},
      {"abc", 0, nullptr, 80},
      {"myhost:8080/x", 1, "myhost", 8080},
      {"http://Example.org/path", 1, "Example.org", 80},
      {"  HTTP://10.0.0.1:81 ", 1, "10.0.0.1", 81},
      {"-", 0, nullptr, 80},
      {"", 0, nullptr, 80},
      {"host.example:99999", 1, "host.example", 80},
      {"myhost:", 1, "myhost", 80},
      {"abc:8080", 0, nullptr, 8080},
  };
  for (const Case& c : cases) {
    RecordPtr record(NewServerRecord());
    SetServerRecordHost(record.get(), "previous.example");
    record->port = 1;
    record->address = 0x01020304;
    EXPECT_EQ(ParseServerSpec(record.get(), c.text), c.state) << c.text;
    EXPECT_EQ(record->state, static_cast<uint32_t>(c.state)) << c.text;
    EXPECT_EQ(record->address, 0u) << c.text;
    if (c.host == nullptr) {
      EXPECT_EQ(record->host, nullptr) << c.text;
    } else {
      ASSERT_NE(record->host, nullptr) << c.text;
      EXPECT_STREQ(record->host, c.host);
    }
    if (c.state != 2 && c.text[0] != '*' && c.text[0] != '-' && c.text[0] != '\0') {
      EXPECT_EQ(record->port, c.port) << c.text;
    }
  }
}

TEST(ServerRecords, CreateCopyFormat) {
  struct Case {
    const char* text;
    uint16_t port;
  } cases[] = {{"127.0.0.1:8080", 8080}, {"127.0.0.1", 80}, {"127.0.0.1:0", 80},
               {"127.0.0.1:abc", 80},    {"127.0.0.1:65536", 80}, {"127.0.0.1:65535", 65535}};
  for (const Case& c : cases) {
    RecordPtr record = Make(c.text);
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->host, "127.0.0.1") << c.text;
    EXPECT_EQ(record->port, c.port) << c.text;
    EXPECT_EQ(record->state, SERVER_STATE_HOST);
    EXPECT_EQ(record->address, 0x7F000001u);
  }
  RecordPtr record = Make("127.0.0.1:8080");
  SetServerRecordPassword(record.get(), "pw");
  RecordPtr copy(CopyServerRecord(record.get()));
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy->host, record->host);
  EXPECT_STREQ(copy->password, "pw");
  SetServerRecordPassword(record.get(), "");
  EXPECT_EQ(record->password, nullptr);
  EXPECT_STREQ(copy->password, "pw");
  char* text = FormatServerAddress(copy.get());
  EXPECT_STREQ(text, "127.0.0.1:8080");
  free(text);
  RecordPtr empty(NewServerRecord());
  EXPECT_EQ(empty->port, 80);
  EXPECT_EQ(FormatServerAddress(empty.get()), nullptr);
  EXPECT_EQ(IsServerVersion8(empty.get()), 0);
  empty->versionMajor = 8;
  EXPECT_EQ(IsServerVersion8(empty.get()), 1);
  empty->address = 0x01020304;
  EXPECT_EQ(ResolveServer(empty.get()), 0x01020304u);  // no host: the stored address
  DeleteServerRecord(nullptr);
}

// ---- Configuration exchange against the stand-in -------------------------------------------

TEST_F(ServerConfigTest, CacheMakesOneSetOfRequestsPerHostPortAndMinute) {
  peers::Standin a({"--plugins", "speed,voip,route"});
  peers::Standin b;
  ASSERT_TRUE(a.ok() && b.ok());
  RecordPtr first = Make(a.hostPort());
  ASSERT_EQ(GetServerConfig(first.get()), 1);
  EXPECT_TRUE(first->flags & SERVER_FLAG_CONFIG_VALID);
  EXPECT_EQ(first->config.plugins, 2816u);
  EXPECT_EQ(first->config.downloadPort, 8080);
  EXPECT_EQ(first->config.voipMaxPps, 10000u);
  EXPECT_EQ(first->versionMajor, 5);
  EXPECT_EQ(first->versionLetter, 'c');
  EXPECT_EQ(first->clientAddress, 0x7F000001u);
  EXPECT_EQ(first->qmvVersion, 0u);  // qmvcaps answers 404, which does not matter
  EXPECT_STREQ(first->jqnPassword, kJqnPass);
  EXPECT_EQ(test_common::EngineLogText().find(kJqnPass), std::string::npos) << "the JQN password reached the log";

  // A second record of the same host and port, within the minute: no request at all.
  gFakeNow += 59999;
  RecordPtr second = Make(a.hostPort());
  SetServerRecordPassword(second.get(), "own");
  ASSERT_EQ(GetServerConfig(second.get()), 1);
  EXPECT_EQ(second->config.plugins, 2816u);
  EXPECT_STREQ(second->jqnPassword, kJqnPass);
  EXPECT_STREQ(second->password, "own");
  EXPECT_EQ(a.CountRequests(kVqs), 1);
  EXPECT_EQ(a.CountRequests(kJqn), 1);
  EXPECT_EQ(a.CountRequests(kQmv), 1);

  // The same host with another port is fetched separately.
  RecordPtr other = Make(b.hostPort());
  ASSERT_EQ(GetServerConfig(other.get()), 1);
  EXPECT_EQ(b.CountRequests(kVqs), 1);
  EXPECT_EQ(a.CountRequests(kVqs), 1);
  EXPECT_EQ(CountServerConfigCache(), 2);

  // 60 s after the first fetch its copy is dropped and the configuration fetched again.
  gFakeNow += 1;
  ASSERT_EQ(GetServerConfig(first.get()), 1);
  EXPECT_EQ(a.CountRequests(kVqs), 2);
  EXPECT_EQ(a.CountRequests(kJqn), 2);
  EXPECT_EQ(CountServerConfigCache(), 2);  // the new copy of a and the one of b
  gFakeNow += 60000;
  ASSERT_EQ(GetServerConfig(first.get()), 1);
  EXPECT_EQ(CountServerConfigCache(), 1);  // b aged out on the way
  EXPECT_EQ(a.CountRequests(kVqs), 3);
}

TEST_F(ServerConfigTest, FailedExchangeLeavesTheRecordAndIsNotCached) {
  peers::Standin server({"--script", "jqnpass=status=404"});
  ASSERT_TRUE(server.ok());
  RecordPtr record = Make(server.hostPort());
  record->config.downloadPort = 1234;
  record->flags = SERVER_FLAG_CONFIG_VALID;
  EXPECT_EQ(GetServerConfig(record.get()), 0);
  EXPECT_FALSE(record->flags & SERVER_FLAG_CONFIG_VALID);
  EXPECT_EQ(record->config.downloadPort, 1234);  // the vqs reply was not taken
  EXPECT_EQ(record->versionMajor, 0);
  EXPECT_NE(test_common::EngineLogText().find("Failed to get server config. Result Code: 404."), std::string::npos);
  EXPECT_EQ(server.CountRequests(kVqs), 1);
  EXPECT_EQ(server.CountRequests(kQmv), 1);
  EXPECT_EQ(CountServerConfigCache(), 0);
  EXPECT_EQ(GetServerConfig(record.get()), 0);
  EXPECT_EQ(server.CountRequests(kVqs), 2);

  RecordPtr nobody = Make("127.0.0.1:" + std::to_string(test_common::FreeLoopbackPort()));
  EXPECT_EQ(GetServerConfig(nobody.get()), 0);
  EXPECT_NE(test_common::EngineLogText().find("Failed to get server config. Result Code: 0. ** No response from server **"),
            std::string::npos);
  RecordPtr noHost(NewServerRecord());
  EXPECT_EQ(GetServerConfig(noHost.get()), 0);
  EXPECT_EQ(GetServerConfig(nullptr), 0);
}

TEST_F(ServerConfigTest, QmvVersionAndVersionTextFromTheServer) {
  peers::Standin server({"--qmvver", "1A2B", "--version", "6.10z", "--voip-maxpps", "300"});
  ASSERT_TRUE(server.ok());
  RecordPtr record = Make(server.hostPort());
  ASSERT_EQ(GetServerConfig(record.get()), 1);
  EXPECT_EQ(record->qmvVersion, 0x1A2Bu);
  EXPECT_EQ(record->versionMajor, 6);
  EXPECT_EQ(record->versionMinor, 10);
  EXPECT_EQ(record->versionLetter, 'z');
  EXPECT_EQ(record->config.voipMaxPps, 300u);
  EXPECT_EQ(FetchJqnPass(record.get()), 200);
  EXPECT_EQ(server.CountRequests(kJqn), 2);
}

TEST_F(ServerConfigTest, CacheHitKeepsTheRecordsSatelliteBlockAndParentFields) {
  peers::Standin server({"--satellite-plugins", "voip,sip"});
  ASSERT_TRUE(server.ok());
  RecordPtr parent = Make(server.hostPort());
  ASSERT_EQ(FetchSatelliteConfig(parent.get()), 1);
  EXPECT_TRUE(parent->flags & SERVER_FLAG_SATELLITE_FETCHED);
  uint32_t satellite = (1u << SERVER_PLUGIN_VOIP) | (1u << SERVER_PLUGIN_SIP);
  EXPECT_EQ(parent->satelliteConfig.plugins, satellite);
  EXPECT_EQ(parent->config.plugins & (1u << SERVER_PLUGIN_SPEED), 1u << SERVER_PLUGIN_SPEED);
  EXPECT_EQ(server.CountRequests(std::string(kVqs) + "?satelliteid=" + GetSerialNumber()), 1);

  // Another record (a report server on the same host and port) fills the cache; the parent's
  // next exchange hits it and must keep its own satellite block, flag and stamp.
  ClearServerConfigCache();
  RecordPtr reporter = Make(server.hostPort());
  ASSERT_EQ(GetServerConfig(reporter.get()), 1);
  parent->stamp = 7;
  parent->configRefreshTick = 99;
  parent->flags |= SERVER_FLAG_TICKET_PERMISSION;
  ASSERT_EQ(FetchSatelliteConfig(parent.get()), 1);
  ASSERT_EQ(GetServerConfig(parent.get()), 1);
  EXPECT_EQ(parent->satelliteConfig.plugins, satellite);
  EXPECT_TRUE(parent->flags & SERVER_FLAG_SATELLITE_FETCHED);
  EXPECT_TRUE(parent->flags & SERVER_FLAG_TICKET_PERMISSION);
  EXPECT_EQ(parent->stamp, 7u);
  EXPECT_EQ(parent->configRefreshTick, 99u);

  peers::Standin refusing({"--script", "satellite=status=404"});
  ASSERT_TRUE(refusing.ok());
  RecordPtr refused = Make(refusing.hostPort());
  refused->flags = SERVER_FLAG_SATELLITE_FETCHED;
  EXPECT_EQ(FetchSatelliteConfig(refused.get()), 0);
  EXPECT_FALSE(refused->flags & SERVER_FLAG_SATELLITE_FETCHED);
  EXPECT_EQ(refusing.CountRequests(kJqn), 0);
}

// ---- Tickets ---------------------------------------------------------------------------------------

TEST_F(ServerConfigTest, TicketReplies) {
  peers::Standin server(
      {"--script", "ticket=body=1,3000,y|body=00000001,MAX|status=404|nolength;body=1,200,y|body=1,250,n"});
  ASSERT_TRUE(server.ok());
  RecordPtr record = Make(server.hostPort());
  EXPECT_EQ(GetServerTicket(record.get()), 3000);
  EXPECT_TRUE(record->flags & SERVER_FLAG_TICKET_PERMISSION);
  EXPECT_NE(test_common::EngineLogText().find("Tests delayed by 3000ms\n"), std::string::npos);
  EXPECT_EQ(GetServerTicket(record.get()), -1);  // MAX
  EXPECT_EQ(GetServerTicket(record.get()), -1);  // 404
  EXPECT_NE(test_common::EngineLogText().find("Failed to get server ticket. Result Code: 404."), std::string::npos);
  EXPECT_EQ(GetServerTicket(record.get()), -1);  // no Content-Length: never parsed
  EXPECT_EQ(GetServerTicket(record.get()), 250);
  EXPECT_FALSE(record->flags & SERVER_FLAG_TICKET_PERMISSION);
  EXPECT_EQ(server.CountRequests(kTicket), 5);
}

TEST_F(ServerConfigTest, TicketWaitRunsOutOrIsCancelled) {
  peers::Standin server(
      {"--script", "ticket=body=1,300,y|body=1,10000,y|body=1,MAX|body=1,0,n|body=1,200,n"});
  ASSERT_TRUE(server.ok());
  RecordPtr record = Make(server.hostPort());
  std::atomic<uint32_t> delay{0}, start{0};
  std::atomic<uint8_t> cancel{0};
  std::atomic<uint32_t> seenDelay{0};
  std::atomic<bool> watching{true};
  std::thread watcher([&] {
    for (int i = 0; i < 2000 && watching; ++i) {
      uint32_t d = delay.load();
      if (d != 0) seenDelay = d;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  SetTaskRunStatus(0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForTestTicket(record.get(), &delay, &start, &cancel), 1);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(290));
  EXPECT_EQ(delay.load(), 0u);
  EXPECT_EQ(start.load(), 0u);
  EXPECT_EQ(GetTaskRunStatus(), 1u);
  watching = false;
  watcher.join();
  EXPECT_EQ(seenDelay.load(), 300u);

  // A 10 s delay cancelled after 200 ms ends within one poll step, not at 10 s.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel = 1;
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForTestTicket(record.get(), &delay, &start, &cancel), 1);
  waited = std::chrono::steady_clock::now() - t0;
  canceller.join();
  EXPECT_LT(waited, std::chrono::milliseconds(3000));
  EXPECT_EQ(delay.load(), 0u);

  cancel = 0;
  EXPECT_EQ(WaitForTestTicket(record.get(), &delay, &start, &cancel), 0);  // MAX
  uint32_t plainDelay = 5, plainStart = 5;
  EXPECT_EQ(WaitForTestTicket(record.get(), &plainDelay, &plainStart, nullptr), 1);  // 0 ms
  EXPECT_EQ(plainDelay, 0u);
  EXPECT_EQ(plainStart, 0u);
  EXPECT_EQ(WaitForTestTicket(record.get(), &plainDelay, &plainStart, nullptr), 1);  // 200 ms
}

TEST_F(ServerConfigTest, TicketHandledFlagIsSticky) {
  MarkTicketHandled();
  EXPECT_EQ(IsTicketHandled(), 1);
  MarkTicketHandled();
  EXPECT_EQ(IsTicketHandled(), 1);
}

TEST_F(ServerConfigTest, TestWindowQueryIsEncoded) {
  peers::Standin server({"--script", "ticket=body=1,5000,n"});
  ASSERT_TRUE(server.ok());
  RecordPtr record = Make(server.hostPort());
  EXPECT_EQ(GetTestWindowDelay(record.get(), nullptr, nullptr), 0);
  EXPECT_EQ(server.CountRequests(kTicket), 0);
  EXPECT_EQ(GetTestWindowDelay(record.get(), "mon0800", "fri1700"), 5000);
  EXPECT_NE(test_common::EngineLogText().find("5000ms to next test window\n"), std::string::npos);
  EXPECT_EQ(GetTestWindowDelay(record.get(), nullptr, "b1"), 5000);
  EXPECT_EQ(GetTestWindowDelay(record.get(), "a&x=1\r\nX: y", nullptr), 5000);
  std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0], "GET /tallyrun/TallyrunServer/ticket/ra?swoa=mon0800&swob=fri1700");
  EXPECT_EQ(requests[1], "GET /tallyrun/TallyrunServer/ticket/ra?swob=b1");
  EXPECT_EQ(requests[2], "GET /tallyrun/TallyrunServer/ticket/ra?swoa=a%26x%3D1%0D%0AX%3A%20y");

  peers::Standin failing({"--script", "ticket=status=500"});
  ASSERT_TRUE(failing.ok());
  RecordPtr bad = Make(failing.hostPort());
  EXPECT_EQ(GetTestWindowDelay(bad.get(), "a", nullptr), -1);
  EXPECT_NE(test_common::EngineLogText().find("Failed to get server test delay. Result Code: 500."), std::string::npos);
}

TEST_F(ServerConfigTest, UserPasswordRequest) {
  std::string digest(45, 'D');
  peers::Standin server({"--user", "bob:" + digest, "--user", "a b&c:X"});
  ASSERT_TRUE(server.ok());
  RecordPtr record = Make(server.hostPort());
  char out[41];
  EXPECT_EQ(FetchDvkUserPass(record.get(), "bob", out), 200);
  EXPECT_EQ(std::string(out), std::string(40, 'D'));
  EXPECT_EQ(FetchDvkUserPass(record.get(), "a b&c", out), 200);
  EXPECT_STREQ(out, "X");
  EXPECT_EQ(FetchDvkUserPass(record.get(), "nobody", out), 404);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(FetchDvkUserPass(record.get(), "x\r\nHost: evil", out), 0);
  EXPECT_EQ(FetchDvkUserPass(record.get(), "", out), 0);
  std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1], "GET /tallyrun/jqn/dvkupass?user=a%20b%26c");
}

// ---- The stand-in's report side, as the report helpers use it ---------------------------------

struct Body {
  std::string counted;  // what the counting pass reports
  std::string sent;     // what the sending pass sends
  std::string reply;    // the answer's body
};

int32_t WriteBody(SocketRecord* connection, void* argument) {
  Body* body = static_cast<Body*>(argument);
  if (connection == nullptr) return static_cast<int32_t>(body->counted.size());
  return SocketSend(connection, body->sent.data(), static_cast<int32_t>(body->sent.size()));
}

int32_t KeepReply(const char* data, int32_t length, void* argument, HttpRequest*) {
  static_cast<Body*>(argument)->reply.assign(data, static_cast<size_t>(length));
  return 0;
}

TEST_F(ServerConfigTest, StandinKeepsEveryReportAndChecksItsLength) {
  peers::Standin server({"--script", "report=close|default", "--first-report-id", "12345",
                         "--testid", "678"});
  ASSERT_TRUE(server.ok());
  const uint16_t port = static_cast<uint16_t>(server.port());
  const char* path = "tallyrun/TallyrunServer/report";
  Body good{"plugin=speed&x=1", "plugin=speed&x=1", ""};
  EXPECT_EQ(HttpPost("127.0.0.1", port, path, WriteBody, KeepReply, &good, nullptr), 0);
  EXPECT_EQ(HttpPost("127.0.0.1", port, path, WriteBody, KeepReply, &good, nullptr), 200);
  EXPECT_EQ(good.reply, "vqsid=12345\r\ntestid=678\r\n");
  Body longer{"plugin=x", "plugin=x&more", ""};
  EXPECT_EQ(HttpPost("127.0.0.1", port, path, WriteBody, KeepReply, &longer, nullptr), 400);
  std::vector<peers::StandinReport> reports = server.Reports();
  ASSERT_EQ(reports.size(), 3u);  // the one closed without an answer is kept too
  EXPECT_EQ(reports[1].path, "/tallyrun/TallyrunServer/report");
  EXPECT_EQ(reports[1].body, "plugin=speed&x=1");
  EXPECT_EQ(reports[1].contentLength, 16);
  EXPECT_TRUE(reports[1].lengthOk);
  EXPECT_FALSE(reports[2].lengthOk);
  EXPECT_EQ(reports[2].extraBytes, 5);
  EXPECT_EQ(server.CountRequests("/tallyrun/TallyrunServer/report", "POST"), 3);
}

// ---- Parent server ---------------------------------------------------------------------------------

TEST_F(ServerConfigTest, ParentServerFromTheConfiguration) {
  SetParentServer("parent.example:8088/x", "secret");
  char digest[kSha1DigestTextSize];
  MakeSha1Digest(digest, "secret");
  EXPECT_STREQ(GetConfigServerUrl(), "parent.example");
  EXPECT_EQ(GetConfigServerPort(), 8088);
  EXPECT_STREQ(GetConfigServerPassword(), digest);
  ServerRecord* parent = GetParentServer();
  ASSERT_NE(parent->host, nullptr);
  EXPECT_STREQ(parent->host, "parent.example");
  EXPECT_EQ(parent->port, 8088);
  EXPECT_STREQ(parent->password, digest);
  EXPECT_EQ(parent->state, SERVER_STATE_HOST);
  const char* oldHost = parent->host;

  // An empty password stands for the default parent-server password setting.
  SetParentServer("other.example", "");
  EXPECT_STREQ(GetConfigServerPassword(), GetDefaultParentServerDigest());
  EXPECT_STREQ(parent->host, "other.example");
  EXPECT_EQ(parent->port, 80);
  EXPECT_STREQ(oldHost, "parent.example");  // a reader's earlier text is still valid

  // Without a password the stored digest stays.
  SetParentServer("third.example:81", nullptr);
  EXPECT_STREQ(parent->password, GetDefaultParentServerDigest());

  parent->flags = SERVER_FLAG_CONFIG_VALID | SERVER_FLAG_SATELLITE_FETCHED | SERVER_FLAG_TICKET_PERMISSION;
  SetParentServerStamp(42);
  EXPECT_EQ(GetParentServerStamp(), 42u);
  FillParentServer(0x7F000001, 81, "pw", "");
  EXPECT_EQ(parent->state, SERVER_STATE_HOST);  // from the address
  EXPECT_EQ(parent->host, nullptr);
  EXPECT_EQ(parent->flags, SERVER_FLAG_TICKET_PERMISSION);
  EXPECT_EQ(GetParentServerStamp(), 0u);
  FillParentServer(0, 81, nullptr, nullptr);
  EXPECT_EQ(parent->state, SERVER_STATE_NONE);

  FillParentServer(0, 82, "pw2", "copy.example");
  RecordPtr copy(CopyParentServer());
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy->host, "copy.example");
  EXPECT_NE(copy->host, parent->host);
  DeleteServerRecord(parent);  // never frees the static record
  EXPECT_STREQ(GetParentServer()->host, "copy.example");
}

}  // namespace
