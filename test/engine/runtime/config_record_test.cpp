#include "engine/runtime/config_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "engine/runtime/agent_state.h"
#include "engine/runtime/codec.h"
#include "engine/runtime/log.h"
#include "test/common/temp_dir.h"

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

uint16_t Le16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

std::string Digest(const char* password) {
  char out[kSha1DigestTextSize];
  MakeSha1Digest(out, password);
  return out;
}

std::vector<uint8_t> WithChecksum(std::vector<uint8_t> image) {
  image.resize(CONFIG_IMAGE_SIZE);
  uint32_t sum = ComputeConfigChecksum(image.data());
  for (int i = 0; i < 4; i++) image[4096 + i] = static_cast<uint8_t>(sum >> (8 * i));
  return image;
}

// Each test gets a fresh configuration directory (no file yet), loaded to the defaults, and an
// empty log file that collects what the configuration code logs.
class ConfigRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_common::MakeTempDir("lpa-config");
    ASSERT_FALSE(dir_.empty());
    logPath_ = dir_ + "/engine.log";
    ASSERT_EQ(InitLogBuffer(1 << 16), 0);
    SetConfigDirectory(dir_.c_str());
    cfgPath_ = dir_ + "/lumoprobe.cfg";
    LoadConfig(nullptr);
    ClearLog();
  }
  void TearDown() override {
    SetLogFile(nullptr);
    ResetAgentState();
    SetDefaultParentServerPassword(nullptr);
    test_common::RemoveTempTree(dir_);
  }
  void ClearLog() { ASSERT_EQ(SetLogFile(logPath_.c_str()), 0); }
  std::string Log() {
    auto b = ReadBytes(logPath_);
    return std::string(b.begin(), b.end());
  }
  std::vector<uint8_t> RecordBytes() {
    const ConfigRecord* r = QVRAGetConfig();
    const uint8_t* p = reinterpret_cast<const uint8_t*>(r);
    return std::vector<uint8_t>(p, p + sizeof *r);
  }
  std::vector<uint8_t> DefaultRecordBytes() {
    // The defaults as this process makes them, from a directory with no file.
    std::string other = dir_ + "/defaults";
    fs::create_directory(other);
    SetConfigDirectory(other.c_str());
    LoadConfig(nullptr);
    auto bytes = RecordBytes();
    SetConfigDirectory(dir_.c_str());
    return bytes;
  }

  std::string dir_, cfgPath_, logPath_;
};

TEST_F(ConfigRecordTest, MissingFileLoadsAndWritesTheDefaults) {
  fs::remove(cfgPath_);
  LoadConfig(nullptr);
  std::string log = Log();
  EXPECT_NE(log.find("Failed to open configuration file: Error 2\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Load config. Size = 0 bytes\n"), std::string::npos) << log;
  EXPECT_NE(log.find("QVRAValidateCfg: Crc fail stored=00000000, actual=a1b2c3d4\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("QVRAWriteCfg: OK\n"), std::string::npos) << log;
  EXPECT_NE(log.find(std::string("Serial # = ") + GetSerialNumber() + "\n"), std::string::npos);

  // Byte-exact default image, little-endian.
  auto f = ReadBytes(cfgPath_);
  ASSERT_EQ(f.size(), 4100u);
  EXPECT_EQ(Le32(f, 0), 0xC0A80062u);
  EXPECT_EQ(Le32(f, 4), 0xFFFFFF00u);
  EXPECT_EQ(Le32(f, 8), 0xC0A80001u);
  EXPECT_EQ(Le32(f, 12), 0xC0A80001u);
  EXPECT_EQ(Le32(f, 16), 0xC0A80001u);
  EXPECT_EQ(Le32(f, 52), 0u);
  EXPECT_EQ(Le16(f, 56), 80);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[58])), Digest("lumoprobe"));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[356])), GetSerialNumber());
  EXPECT_EQ(Le16(f, 398), 1);
  EXPECT_EQ(Le16(f, 406), 0xFFFF);
  EXPECT_EQ(Le16(f, 408), 0xFFFF);
  EXPECT_EQ(Le16(f, 452), 1458);
  EXPECT_EQ(Le16(f, 908), 0);
  for (size_t i = 1168; i < 4096; i++) ASSERT_EQ(f[i], 0) << i;
  EXPECT_EQ(Le32(f, 4096), ComputeConfigChecksum(f.data()));
  EXPECT_EQ(Le32(f, 4096), 0xA1B2C3D4u + [&] {
    uint32_t s = 0;
    for (size_t i = 0; i < 4096; i += 4) s += Le32(f, i);
    return s;
  }());
}

