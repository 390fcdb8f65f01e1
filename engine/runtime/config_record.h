// Engine configuration record, the "lumoprobe.cfg" file, serial number and version texts.
#pragma once

#include <cstddef>
#include <cstdint>

// File and memory image: 1024 little-endian 32-bit words, then one checksum word.
constexpr int CONFIG_IMAGE_WORDS = 1024;
constexpr int CONFIG_IMAGE_SIZE = 4100;
constexpr int CONFIG_RECORD_SIZE = 1168;  // the part of the image that carries fields
constexpr uint32_t CONFIG_CHECKSUM_BASE = 0xA1B2C3D4u;
constexpr const char* CONFIG_FILE_NAME = "lumoprobe.cfg";

// Option flag bits (ConfigRecord::flags).
constexpr uint16_t CONFIG_FLAG0 = 0x01;            // read only by the administration pages
constexpr uint16_t CONFIG_FLAG_AUTO_FW = 0x02;     // automatic firmware update
constexpr uint16_t CONFIG_FLAG_MANUAL_MSS = 0x04;  // manual MSS
constexpr uint16_t CONFIG_FLAG_NO_NETMON = 0x08;   // no network-down monitoring
constexpr uint16_t CONFIG_FLAG_SIM_TEST = 0x10;    // simultaneous testing
constexpr uint16_t CONFIG_FLAG_NO_WEBCFG = 0x20;   // local web configuration pages off

constexpr uint16_t CONFIG_DEFAULT_MTU = 1458;

// The in-memory record, host byte order. Its layout matches the first 1168 bytes of the image
// (offsets in the comments); the file itself is always encoded little-endian field by field.
// Texts are NUL-terminated within their field.
struct ConfigRecord {
  uint32_t ipAddress;           // 0   (255.255.255.255 reads as 0)
  uint32_t netmask;             // 4
  uint32_t gateway;             // 8
  uint32_t dns1;                // 12
  uint32_t dns2;                // 16
  char agentNameShort[16];      // 20  at most 15 characters
  uint8_t reserved1[16];        // 36
  uint32_t serverIp;            // 52  parent server IPv4, host order
  uint16_t serverPort;          // 56
  char serverPassword[42];      // 58  40 upper-case hex characters (SHA-1 digest)
  char serverUrl[256];          // 100 host name or dotted address
  char serial[42];              // 356
  uint16_t flags;               // 398
  uint8_t mac[6];               // 400
  uint16_t tcpRxWindow;         // 406
  uint16_t tcpTxWindow;         // 408
  char adminPassword[42];       // 410 administrator password digest
  uint16_t tcpMtu;              // 452 0 reads as 1458
  char agentIdShort[64];        // 454 at most 63 characters
  char agentNameFull[64];       // 518 at most 63 characters
  uint8_t reserved2[2];         // 582
  uint32_t webPort;             // 584 engine web server port
  char proxyUser[32];           // 588
  char proxyPassword[32];       // 620
  char proxyHost[256];          // 652 empty = no proxy
  uint16_t proxyPort;           // 908 0 reads as 80
  char agentIdFull[256];        // 910 at most 255 characters
  uint8_t reserved3[2];         // 1166
};
static_assert(sizeof(ConfigRecord) == CONFIG_RECORD_SIZE, "record layout");

// Image <-> record, little-endian on any host. Decoding forces a NUL into the last byte of
// every text field, so a crafted image cannot leave a text unterminated.
void EncodeConfigRecord(const ConfigRecord* record, uint8_t* image /* >= 1168 bytes */);
void DecodeConfigRecord(const uint8_t* image /* >= 1168 bytes */, ConfigRecord* record);

