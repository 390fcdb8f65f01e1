// Management messages as byte vectors: the magic and session gates, discover that opens a
// session only with the administration password, an information reply without digests that
// fits, and set requests that save all or nothing.
#include "engine/agent/remote/management.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/agent/web/admin_credential.h"
#include "engine/runtime/config_record.h"
#include "test/common/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

void U16(Bytes* b, uint16_t v) {
  b->push_back(static_cast<uint8_t>(v >> 8));
  b->push_back(static_cast<uint8_t>(v));
}
void U32(Bytes* b, uint32_t v) {
  U16(b, static_cast<uint16_t>(v >> 16));
  U16(b, static_cast<uint16_t>(v));
}
void Text(Bytes* b, const std::string& t) {
  U16(b, static_cast<uint16_t>(t.size()));
  b->insert(b->end(), t.begin(), t.end());
}
Bytes Head(uint16_t type, uint32_t session, uint32_t magic = kMgmtMagic) {
  Bytes b;
  U32(&b, magic);
  U16(&b, type);
  U32(&b, session);
  return b;
}
uint16_t ReplyType(const Bytes& r) { return r.size() >= 6 ? static_cast<uint16_t>(r[4] << 8 | r[5]) : 0; }
uint32_t ReplySession(const Bytes& r) {
  return r.size() >= 10 ? static_cast<uint32_t>(r[6]) << 24 | r[7] << 16 | r[8] << 8 | r[9] : 0;
}
// Tag -> raw value bytes of an information reply (texts: their bytes).
std::string FindText(const Bytes& r, uint16_t wanted) {
  size_t at = 10;
  while (at + 2 <= r.size()) {
    uint16_t tag = static_cast<uint16_t>(r[at] << 8 | r[at + 1]);
    at += 2;
    bool text = (tag <= 2) || (tag >= 8 && tag <= 9) || (tag >= 12 && tag <= 15) || tag == 17 ||
                (tag >= 20 && tag <= 22);
    bool u16 = tag == 11 || tag == 16 || tag == 18 || tag == 19 || (tag >= 23 && tag <= 25);
    if (text) {
      uint16_t n = static_cast<uint16_t>(r[at] << 8 | r[at + 1]);
      std::string v(r.begin() + static_cast<long>(at) + 2, r.begin() + static_cast<long>(at) + 2 + n);
      if (tag == wanted) return v;
      at += 2 + n;
    } else {
      if (tag == wanted) return "<number>";
      at += u16 ? 2 : 4;
    }
  }
  return "<missing>";
}

class Management : public ::testing::Test {
 protected:
  void SetUp() override {
    SetConfigDirectory(dir_.path().c_str());
    WriteDefaultConfig();
    ResetAdminCredential();
    SetAdminPbkdf2Iterations(1000);
    ResetMgmtSession();
  }
  void TearDown() override {
    ResetMgmtSession();
    ResetAdminCredential();
    SetAdminPbkdf2Iterations(0);
  }
  uint32_t Open() {
    Bytes request = Head(1, 0);
    Text(&request, "correct horse 9");
    Bytes reply;
    EXPECT_EQ(MgmtDispatch(request.data(), request.size(), &reply), 1);
    EXPECT_EQ(ReplyType(reply), 0x8001);
    return ReplySession(reply);
  }
  test_common::TempDir dir_{"lpa-mgmt"};
};

TEST_F(Management, DiscoverOpensASessionOnlyWithTheAdministrationPassword) {
  Bytes reply;
  Bytes request = Head(1, 0);
  Text(&request, "anything");
  // No administration password: never a session.
  ASSERT_EQ(MgmtDispatch(request.data(), request.size(), &reply), 1);
  EXPECT_EQ(ReplyType(reply), 0x9001);
  EXPECT_EQ(ReplySession(reply), 0u);
  EXPECT_EQ(GetMgmtSession(), 0u);
  ASSERT_EQ(SetAdminPassword("correct horse 9"), 0);
  ASSERT_EQ(MgmtDispatch(request.data(), request.size(), &reply), 1);
  EXPECT_EQ(ReplyType(reply), 0x9001);
  EXPECT_EQ(ReplySession(reply), 0u);
  Bytes bare = Head(1, 0);
  ASSERT_EQ(MgmtDispatch(bare.data(), bare.size(), &reply), 1);
  EXPECT_EQ(ReplyType(reply), 0x9001);
  uint32_t session = Open();
  EXPECT_NE(session, 0u);
  EXPECT_EQ(GetMgmtSession(), session);
  // Wrong magic: nothing at all.
  Bytes wrong = Head(2, session, 0x5AA97BDF);
  EXPECT_EQ(MgmtDispatch(wrong.data(), wrong.size(), &reply), 0);
  EXPECT_TRUE(reply.empty());
  // A short head.
  EXPECT_EQ(MgmtDispatch(wrong.data(), 9, &reply), 0);
}

