// lpa-server's RTSP video server against peers that are not the project's client: a raw reader
// that counts the frames byte for byte (test/peers/rtsp_reader.py) and ffprobe, run as a new
// user would run it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "test/common/engine_log.h"
#include "test/common/process.h"
#include "test/peers/standin.h"

namespace {

class LpaVideoServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string program = std::string(LPA_BINARY_DIR) + "/bin/lpa-server";
    if (access(program.c_str(), X_OK) != 0) return;
    built_ = true;
    parent_ = new peers::Standin();
    if (!parent_->ok()) return;
    server_ = new test_common::ChildProcess();
    // --echo: the engine log on stdout, where the sent and dropped packets show.
    if (!server_->Start({program, "--parent", parent_->hostPort(), "--address", "127.0.0.1", "--web-port", "0", "--download-port", "0",
                         "--upload-port", "0", "--video-port", "0", "--echo"}))
      return;
    const std::string heads = server_->WaitUntilLine("READY", 15000);
    port_ = test_common::ListenPort(heads, "video.rtsp");
  }
  static void TearDownTestSuite() {
    delete server_;
    delete parent_;
    server_ = nullptr;
    parent_ = nullptr;
  }
  void SetUp() override {
    if (!built_) GTEST_SKIP() << "lpa-server not built";
    ASSERT_NE(port_, 0) << "lpa-server did not start its video server";
  }
  // The server's log since the last call (read for up to ms).
  static std::string ServerLog(int ms) { return server_->ReadAll(ms); }

  static bool built_;
  static peers::Standin* parent_;
  static test_common::ChildProcess* server_;
  static int port_;
};
bool LpaVideoServer::built_ = false;
peers::Standin* LpaVideoServer::parent_ = nullptr;
test_common::ChildProcess* LpaVideoServer::server_ = nullptr;
int LpaVideoServer::port_ = 0;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines)
    if (l == line) return true;
  return false;
}

TEST_F(LpaVideoServer, RawReaderCountsThePacedFramesByteForByte) {
  ServerLog(0);
  const std::string reader = std::string(LPA_SOURCE_DIR) + "/test/peers/rtsp_reader.py";
  std::string out;
  ASSERT_EQ(test_common::RunCommand("python3 " + reader + " --port " + std::to_string(port_) +
                                        " --settings v.44.1400.0.a.23.1400.0.t.10000 --again --timeout 30",
                                    &out),
            0);
  const std::vector<std::string> lines = Lines(out);
  // Every answer in order with its CSeq; GET_PARAMETER (CSeq 5) gets none, a SETUP while
  // streaming gets 455.
  const std::vector<std::string> answers = {"ANSWER OPTIONS 200 1", "ANSWER SETUP 200 2",  "ANSWER DESCRIBE 200 3",
                                            "ANSWER PLAY 200 4",    "ANSWER SETUP 455 6", "ANSWER TEARDOWN 200 7"};
  std::vector<std::string> got;
  for (const std::string& l : lines)
    if (l.rfind("ANSWER ", 0) == 0) got.push_back(l);
  EXPECT_EQ(got, answers) << out;
  // 440 video and 230 audio frames of exactly 1404 bytes, one 12-byte end frame each, nothing
  // else on the wire.
  for (const char* line : {"FRAMES 1 440 1404 1404", "FRAMES 0 230 1404 1404", "END 1 1 12", "END 0 1 12", "MISSING 1 -",
                           "MISSING 0 -", "DISORDER 1 0", "DISORDER 0 0", "STRAY 0"})
    EXPECT_TRUE(Has(lines, line)) << line << "\n" << out;
  // Video packet 1 is due 23 ms after the start ((22 + 1000) / 44), never earlier.
  int firstSend = -1;
  for (const std::string& l : lines)
    if (l.rfind("FIRSTSEND 1 ", 0) == 0) firstSend = std::stoi(l.substr(12));
  EXPECT_GE(firstSend, 23);
  EXPECT_LE(firstSend, 40);
  const std::string log = ServerLog(500);
  EXPECT_NE(log.find("VideoTestServer: Sent last packet (439)"), std::string::npos) << log;
  EXPECT_NE(log.find("VideoTestServer: Sent last packet (229)"), std::string::npos) << log;
}

