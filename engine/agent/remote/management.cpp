#include "engine/agent/remote/management.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/agent/web/admin_credential.h"
#include "engine/runtime/agent_state.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/config_record.h"

namespace {

std::atomic<uint32_t> g_session{0};
std::atomic<uint8_t> g_restart{0};

constexpr size_t kNameLimit = 99;
constexpr size_t kDigestLimit = 41;

class Reader {
 public:
  Reader(const uint8_t* data, size_t length) : data_(data), length_(length) {}
  bool U16(uint16_t* out) {
    if (length_ - at_ < 2 || at_ > length_) return false;
    *out = static_cast<uint16_t>(data_[at_] << 8 | data_[at_ + 1]);
    at_ += 2;
    return true;
  }
  bool U32(uint32_t* out) {
    if (length_ - at_ < 4 || at_ > length_) return false;
    *out = static_cast<uint32_t>(data_[at_]) << 24 | static_cast<uint32_t>(data_[at_ + 1]) << 16 |
           static_cast<uint32_t>(data_[at_ + 2]) << 8 | data_[at_ + 3];
    at_ += 4;
    return true;
  }
  bool Bytes(size_t n, std::string* out) {
    if (length_ - at_ < n || at_ > length_) return false;
    out->assign(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return true;
  }
  // A u16-length text of at most limit bytes, without NUL bytes.
  bool Text(size_t limit, std::string* out) {
    uint16_t n = 0;
    if (!U16(&n) || n > limit || !Bytes(n, out)) return false;
    return out->find('\0') == std::string::npos;
  }
  bool AtEnd() const { return at_ >= length_; }

 private:
  const uint8_t* data_;
  size_t length_;
  size_t at_ = 0;
};

class Writer {
 public:
  explicit Writer(std::vector<uint8_t>* out) : out_(out) { out_->clear(); }
  void U16(uint16_t v) {
    Put(static_cast<uint8_t>(v >> 8));
    Put(static_cast<uint8_t>(v));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v >> 16));
    U16(static_cast<uint16_t>(v));
  }
  void Head(uint16_t type) {
    U32(kMgmtMagic);
    U16(type);
    U32(g_session.load());
  }
  void TagU32(uint16_t tag, uint32_t v) {
    U16(tag);
    U32(v);
  }
  void TagU16(uint16_t tag, uint16_t v) {
    U16(tag);
    U16(v);
  }
  void TagText(uint16_t tag, const char* text, size_t limit) {
    size_t n = text ? strnlen(text, limit) : 0;
    U16(tag);
    U16(static_cast<uint16_t>(n));
    for (size_t i = 0; i < n; ++i) Put(static_cast<uint8_t>(text[i]));
  }
  void TagBytes(uint16_t tag, const uint8_t* bytes, uint16_t n) {
    U16(tag);
    U16(n);
    for (uint16_t i = 0; i < n; ++i) Put(bytes[i]);
  }

 private:
  void Put(uint8_t b) {
    if (out_->size() < kMgmtReplyRoom) out_->push_back(b);
  }
  std::vector<uint8_t>* out_;
};

void VersionText(char* out, size_t size) {
  if (FormatVersionBuilt(out, size) < 0) snprintf(out, size, "%s", GetVersionText());
}