TEST_F(ConfigRecordTest, GettersReturnTheDefaults) {
  EXPECT_EQ(GetConfigIpAddress(), 0xC0A80062u);
  EXPECT_EQ(GetConfigNetmask(), 0xFFFFFF00u);
  EXPECT_EQ(GetConfigGateway(), 0xC0A80001u);
  EXPECT_EQ(GetConfigDns1(), 0xC0A80001u);
  EXPECT_EQ(GetConfigDns2(), 0xC0A80001u);
  EXPECT_EQ(GetConfigServerIp(), 0u);
  EXPECT_EQ(GetConfigServerPort(), 80);
  EXPECT_EQ(GetConfigServerPassword(), Digest("lumoprobe"));
  EXPECT_EQ(GetDefaultParentServerDigest(), Digest("lumoprobe"));
  EXPECT_STREQ(GetConfigServerUrl(), "");
  EXPECT_EQ(GetConfigTcpRxWindow(), 65535);
  EXPECT_EQ(GetConfigTcpTxWindow(), 65535);
  EXPECT_EQ(GetConfigTcpMtu(), 1458);
  EXPECT_EQ(GetConfigFlag0(), 1);
  EXPECT_EQ(GetConfigAutoFwUpdate(), 0);
  EXPECT_EQ(GetConfigManualMss(), 0);
  EXPECT_EQ(GetConfigNoNetMon(), 0);
  EXPECT_EQ(GetConfigSimTesting(), 0);
  EXPECT_EQ(GetConfigNoWebConfig(), 0);
  EXPECT_EQ(IsSimTestingAvailable(), 1);
  EXPECT_EQ(GetConfigWebPort(), 0);
  EXPECT_STREQ(GetConfigProxyHost(), "");
  EXPECT_EQ(GetConfigProxyPort(), 80);
  EXPECT_STREQ(GetConfigProxyUser(), "");
  EXPECT_STREQ(GetConfigProxyPassword(), "");
  EXPECT_STREQ(GetConfigAgentName(), "");
  EXPECT_STREQ(GetConfigAgentId(), "");
  EXPECT_STREQ(QVRAGetConfig()->adminPassword, "");
  const uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(memcmp(GetBoardMac(), mac, 6), 0);
  EXPECT_EQ(GetWebServerAddress(), 0u);
  EXPECT_STREQ(GetConfigFilePath(), cfgPath_.c_str());
  EXPECT_STREQ(GetConfigDirectory(), dir_.c_str());
  EXPECT_EQ(QVRAValidateCfg(), 1);
}