TEST_F(Management, InformationNeedsTheSessionCarriesNoDigestsAndFits) {
  ASSERT_EQ(SetAdminPassword("correct horse 9"), 0);
  SetConfigAgentId(std::string(99, 'i').c_str());
  SetConfigServerUrl(std::string(99, 'u').c_str());
  uint32_t session = Open();
  Bytes reply;
  Bytes stale = Head(2, session + 1);
  EXPECT_EQ(MgmtDispatch(stale.data(), stale.size(), &reply), 0);
  EXPECT_TRUE(reply.empty());
  Bytes info = Head(2, session);
  ASSERT_EQ(MgmtDispatch(info.data(), info.size(), &reply), 1);
  EXPECT_EQ(ReplyType(reply), 0x8002);
  EXPECT_LT(reply.size(), kMgmtReplyRoom);
  EXPECT_EQ(FindText(reply, 12), "");
  EXPECT_EQ(FindText(reply, 20), "");
  EXPECT_EQ(FindText(reply, 9), std::string(99, 'i'));
  EXPECT_EQ(FindText(reply, 13), std::string(99, 'u'));
  EXPECT_EQ(FindText(reply, 25), "<number>") << "the last item must be there whole";
  Bytes stats = Head(11, session);
  ASSERT_EQ(MgmtDispatch(stats.data(), stats.size(), &reply), 1);
  EXPECT_EQ(ReplyType(reply), 0x800B);
  // Types without an answer.
  for (uint16_t type : {6, 7, 10, 12}) {
    Bytes other = Head(type, session);
    EXPECT_EQ(MgmtDispatch(other.data(), other.size(), &reply), 0) << type;
  }
}

TEST_F(Management, SetSavesAllOrNothing) {
  ASSERT_EQ(SetAdminPassword("correct horse 9"), 0);
  uint32_t session = Open();
  uint32_t ipBefore = QVRAGetConfig()->ipAddress;
  struct Case {
    const char* name;
    Bytes items;
  };
  Bytes inU32;  // ends inside a u32
  U16(&inU32, 3);
  U32(&inU32, 0x0A000001);
  U16(&inU32, 10);
  inU32.push_back(1);
  inU32.push_back(2);
  Bytes badMac;
  U16(&badMac, 3);
  U32(&badMac, 0x0A000001);
  U16(&badMac, 17);
  U32(&badMac, 5);
  for (int i = 0; i < 5; ++i) badMac.push_back(1);
  Bytes longText;
  U16(&longText, 3);
  U32(&longText, 0x0A000001);
  U16(&longText, 13);
  Text(&longText, std::string(100, 'h'));
  Bytes badFlag;
  U16(&badFlag, 3);
  U32(&badFlag, 0x0A000001);
  U16(&badFlag, 16);
  U16(&badFlag, 2);
  Case cases[] = {{"ends in a u32", inU32}, {"MAC of 5 bytes", badMac}, {"URL of 100", longText},
                  {"flag 2", badFlag}};
  for (const Case& c : cases) {
    Bytes request = Head(3, session);
    request.insert(request.end(), c.items.begin(), c.items.end());
    Bytes reply;
    ASSERT_EQ(MgmtDispatch(request.data(), request.size(), &reply), 1) << c.name;
    EXPECT_EQ(ReplyType(reply), 0x9003) << c.name;
    EXPECT_EQ(QVRAGetConfig()->ipAddress, ipBefore) << c.name;
  }
  Bytes good = Head(3, session);
  U16(&good, 3);
  U32(&good, 0x0A000001);
  U16(&good, 17);
  U32(&good, 6);
  for (uint8_t b : {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}) good.push_back(b);
  U16(&good, 23);
  U16(&good, 1400);
  U16(&good, 20);
  Text(&good, "0123456789ABCDEF0123456789ABCDEF01234567");  // dropped
  U16(&good, 999);  // ends the list
  Bytes reply;
  ASSERT_EQ(MgmtDispatch(good.data(), good.size(), &reply), 1);
  EXPECT_EQ(ReplyType(reply), 0x8003);
  EXPECT_EQ(QVRAGetConfig()->ipAddress, 0x0A000001u);
  EXPECT_EQ(QVRAGetConfig()->mac[0], 0x02);
  EXPECT_EQ(QVRAGetConfig()->tcpMtu, 1400);
  EXPECT_EQ(CheckAdminPassword("correct horse 9"), 1) << "a digest must not replace the password";
  // The file has the change too.
  LoadConfig(nullptr);
  EXPECT_EQ(QVRAGetConfig()->ipAddress, 0x0A000001u);
}

}  // namespace
