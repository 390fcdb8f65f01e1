// The FTP test: the reply reader on its own, whole runs against pyftpdlib in both modes with the
// report at the stand-in, and a table of misbehaving servers (test/peers/ftp_hostile.py).
#include "engine/agent/measure/ftp_test.h"

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/runtime/log.h"
#include "test/common/temp_dir.h"
#include "test/engine/agent/measure/measure_peers.h"
#include "test/peers/standin.h"

namespace {

using measurepeers::ReportKeys;

TEST(FtpReplies, LinesAreTakenAsWholeRepliesOneByOne) {
  FtpReplyReader r{};
  auto feed = [&](const std::string& bytes) {
    memcpy(r.buffer + r.length, bytes.data(), bytes.size());
    r.length += static_cast<int32_t>(bytes.size());
  };
  char text[64];
  feed("220-Welcome\r\n220-more\r\n");
  EXPECT_EQ(FtpTakeReply(&r, text, sizeof text), 0);  // the multi-line reply is not whole yet
  feed("220 ready  \r\n150 Opening (1000 bytes)\r\n226 Transfer comp");
  EXPECT_EQ(FtpTakeReply(&r, text, sizeof text), 220);
  EXPECT_STREQ(text, "220 ready");
  EXPECT_EQ(FtpTakeReply(&r, text, sizeof text), 150);
  EXPECT_EQ(FtpReplySize(text), 1000);
  EXPECT_EQ(FtpTakeReply(&r, text, sizeof text), 0);  // half a line stays
  feed("lete\r\njunk without a code\r\n331 next\n");
  EXPECT_EQ(FtpTakeReply(&r, text, sizeof text), 226);
  EXPECT_EQ(FtpTakeReply(&r, text, 4), 331);  // stray text dropped; text cut to fit
  EXPECT_STREQ(text, "331");
  EXPECT_EQ(r.length, 0);

  struct Case {
    const char* reply;
    uint16_t port;
  } pasv[] = {
      {"227 Entering Passive Mode (127,0,0,1,4,1)", 1025},
      {"227 =(10,1,2,3,255,255)", 65535},
      {"227 Entering Passive Mode 127,0,0,1,4,1", 0},
      {"227 (127,0,0,1,4)", 0},
      {"227 (127,0,0,1,256,1)", 0},
      {"227 (127,0,0,1,4,1000)", 0},
      {"227 (127,0,0,-1,4,1)", 0},
  };
  for (const Case& c : pasv) EXPECT_EQ(FtpParsePassive(c.reply, nullptr), c.port) << c.reply;
  EXPECT_EQ(FtpReplySize("150 Opening BINARY mode (1024000 Bytes)."), 1024000);
  EXPECT_EQ(FtpReplySize("150 (x bytes) (12 bytes)"), 12);
  EXPECT_EQ(FtpReplySize("150 Opening"), -1);
}

struct FtpRun {
  uint32_t state = 0;
  std::vector<uint32_t> failure, read, written;
  double seconds = 0;
  std::map<std::string, std::string> report;
  std::string body;
};

FtpRun RunFtp(int port, const char* user, const char* password, const char* get, const char* put,
              uint32_t putSize, uint8_t passive, uint32_t count, peers::Standin* standin) {
  FtpRun r;
  FtpTestHandle* test = nullptr;
  EXPECT_EQ(CreateFtpTest(&test, "sid", "127.0.0.1", static_cast<uint16_t>(port),
                          standin ? standin->hostPort().c_str() : nullptr, user, password, get,
                          put, putSize, passive, 0, 0, 1, 100, 8000, getenv("FTP_ECHO") ? 1 : -1), 0);
  if (test == nullptr) return r;
  SetFtpTestCount(test, count);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(StartFtpTest(test, 1), 0);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  GetFtpTestState(test, &r.state);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t f = 0, rb = 0, wb = 0;
    GetFtpSequenceFailure(test, i, &f);
    GetFtpSequenceRead(test, i, &rb, nullptr);
    GetFtpSequenceWrite(test, i, &wb, nullptr);
    r.failure.push_back(f);
    r.read.push_back(rb);
    r.written.push_back(wb);
  }
  EXPECT_EQ(GetFtpSequenceFailure(test, count, nullptr), ERR_NO_DATA);
  DeleteFtpTest(test);
  if (standin != nullptr && !standin->Reports().empty()) {
    r.body = standin->Reports().back().body;
    r.report = ReportKeys(r.body);
  }
  return r;
}