TEST_F(LpaVideoServer, APausedReaderHasPacketsSkippedAndLogged) {
  ServerLog(0);
  const std::string reader = std::string(LPA_SOURCE_DIR) + "/test/peers/rtsp_reader.py";
  std::string out;
  // 200 frames of 65535 bytes a second fill any socket buffer in the 2 s pause.
  ASSERT_EQ(test_common::RunCommand("python3 " + reader + " --port " + std::to_string(port_) +
                                        " --settings v.200.65535.50.a.0.8.0.t.3000 --pause-ms 2000 --timeout 30",
                                    &out),
            0);
  std::string missing;
  long long highest = -1;
  for (const std::string& l : Lines(out)) {
    if (l.rfind("MISSING 1 ", 0) == 0) missing = l.substr(10);
    if (l.rfind("HIGHEST 1 ", 0) == 0) highest = std::stoll(l.substr(10));
  }
  ASSERT_FALSE(missing.empty()) << out;
  ASSERT_NE(missing, "-") << out;
  EXPECT_TRUE(Has(Lines(out), "END 1 1 12")) << out;
  EXPECT_TRUE(Has(Lines(out), "STRAY 0")) << out;
  // Each skipped packet is logged, and only those are missing (those after the last frame that
  // came are not in the reader's list).
  const std::string log = ServerLog(500);
  std::string logged;
  for (const std::string& l : Lines(log)) {
    const std::string mark = "VideoTestServer: Dropping packet ";
    if (l.rfind(mark, 0) != 0) continue;
    std::istringstream in(l.substr(mark.size()));
    long long packet = -1;
    std::string word;
    int stream = -1;
    in >> packet >> word >> stream;
    if (stream == 1 && packet < highest) logged += (logged.empty() ? "" : ",") + std::to_string(packet);
  }
  EXPECT_EQ(logged, missing);
}

TEST_F(LpaVideoServer, FfprobeFindsOneAudioAndOneVideoStream) {
  std::string where;
  if (test_common::RunCommand("command -v ffprobe", &where) != 0) GTEST_SKIP() << "ffprobe is not installed (ffmpeg)";
  ServerLog(0);
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(port_) + "/v.44.1400.0.a.23.1400.0.t.3000";
  std::string out;
  EXPECT_EQ(test_common::RunCommand("ffprobe -v error -rtsp_transport tcp -timeout 4000000 -show_streams -of compact " + url +
                                        " 2>&1",
                                    &out),
            0)
      << out;
  EXPECT_EQ(test_common::CountOf(out, "codec_type=audio"), 1) << out;
  EXPECT_EQ(test_common::CountOf(out, "codec_type=video"), 1) << out;
  // The settings of the URL path reach the streams: 132 video and 69 audio packets.
  const std::string log = ServerLog(1000);
  EXPECT_NE(log.find("VideoTestServer: Sent last packet (131)"), std::string::npos) << log;
  EXPECT_NE(log.find("VideoTestServer: Sent last packet (68)"), std::string::npos) << log;

  // Its requests (traced) and the CSeq of each answer: OPTIONS, DESCRIBE, two SETUPs, PLAY each
  // answered 200 with their own CSeq; TEARDOWN goes out last.
  std::string trace;
  test_common::RunCommand("ffprobe -v trace -rtsp_transport tcp -timeout 4000000 -show_streams -of compact " + url +
                              " 2>&1 >/dev/null | grep -aE \"^(OPTIONS|DESCRIBE|SETUP|PLAY|TEARDOWN) |^CSeq: |"
                              "line='RTSP/|line='CSeq: |CSeq .*expected\"",
                          &trace);
  std::vector<std::string> sent, answered;
  std::string method;
  for (std::string l : Lines(trace)) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (l.rfind("CSeq: ", 0) == 0) {
      sent.push_back(method + " " + l.substr(6));
    } else if (const size_t at = l.find("line='CSeq: "); at != std::string::npos) {
      answered.push_back(l.substr(at + 12, l.size() - at - 13));
    } else if (l.find("line='RTSP/") != std::string::npos) {
      EXPECT_NE(l.find("line='RTSP/1.0 200 '"), std::string::npos) << l;
    } else if (l.find("expected") != std::string::npos) {
      ADD_FAILURE() << l;
    } else {
      method = l.substr(0, l.find(' '));
    }
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"OPTIONS 1", "DESCRIBE 2", "SETUP 3", "SETUP 4", "PLAY 5", "TEARDOWN 6"}))
      << trace;
  EXPECT_EQ(answered, (std::vector<std::string>{"1", "2", "3", "4", "5"})) << trace;
}

}  // namespace