void InfoReply(Writer& w) {
  const ConfigRecord& c = *QVRAGetConfig();
  char version[96];
  VersionText(version, sizeof version);
  w.Head(0x8002);
  w.TagText(1, "Prototype", kNameLimit);
  w.TagText(2, version, sizeof version);
  w.TagU32(3, c.ipAddress);
  w.TagU32(4, c.netmask);
  w.TagU32(5, c.gateway);
  w.TagU32(6, c.dns1);
  w.TagU32(7, c.dns2);
  w.TagText(8, GetConfigAgentName(), kNameLimit);
  w.TagText(9, GetConfigAgentId(), kNameLimit);
  w.TagText(14, GetSerialNumber(), kDigestLimit);
  w.TagU32(10, c.serverIp);
  w.TagU16(11, c.serverPort);
  w.TagText(12, "", 0);  // digests are password-equivalent: never sent
  w.TagText(20, "", 0);
  w.TagText(13, c.serverUrl, kNameLimit);
  w.TagU16(16, (c.flags & CONFIG_FLAG0) ? 1 : 0);
  w.TagU32(1000, GetUptimeSeconds());
  w.TagBytes(17, c.mac, 6);
  w.TagU16(18, c.tcpRxWindow);
  w.TagU16(19, c.tcpTxWindow);
  w.TagU16(23, c.tcpMtu);
  w.TagU16(24, (c.flags & CONFIG_FLAG_AUTO_FW) ? 1 : 0);
  w.TagU16(25, (c.flags & CONFIG_FLAG_MANUAL_MSS) ? 1 : 0);
}

// "key=value&..." of the last results; -1 when missing.
uint32_t LastResult(const std::string& text, const char* key) {
  std::string k = std::string(key) + "=";
  size_t at = 0;
  while ((at = text.find(k, at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '&') {
      long long v = strtoll(text.c_str() + at + k.size(), nullptr, 10);
      return static_cast<uint32_t>(v);
    }
    at += k.size();
  }
  return 0xFFFFFFFFu;
}

void StatsReply(Writer& w) {
  char version[96];
  VersionText(version, sizeof version);
  std::string last = GetAgentLastResults();
  w.Head(0x800B);
  w.TagText(2, version, sizeof version);
  w.TagU32(1000, GetUptimeSeconds());
  w.TagU32(1001, GetRunsCompleted());
  w.TagU32(1002, LastResult(last, "rttmin"));
  uint32_t up = LastResult(last, "upkbps");
  uint32_t down = LastResult(last, "downkbps");
  w.TagU32(1005, up == 0xFFFFFFFFu ? up : up * 1000u);
  w.TagU32(1006, LastResult(last, "uplinekbps"));
  w.TagU32(1003, down == 0xFFFFFFFFu ? down : down * 1000u);
  w.TagU32(1004, LastResult(last, "downlinekbps"));
}

void CopyText(char* field, size_t size, const std::string& value) {
  memset(field, 0, size);
  memcpy(field, value.data(), value.size() < size - 1 ? value.size() : size - 1);
}

void SetFlag(ConfigRecord* c, uint16_t bit, uint16_t on) {
  c->flags = static_cast<uint16_t>(on ? (c->flags | bit) : (c->flags & ~bit));
}

// Every item is checked before anything is kept: a bad or short item saves nothing.
int32_t SetConfig(Reader& r) {
  ConfigRecord copy = *QVRAGetConfig();
  for (int items = 0; items < 64 && !r.AtEnd(); ++items) {
    uint16_t tag = 0;
    if (!r.U16(&tag)) return 0;
    if (tag < 3 || tag > 25) break;
    uint32_t v32 = 0;
    uint16_t v16 = 0;
    std::string text;
    switch (tag) {
      case 3: case 4: case 5: case 6: case 7: case 10:
        if (!r.U32(&v32)) return 0;
        if (tag == 3) copy.ipAddress = v32;
        if (tag == 4) copy.netmask = v32;
        if (tag == 5) copy.gateway = v32;
        if (tag == 6) copy.dns1 = v32;
        if (tag == 7) copy.dns2 = v32;
        if (tag == 10) copy.serverIp = v32;
        break;
      case 8:
        if (!r.Text(63, &text)) return 0;
        SetAgentNameIn(&copy, text.c_str());
        break;
      case 9:
        if (!r.Text(kNameLimit, &text)) return 0;
        SetAgentIdIn(&copy, text.c_str());
        break;
      case 11:
        if (!r.U16(&v16)) return 0;
        copy.serverPort = v16;
        break;
      case 12:
        if (!r.Text(kDigestLimit - 1, &text)) return 0;
        if (!text.empty()) CopyText(copy.serverPassword, sizeof copy.serverPassword, text);
        break;
      case 13:
        if (!r.Text(kNameLimit, &text)) return 0;
        SetServerUrlIn(&copy, text.c_str());
        break;
      case 14:
        if (!r.Text(kDigestLimit - 1, &text)) return 0;
        if (copy.serial[0] == '\0') CopyText(copy.serial, sizeof copy.serial, text);
        break;
      case 15:
        if (!r.Text(kDigestLimit, &text)) return 0;
        break;
      case 16: case 24: case 25:
        if (!r.U16(&v16) || v16 > 1) return 0;
        SetFlag(&copy, tag == 16 ? CONFIG_FLAG0 : tag == 24 ? CONFIG_FLAG_AUTO_FW : CONFIG_FLAG_MANUAL_MSS, v16);
        break;
      case 17: {
        if (!r.U32(&v32) || v32 != 6 || !r.Bytes(6, &text)) return 0;
        memcpy(copy.mac, text.data(), 6);
        break;
      }
      case 18:
        if (!r.U16(&v16)) return 0;
        copy.tcpRxWindow = v16;
        break;
      case 19:
        if (!r.U16(&v16)) return 0;
        copy.tcpTxWindow = v16;
        break;
      case 20:
        // The administration password is a salted key set through its own command; a digest
        // handed in here is read and dropped.
        if (!r.Text(kDigestLimit, &text)) return 0;
        break;
      case 23:
        if (!r.U16(&v16)) return 0;
        copy.tcpMtu = v16;
        break;
      default:
        return 0;
    }
  }
  if (!WriteConfigImage(&copy)) return 0;
  *QVRAGetConfig() = copy;
  OnConfigChanged();
  return 1;
}

uint32_t NewSessionId() {
  uint32_t id = 0;
  for (int i = 0; i < 8 && id == 0; ++i) {
    if (getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) id = 0;
  }
  return id;
}

}  // namespace