TEST(FtpPyftpdlib, GetAndPutInBothModes) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  if (system("/usr/bin/python3 -c 'import pyftpdlib' 2>/dev/null") != 0) GTEST_SKIP() << "python3-pyftpdlib missing";
  InitLogBuffer(1 << 20);
  const std::string root = test_common::MakeTempDir("lpa-ftp");
  {
    std::ofstream big(root + "/big.bin", std::ios::binary);
    big << std::string(1048576, 'b');
  }
  measurepeers::PythonPeer peer("ftp_server.py", {"--root", root, "--user", "u", "--password", "pw-secret"},
                                "/usr/bin/python3");
  ASSERT_TRUE(peer.ok());
  for (uint8_t passive : {uint8_t{1}, uint8_t{0}}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    unlink((root + "/ftpdata-1024kB").c_str());
    peers::Standin standin;
    ASSERT_TRUE(standin.ok());
    const FtpRun r = RunFtp(peer.port, "u", "pw-secret", "big.bin", nullptr, 1024, passive, 2, &standin);
    EXPECT_EQ(r.state, TEST_STATE_COMPLETE);
    EXPECT_EQ(r.failure, (std::vector<uint32_t>{0, 0}));
    EXPECT_EQ(r.read, (std::vector<uint32_t>{1048576, 1048576}));
    EXPECT_EQ(r.written, (std::vector<uint32_t>{1024000, 1024000}));
    struct stat st{};
    ASSERT_EQ(stat((root + "/ftpdata-1024kB").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1024000);
    ASSERT_FALSE(r.report.empty());
    EXPECT_EQ(r.report.at("plugin"), "ftp");
    EXPECT_EQ(r.report.at("ftp.failure"), "0");
    EXPECT_EQ(r.report.at("ftp.getput"), "PUT%20ftpdata-1024kB%20then%20GET%20big.bin");
    EXPECT_EQ(r.report.at("ftp.kbread"), "1048576");
    EXPECT_EQ(r.report.at("ftp.kbwrite"), "1024000");
    EXPECT_EQ(r.report.at("detail.failure"), "0,0,");
    EXPECT_EQ(r.body.find("pw-secret"), std::string::npos);  // never logged
  }
  test_common::RemoveTempTree(root);
}

TEST(FtpHostile, MisbehavingServersTable) {
  InitLogBuffer(1 << 20);
  struct Case {
    const char* mode;
    uint8_t passive;
    const char* get;
    uint32_t putSize;
    uint32_t failure;
    uint32_t read;
    double minSeconds, maxSeconds;
    const char* logLacks;  // a line the server must never have seen
  } cases[] = {
      {"multiline", 1, "f", 0, 0, 1000, 0, 3, nullptr},
      {"user230", 1, "f", 0, 0, 1000, 0, 3, "PASS"},
      {"login530", 1, "f", 0, 100, 0, 0, 3, "RETR"},
      {"retr550", 1, "f", 0, 100, 0, 0, 3, nullptr},
      {"foreignpasv", 1, "f", 0, 0, 1000, 0, 3, "BAIT"},
      {"combined", 1, "f", 0, 0, 1000, 0, 3, nullptr},   // no 5 s wait for a 226 already read
      {"noend", 1, "f", 0, 0, 1000, 4.9, 8, nullptr},    // closed data, no 226: 5 s later
      {"earlystor", 1, nullptr, 20000, 100, 0, 0, 5, nullptr},  // more than the buffers hold
      {"intruder", 0, "f", 0, 0, 1000, 0, 3, nullptr},   // the junk of 127.0.0.3 is refused
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string dir = test_common::MakeTempDir("lpa-ftph");
    measurepeers::PythonPeer peer("ftp_hostile.py", {"--mode", c.mode, "--log", dir + "/log"});
    ASSERT_TRUE(peer.ok());
    const FtpRun r = RunFtp(peer.port, "u", "p", c.get, nullptr, c.putSize, c.passive, 1, nullptr);
    EXPECT_EQ(r.state, TEST_STATE_COMPLETE);
    ASSERT_EQ(r.failure.size(), 1u);
    EXPECT_EQ(r.failure[0], c.failure);
    EXPECT_EQ(r.read[0], c.read);
    EXPECT_GE(r.seconds, c.minSeconds);
    EXPECT_LE(r.seconds, c.maxSeconds);
    const std::string log = test_common::ReadFile(dir + "/log");
    if (c.logLacks != nullptr) {
      EXPECT_EQ(log.find(c.logLacks), std::string::npos) << log;
    }
    test_common::RemoveTempTree(dir);
  }
}

TEST(FtpCreate, CommandTextsWithLineBreaksAreRefused) {
  FtpTestHandle* test = nullptr;
  const std::string longName(181, 'n');
  struct Case {
    const char *user, *password, *get, *put;
  } cases[] = {
      {"u\r\nDELE x", "p", "f", nullptr}, {"u", "p\nQUIT", "f", nullptr},
      {"u", "p", "f\rSTOR y", nullptr},   {"u", "p", nullptr, "a\nb"},
      {"u", "p", longName.c_str(), nullptr},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CreateFtpTest(&test, nullptr, "127.0.0.1", 21, nullptr, c.user, c.password, c.get,
                            c.put, 0, 1, 0, 0, 1, 100, 1000, -1), ERR_INVALID_PARAM);
  EXPECT_EQ(test, nullptr);
  EXPECT_EQ(CreateFtpTest(&test, nullptr, "127.0.0.1", 21, nullptr, "u", "p", "f", nullptr, 0, 1,
                          0, 0, 1, 100, 60001, -1), ERR_INVALID_PARAM);
  ASSERT_EQ(CreateFtpTest(&test, nullptr, "127.0.0.1", 0, nullptr, "u", "p", nullptr, nullptr,
                          1024, 1, 0, 0, 0, 0, 1000, -1), 0);
  EXPECT_STREQ(test->putFile, "ftpdata-1024kB");
  EXPECT_EQ(test->port, 21);
  uint32_t n = 0;
  GetFtpSequenceCount(test, &n);
  EXPECT_EQ(n, 1u);  // duration 0, count 0: still one sequence
  DeleteFtpTest(test);
}

}  // namespace