TEST_F(ConfigRecordTest, SavedRecordRoundTrips) {
  SetConfigAgentName("Lab agent with a long name");
  SetConfigAgentId("agent-42");
  SetConfigServerUrl("http://parent.example.test/jqn/x");
  SetConfigNoWebConfig(1);
  ConfigRecord* r = QVRAGetConfig();
  r->serverIp = 0x0A000001;
  r->serverPort = 8080;
  r->webPort = 8088;
  r->flags |= CONFIG_FLAG_SIM_TEST | CONFIG_FLAG_AUTO_FW;
  r->tcpRxWindow = 1234;
  r->ipAddress = 0x01020304;
  const uint8_t mac[6] = {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5};
  memcpy(r->mac, mac, 6);
  ClearLog();
  EXPECT_EQ(SetConfigProxy(" proxy.example ", 3128, "user", "pa ss"), 0);
  EXPECT_NE(Log().find("QVRAWriteCfg: OK\n"), std::string::npos);
  auto saved = RecordBytes();

  // Wipe the record by loading another directory's defaults, then load the file back.
  auto defaults = DefaultRecordBytes();
  EXPECT_NE(defaults, saved);
  ClearLog();
  LoadConfig(nullptr);
  EXPECT_EQ(RecordBytes(), saved);
  EXPECT_NE(Log().find("Load config. Size = 4100 bytes\n"), std::string::npos);
  EXPECT_EQ(Log().find("Crc fail"), std::string::npos);

  EXPECT_STREQ(GetConfigAgentName(), "Lab agent with a long name");
  EXPECT_STREQ(QVRAGetConfig()->agentNameShort, "Lab agent with ");
  EXPECT_STREQ(GetConfigAgentId(), "agent-42");
  EXPECT_STREQ(GetConfigServerUrl(), "parent.example.test");
  EXPECT_EQ(GetConfigServerPort(), 8080);
  EXPECT_EQ(GetConfigWebPort(), 8088);
  EXPECT_EQ(GetConfigNoWebConfig(), 1);
  EXPECT_EQ(GetConfigSimTesting(), 1);
  EXPECT_EQ(GetConfigAutoFwUpdate(), 1);
  EXPECT_EQ(GetConfigTcpRxWindow(), 1234);
  EXPECT_STREQ(GetConfigProxyHost(), "proxy.example");
  EXPECT_EQ(GetConfigProxyPort(), 3128);
  EXPECT_STREQ(GetConfigProxyUser(), "user");
  EXPECT_STREQ(GetConfigProxyPassword(), "pa_ss");
  // The proxy password is kept in the file but never written to the log.
  EXPECT_EQ(Log().find("pa_ss"), std::string::npos);

  auto f = ReadBytes(cfgPath_);
  ASSERT_EQ(f.size(), 4100u);
  EXPECT_EQ(Le32(f, 0), 0x01020304u);
  EXPECT_EQ(Le32(f, 52), 0x0A000001u);
  EXPECT_EQ(Le16(f, 56), 8080);
  EXPECT_EQ(memcmp(&f[400], mac, 6), 0);
  EXPECT_EQ(Le32(f, 584), 8088u);
  EXPECT_EQ(Le16(f, 908), 3128);
  EXPECT_STREQ(reinterpret_cast<const char*>(&f[652]), "proxy.example");
  EXPECT_STREQ(reinterpret_cast<const char*>(&f[910]), "agent-42");
}