uint32_t GetMgmtSession() { return g_session.load(); }
void ResetMgmtSession() {
  g_session.store(0);
  g_restart.store(0);
}
uint8_t GetMgmtRestartRequest() { return g_restart.load(); }

int32_t MgmtDispatch(const uint8_t* request, size_t length, std::vector<uint8_t>* reply) {
  reply->clear();
  if (request == nullptr) return 0;
  Reader r(request, length);
  uint32_t magic = 0, session = 0;
  uint16_t type = 0;
  if (!r.U32(&magic) || !r.U16(&type) || !r.U32(&session) || magic != kMgmtMagic) return 0;
  Writer w(reply);
  if (type == 1) {
    std::string password;
    bool passed = false;
    // discover: the password as a text (u16 length and bytes) after the head.
    if (r.Text(kAdminPasswordMaxLength, &password) && !password.empty()) {
      passed = HasAdminPassword() && CheckAdminPassword(password.c_str()) == 1;
    }
    std::fill(password.begin(), password.end(), '\0');
    if (!passed) {
      g_session.store(0);
      w.Head(0x9001);
      return 1;
    }
    uint32_t id = NewSessionId();
    if (id == 0) return 0;
    g_session.store(id);
    char version[96];
    VersionText(version, sizeof version);
    w.Head(0x8001);
    w.TagText(21, "LPB", kNameLimit);
    w.TagText(22, "QVRA", kNameLimit);
    w.TagText(2, version, sizeof version);
    return 1;
  }
  if (type < 2 || type > 11 || g_session.load() == 0 || session != g_session.load()) return 0;
  switch (type) {
    case 2:
      InfoReply(w);
      return 1;
    case 3:
      w.Head(SetConfig(r) ? 0x8003 : 0x9003);
      return 1;
    case 4:
      g_restart.store(1);
      w.Head(0x8004);
      return 1;
    case 5:
      WriteDefaultConfig();
      g_restart.store(1);
      w.Head(0x8005);
      return 1;
    case 11:
      StatsReply(w);
      return 1;
    default:
      return 0;
  }
}

void SetMgmtSessionForTest(uint32_t session) { g_session.store(session); }