// ---- Record and file ----
// null: file input/output off from now on (stays off). A text: the directory; the path
// becomes directory + "/" + "lumoprobe.cfg".
void SetConfigDirectory(const char* directory);
const char* GetConfigDirectory();   // null when none was set
const char* GetConfigFilePath();    // "lumoprobe.cfg" by default; null while file-off
ConfigRecord* QVRAGetConfig();      // the process record, loaded on first use
ConfigRecord* LoadConfig(const uint8_t* image /* 4100 bytes or null */);
int32_t QVRAWriteCfg(uint8_t* image /* 4100 bytes; word 1024 gets the checksum */);
int32_t QVRAValidateCfg();          // 1 when the file image's checksum is right, else 0
uint32_t ComputeConfigChecksum(const uint8_t* image /* 4100 bytes */);
int32_t EnsureValidConfig();        // 1 valid; else writes the defaults and returns 0
int32_t WriteDefaultConfig();
int32_t SaveConfig();
int32_t WriteConfigImage(const ConfigRecord* record);
void OnConfigChanged();

// Default parent-server password: a setting (environment variable
// LPA_PARENT_SERVER_PASSWORD, or SetDefaultParentServerPassword) with a built-in default.
// Never logged. The digest is the 40-character upper-case SHA-1 text of it.
void SetDefaultParentServerPassword(const char* password);  // null restores the default
const char* GetDefaultParentServerPassword();
const char* GetDefaultParentServerDigest();

// ---- Field access (getters load the record on first use; setters change the record only) ----
uint32_t GetConfigIpAddress();
uint32_t GetConfigNetmask();
uint32_t GetConfigGateway();
uint32_t GetConfigDns1();
uint32_t GetConfigDns2();

uint32_t GetConfigServerIp();
uint16_t GetConfigServerPort();
const char* GetConfigServerPassword();
const char* GetConfigServerUrl();
void SetConfigServerUrl(const char* url);  // host part only, at most 255 characters

uint16_t GetConfigTcpRxWindow();
uint16_t GetConfigTcpTxWindow();
uint16_t GetConfigTcpMtu();

int32_t GetConfigFlag0();
int32_t GetConfigAutoFwUpdate();
int32_t GetConfigManualMss();
int32_t GetConfigSimTesting();
int32_t GetConfigNoNetMon();      // the remote-agent service decides while authorised
int32_t GetConfigNoWebConfig();   // also 1 while the authorised service said webconfig=no
void SetConfigNoWebConfig(int32_t off);
int32_t IsSimTestingAvailable();  // always 1

int32_t GetConfigWebPort();
void StoreConfigWebPort(uint32_t port);  // stores the engine web server port and saves

const char* GetConfigProxyHost();
uint16_t GetConfigProxyPort();    // 80 when stored as 0
const char* GetConfigProxyUser();
const char* GetConfigProxyPassword();
void SetConfigProxyHost(const char* host);
void SetConfigProxyUser(const char* user);
void SetConfigProxyPassword(const char* password);
void SetConfigProxyPort(uint32_t port);  // 65535 and above store 0
int32_t SetConfigProxy(const char* host, uint32_t port, const char* user, const char* password);

void SetConfigAgentName(const char* name);
// The same rules on a record of the caller's (a working copy that is checked before it is kept).
void SetServerUrlIn(ConfigRecord* record, const char* url);
void SetProxyHostIn(ConfigRecord* record, const char* host);
void SetProxyUserIn(ConfigRecord* record, const char* user);
void SetProxyPasswordIn(ConfigRecord* record, const char* password);
void SetAgentNameIn(ConfigRecord* record, const char* name);
void SetAgentIdIn(ConfigRecord* record, const char* id);
void SetConfigAgentId(const char* id);  // "computername..." (any case) = this host's name
const char* GetAgentNameField(ConfigRecord* record);
const char* GetAgentIdField(ConfigRecord* record);
const char* GetConfigAgentName();
const char* GetConfigAgentId();

const uint8_t* GetBoardMac();  // 6 bytes: 01:02:03:04:05:06
// The address the engine web server recorded, network byte order.
uint32_t GetWebServerAddress();
void SetWebServerAddress(uint32_t address);

// ---- Identity texts ----
const char* GetVersionText();  // "V3.0.0.39"
// Version text, "  Built: ", build date and time. Returns the length, or -1 when the buffer
// (at least 40 bytes) is too small.
int32_t FormatVersionBuilt(char* buffer, size_t size);
const char* GetSerialNumber();
// MakeSerialNumberDigest over GetSerialNumber(), computed once per process and kept.
const char* GetSerialNumberDigest();
const char* GetBoardSerial();