TEST_F(ConfigRecordTest, CorruptFileLoadsTheDefaults) {
  auto defaults = RecordBytes();
  SetConfigAgentName("keep me");
  ASSERT_EQ(SaveConfig(), 1);
  const auto good = ReadBytes(cfgPath_);
  ASSERT_EQ(good.size(), 4100u);

  std::mt19937 rng(7);
  std::vector<uint8_t> huge(1 << 20);
  for (auto& b : huge) b = static_cast<uint8_t>(rng());
  auto flipped = good;
  flipped[700] ^= 0x40;
  auto offByOne = good;
  offByOne[4096] += 1;
  auto truncated = good;
  truncated.resize(4099);

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {"flipped byte", flipped, {"Load config. Size = 4100 bytes\n", "QVRAValidateCfg: Crc fail"}},
      {"checksum off by one", offByOne, {"QVRAValidateCfg: Crc fail"}},
      {"4099 bytes",
       truncated,
       {"Failed to read configuration file: Error ", "Load config. Size = 4099 bytes\n",
        "QVRAValidateCfg: Crc fail stored=00000000, actual=a1b2c3d4\n"}},
      {"empty",
       {},
       {"Failed to read configuration file: Error ", "Load config. Size = 0 bytes\n",
        "QVRAValidateCfg: Crc fail stored=00000000, actual=a1b2c3d4\n"}},
      {"huge random", huge, {"Load config. Size = 4100 bytes\n", "QVRAValidateCfg: Crc fail"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(cfgPath_, good);
    LoadConfig(nullptr);
    ASSERT_STREQ(GetConfigAgentName(), "keep me");
    WriteBytes(cfgPath_, c.bytes);
    ClearLog();
    LoadConfig(nullptr);
    std::string log = Log();
    for (const auto& line : c.lines) EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_NE(log.find("QVRAWriteCfg: OK\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Failed to set default configuration"), std::string::npos);
    EXPECT_EQ(RecordBytes(), defaults);
    EXPECT_STREQ(GetConfigAgentName(), "");
    // The defaults were written back in place of the bad file.
    auto f = ReadBytes(cfgPath_);
    ASSERT_EQ(f.size(), 4100u);
    EXPECT_EQ(Le32(f, 4096), ComputeConfigChecksum(f.data()));
    EXPECT_EQ(QVRAValidateCfg(), 1);
  }
}

TEST_F(ConfigRecordTest, HostileTextFieldsEndInsideTheirFields) {
  // Checksum-valid image whose fields are all non-NUL bytes.
  std::vector<uint8_t> image(CONFIG_IMAGE_SIZE, 0);
  std::fill(image.begin(), image.begin() + CONFIG_RECORD_SIZE, 'A');
  WriteBytes(cfgPath_, WithChecksum(image));
  LoadConfig(nullptr);
  const ConfigRecord* r = QVRAGetConfig();
  struct Field {
    const char* name;
    const char* text;
    size_t size;
  } fields[] = {
      {"agentNameShort", r->agentNameShort, sizeof r->agentNameShort},
      {"serverPassword", r->serverPassword, sizeof r->serverPassword},
      {"serverUrl", r->serverUrl, sizeof r->serverUrl},
      {"serial", r->serial, sizeof r->serial},
      {"adminPassword", r->adminPassword, sizeof r->adminPassword},
      {"agentIdShort", r->agentIdShort, sizeof r->agentIdShort},
      {"agentNameFull", r->agentNameFull, sizeof r->agentNameFull},
      {"proxyUser", r->proxyUser, sizeof r->proxyUser},
      {"proxyPassword", r->proxyPassword, sizeof r->proxyPassword},
      {"proxyHost", r->proxyHost, sizeof r->proxyHost},
      {"agentIdFull", r->agentIdFull, sizeof r->agentIdFull},
  };
  for (const Field& f : fields) EXPECT_EQ(strnlen(f.text, f.size), f.size - 1) << f.name;
  EXPECT_EQ(strlen(GetConfigAgentName()), 63u);
  EXPECT_EQ(strlen(GetConfigAgentId()), 255u);
  EXPECT_EQ(strlen(GetConfigProxyHost()), 255u);
  EXPECT_EQ(strlen(GetConfigServerUrl()), 255u);
  EXPECT_EQ(GetConfigIpAddress(), 0x41414141u);
}

TEST_F(ConfigRecordTest, StoredValuesReadAsTheirSubstitutes) {
  ConfigRecord r = *QVRAGetConfig();
  r.tcpMtu = 0;
  r.proxyPort = 0;
  r.ipAddress = 0xFFFFFFFF;
  r.serverIp = 0x0A010203;
  r.serverUrl[0] = 0;
  ASSERT_EQ(WriteConfigImage(&r), 1);
  LoadConfig(nullptr);
  EXPECT_EQ(GetConfigTcpMtu(), 1458);
  EXPECT_EQ(QVRAGetConfig()->tcpMtu, 1458);  // load replaces a stored 0
  EXPECT_EQ(GetConfigProxyPort(), 80);
  EXPECT_EQ(QVRAGetConfig()->proxyPort, 0);
  EXPECT_EQ(GetConfigIpAddress(), 0u);
  EXPECT_STREQ(GetConfigServerUrl(), "10.1.2.3");
}

TEST_F(ConfigRecordTest, Setters) {
  char host[256] = "";
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  struct IdCase {
    const char* in;
    std::string out;
  } ids[] = {
      {"COMPUTERNAME", host},
      {"ComputerName-anything", host},
      {"  my agent ", "my_agent"},
      {"a\tb\nc", "a_b_c"},
      {"", ""},
  };
  for (const IdCase& c : ids) {
    SetConfigAgentId(c.in);
    EXPECT_EQ(GetConfigAgentId(), c.out) << c.in;
  }
  SetConfigAgentId(std::string(300, 'x').c_str());
  EXPECT_EQ(strlen(QVRAGetConfig()->agentIdShort), 63u);
  EXPECT_EQ(strlen(GetConfigAgentId()), 255u);

  struct PortCase {
    uint32_t in;
    uint16_t stored, read;
  } ports[] = {{0, 0, 80}, {1, 1, 1}, {65534, 65534, 65534}, {65535, 0, 80}, {70000, 0, 80}};
  for (const PortCase& c : ports) {
    SetConfigProxyPort(c.in);
    EXPECT_EQ(QVRAGetConfig()->proxyPort, c.stored) << c.in;
    EXPECT_EQ(GetConfigProxyPort(), c.read) << c.in;
  }

  SetConfigProxyHost("  my proxy\thost\r\n");
  EXPECT_STREQ(GetConfigProxyHost(), "my_proxy_host");
  SetConfigProxyUser(std::string(40, 'u').c_str());
  EXPECT_EQ(strlen(GetConfigProxyUser()), 31u);
  SetConfigProxyPassword(nullptr);
  EXPECT_STREQ(GetConfigProxyPassword(), "");

  SetConfigServerUrl("http://  10.0.0.9:8080/path/more");
  EXPECT_STREQ(GetConfigServerUrl(), "10.0.0.9:8080");
  SetConfigServerUrl(std::string(400, 'h').c_str());
  EXPECT_EQ(strlen(GetConfigServerUrl()), 255u);

  SetConfigNoWebConfig(1);
  EXPECT_EQ(GetConfigNoWebConfig(), 1);
  SetConfigNoWebConfig(0);
  EXPECT_EQ(GetConfigNoWebConfig(), 0);
}

TEST_F(ConfigRecordTest, AgentNameShortAndFullForms) {
  SetConfigAgentName("   name");
  EXPECT_STREQ(GetConfigAgentName(), "name");
  EXPECT_STREQ(QVRAGetConfig()->agentNameShort, "name");

  // A full short field that is a prefix of the full one leaves the full name alone.
  SetConfigAgentName("abcdefghijklmnopqrstuvwxyz");
  EXPECT_STREQ(QVRAGetConfig()->agentNameShort, "abcdefghijklmno");
  EXPECT_STREQ(GetConfigAgentName(), "abcdefghijklmnopqrstuvwxyz");
  SetConfigAgentName(std::string(100, 'n').c_str());
  EXPECT_EQ(strlen(GetConfigAgentName()), 63u);

  // Otherwise the short field (written alone, as older writers do) refreshes the full one.
  ConfigRecord r = *QVRAGetConfig();
  strcpy(r.agentNameShort, "other");
  EXPECT_STREQ(GetAgentNameField(&r), "other");
  strcpy(r.agentNameShort, "XXXXXXXXXXXXXXX");  // 15 characters, not a prefix
  EXPECT_STREQ(GetAgentNameField(&r), "XXXXXXXXXXXXXXX");
  strcpy(r.agentIdShort, "id1");
  strcpy(r.agentIdFull, "something else");
  EXPECT_STREQ(GetAgentIdField(&r), "id1");
}

TEST_F(ConfigRecordTest, RemoteAgentAnswersOverrideFlags) {
  SetAgentNetDownMonOff(1);
  SetAgentWebConfigOff(1);
  EXPECT_EQ(GetConfigNoNetMon(), 0);  // not authorised: the configuration decides
  EXPECT_EQ(GetConfigNoWebConfig(), 0);
  SetAgentGranted(1);
  EXPECT_EQ(GetConfigNoNetMon(), 1);
  EXPECT_EQ(GetConfigNoWebConfig(), 1);
  QVRAGetConfig()->flags |= CONFIG_FLAG_NO_NETMON;
  SetAgentNetDownMonOff(0);  // the service asked for monitoring
  EXPECT_EQ(GetConfigNoNetMon(), 0);
  SetAgentGranted(0);
  EXPECT_EQ(GetConfigNoNetMon(), 1);
}

TEST_F(ConfigRecordTest, FileIsPrivateAndReplacedWhole) {
  mode_t old = umask(0);
  WriteBytes(cfgPath_, std::vector<uint8_t>(10, 1));
  chmod(cfgPath_.c_str(), 0644);
  EXPECT_EQ(SaveConfig(), 1);
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(cfgPath_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 4100);
  // No temporary file is left beside it.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir_))
    if (e.path().filename().string().rfind("lumoprobe.cfg", 0) == 0) entries++;
  EXPECT_EQ(entries, 1);
}

TEST_F(ConfigRecordTest, WriteFailureKeepsTheRecordAndTheOldFile) {
  SetConfigAgentName("before");
  ASSERT_EQ(SaveConfig(), 1);
  const auto before = ReadBytes(cfgPath_);
  // A directory that cannot be written.
  std::string missing = dir_ + "/no/such/dir";
  SetConfigDirectory(missing.c_str());
  SetConfigAgentName("after");
  ClearLog();
  EXPECT_EQ(SaveConfig(), 0);
  EXPECT_NE(Log().find("Failed to open configuration file: Error 2\n"), std::string::npos);
  EXPECT_STREQ(GetConfigAgentName(), "after");
  SetConfigDirectory(dir_.c_str());
  EXPECT_EQ(ReadBytes(cfgPath_), before);
}

TEST_F(ConfigRecordTest, ParentPasswordIsASettingAndNeverLogged) {
  SetDefaultParentServerPassword("s3cret-parent");
  EXPECT_STREQ(GetDefaultParentServerPassword(), "s3cret-parent");
  std::string digest = Digest("s3cret-parent");
  EXPECT_EQ(GetDefaultParentServerDigest(), digest);
  ClearLog();
  EXPECT_EQ(WriteDefaultConfig(), 1);
  EXPECT_EQ(GetConfigServerPassword(), digest);
  EXPECT_EQ(Log().find("s3cret-parent"), std::string::npos);
  EXPECT_EQ(Log().find(digest), std::string::npos);
  SetDefaultParentServerPassword(nullptr);
  setenv("LPA_PARENT_SERVER_PASSWORD", "from-env", 1);
  EXPECT_STREQ(GetDefaultParentServerPassword(), "from-env");
  unsetenv("LPA_PARENT_SERVER_PASSWORD");
  EXPECT_STREQ(GetDefaultParentServerPassword(), "lumoprobe");
}

TEST(ConfigIdentity, VersionTexts) {
  EXPECT_STREQ(GetVersionText(), "V3.0.0.39");
  char buffer[40];
  EXPECT_EQ(FormatVersionBuilt(buffer, sizeof buffer), 38);
  EXPECT_STREQ(buffer, "V3.0.0.39  Built: Nov 30 2023 11:05:11");
  char small[38];
  EXPECT_EQ(FormatVersionBuilt(small, sizeof small), -1);
  EXPECT_STREQ(small, "");
}

TEST(ConfigIdentity, SerialNumber) {
  std::string serial = GetSerialNumber();
  ASSERT_EQ(serial.rfind("LPB", 0), 0u) << serial;
  EXPECT_EQ(serial, GetSerialNumber());  // made once
  EXPECT_STREQ(GetBoardSerial(), GetSerialNumber());
  std::ifstream in("/etc/machine-id");
  std::string id;
  if (in >> id && id.size() >= 11) {
    EXPECT_EQ(serial.size(), 23u);
    EXPECT_EQ(serial.find_first_not_of("0123456789ABCDEF", 3), std::string::npos) << serial;
    // The raw identifier never shows.
    for (size_t i = 0; i + 8 <= id.size(); i++)
      EXPECT_EQ(serial.find(id.substr(i, 8)), std::string::npos);
    std::string upper = id;
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(serial.find(upper.substr(upper.size() - 12)), std::string::npos);
  } else {
    EXPECT_EQ(serial.size(), 15u);  // LPB + %y%m%d%H%M%S
  }
  SetAgentAssignedSerial("ASSIGNED-BY-SERVER");
  EXPECT_STREQ(GetSerialNumber(), "ASSIGNED-BY-SERVER");
  SetAgentAssignedSerial(nullptr);
  EXPECT_EQ(GetSerialNumber(), serial);
}

// With file input and output off, the first access finds no image, logs the checksum failure
// and keeps the defaults in memory only. Runs in a fresh process (the file-off flag sticks).
TEST(ConfigFileOff, FirstAccessKeepsDefaultsInMemory) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string dir = test_common::MakeTempDir("lpa-config-off");
  ASSERT_FALSE(dir.empty());
  EXPECT_EXIT(
      {
        if (chdir(dir.c_str()) != 0) _exit(2);
        std::string logPath = dir + "/engine.log";
        InitLogBuffer(1 << 16);
        SetLogFile(logPath.c_str());
        SetConfigDirectory(nullptr);
        bool ok = GetConfigFilePath() == nullptr && GetConfigIpAddress() == 0xC0A80062u &&
                  GetConfigTcpMtu() == 1458 && QVRAValidateCfg() == 1;
        SetConfigAgentName("memory only");
        ok = ok && SaveConfig() == 1 && strcmp(GetConfigAgentName(), "memory only") == 0;
        SetConfigDirectory(dir.c_str());  // stays off
        ok = ok && GetConfigFilePath() == nullptr && SaveConfig() == 1;
        SetLogFile(nullptr);
        std::ifstream in(logPath);
        std::string log((std::istreambuf_iterator<char>(in)), {});
        ok = ok && log.find("QVRAValidateCfg: Crc fail stored=00000000, actual=a1b2c3d4\n") !=
                       std::string::npos;
        ok = ok && log.find("Failed to open configuration file") == std::string::npos;
        ok = ok && !fs::exists(dir + "/lumoprobe.cfg");
        fprintf(stderr, ok ? "file-off ok\n" : "file-off FAILED\n%s", log.c_str());
        std::error_code removeError;
        fs::remove_all(dir, removeError);
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "file-off ok");
  test_common::RemoveTempTree(dir);
}

}  // namespace
