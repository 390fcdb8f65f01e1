// The DISCOVER's bytes and the reply parser on crafted datagrams, plus the options text.
#include "engine/measure/dhcp_offer.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/measure/dhcp_api.h"
#include "engine/measure/dhcp_test.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kXid = 0x11223344;

TEST(DhcpDiscover, LayoutAndLengthFollowTheRequestedOptions) {
  struct Case {
    std::vector<uint32_t> codes;
    uint32_t length;
  } cases[] = {
      {{}, 244},
      {{1, 3, 6}, 249},
      {{2, 42, 66, 129, 150, 159, 160, 1, 3, 54}, 256},
      {{12, 300}, 248},
  };
  for (const Case& c : cases) {
    Bytes out(kDhcpDiscoverBufferSize, 0xEE);
    const uint8_t mac[6] = {0, 0x11, 0x22, 0x33, 0x44, 0x55};
    const uint32_t n = BuildDhcpDiscover(out.data(), static_cast<uint32_t>(out.size()), kXid,
                                         c.codes.empty() ? mac : nullptr, c.codes.data(),
                                         static_cast<uint32_t>(c.codes.size()));
    SCOPED_TRACE(c.length);
    ASSERT_EQ(n, c.length);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 1);
    EXPECT_EQ(out[2], 6);
    EXPECT_EQ(out[3], 0);
    // xid least significant byte first; broadcast flag.
    EXPECT_EQ(Bytes(out.begin() + 4, out.begin() + 8), (Bytes{0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(out[10], 0x80);
    EXPECT_EQ(out[11], 0x00);
    if (c.codes.empty()) {
      EXPECT_EQ(Bytes(out.begin() + 28, out.begin() + 34), Bytes(mac, mac + 6));
    } else {
      EXPECT_EQ(Bytes(out.begin() + 28, out.begin() + 44), Bytes(16, 0));  // chaddr zeros
    }
    EXPECT_EQ(Bytes(out.begin() + 236, out.begin() + 243), (Bytes{99, 130, 83, 99, 53, 1, 1}));
    if (!c.codes.empty()) {
      EXPECT_EQ(out[243], 55);
      EXPECT_EQ(out[244], c.codes.size());
      for (size_t i = 0; i < c.codes.size(); ++i)
        EXPECT_EQ(out[245 + i], static_cast<uint8_t>(c.codes[i]));
    }
    EXPECT_EQ(out[n - 1], 255);
    EXPECT_EQ(out[n], 0);  // the rest of the buffer is zeroed, not sent
  }
}

TEST(DhcpDiscover, RefusesWhatOptionFiftyFiveCannotCarry) {
  Bytes out(kDhcpDiscoverBufferSize);
  std::vector<uint32_t> codes(255, 7);
  EXPECT_EQ(BuildDhcpDiscover(out.data(), kDhcpDiscoverBufferSize, kXid, nullptr, codes.data(), 255),
            244u + 2 + 255);
  codes.push_back(7);
  EXPECT_EQ(BuildDhcpDiscover(out.data(), kDhcpDiscoverBufferSize, kXid, nullptr, codes.data(), 256), 0u);
  EXPECT_EQ(BuildDhcpDiscover(out.data(), kDhcpDiscoverBufferSize - 1, kXid, nullptr, nullptr, 0), 0u);
}

TEST(DhcpRequestedOptions, DigitRunsAreCodesAndTheTextStartsAtTheFirstDigit) {
  struct Case {
    const char* text;
    std::vector<uint32_t> codes;
    const char* requested;  // null: none
    EngineError result;
  } cases[] = {
      {"1+3+6", {1, 3, 6}, "1+3+6", 0},
      {"x12,y300", {12, 300}, "12,y300", 0},
      {"abc", {}, nullptr, 0},
      {nullptr, {}, nullptr, 0},
      {"99999999999+5", {UINT32_MAX, 5}, "99999999999+5", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
    DhcpTest* test = AllocDhcpTest(c.text, nullptr);
    ASSERT_NE(test, nullptr);
    EXPECT_EQ(std::vector<uint32_t>(test->requested, test->requested + test->requestedCount), c.codes);
    const char* text = nullptr;
    EXPECT_EQ(GetDhcpTestOptionsRequested(test, &text), c.requested != nullptr ? 0 : ERR_NO_DATA);
    if (c.requested != nullptr) {
      EXPECT_STREQ(text, c.requested);
    }
    DeleteDhcpTest(test);
  }
  std::string many;
  for (int i = 0; i < 256; ++i) many += std::to_string(i % 250) + "+";
  EXPECT_EQ(AllocDhcpTest(many.c_str(), nullptr), nullptr);
  DhcpTest* test = nullptr;
  EXPECT_EQ(CreateDhcpTest(&test, many.c_str(), "s", 0, nullptr, -1), ERR_INVALID_PARAM);
  EXPECT_EQ(test, nullptr);
}

// ---- Replies ----

// A BOOTREPLY with the xid, yiaddr 10.77.0.55, siaddr 10.77.0.1, giaddr 10.77.0.9, the cookie
// and the given option bytes (nothing appended).
Bytes Reply(const Bytes& options, uint32_t xid = kXid) {
  Bytes d(240, 0);
  d[0] = 2;
  PutDhcpXid(d.data(), xid);
  const uint8_t yi[4] = {10, 77, 0, 55}, si[4] = {10, 77, 0, 1}, gi[4] = {10, 77, 0, 9};
  std::memcpy(&d[16], yi, 4);
  std::memcpy(&d[20], si, 4);
  std::memcpy(&d[24], gi, 4);
  const uint8_t cookie[4] = {99, 130, 83, 99};
  std::memcpy(&d[236], cookie, 4);
  d.insert(d.end(), options.begin(), options.end());
  return d;
}

const Bytes kOfferOptions = {53, 1, 2,  1, 4, 255, 255, 255, 0,  3, 4, 10, 77, 0, 1,
                             6,  8, 10, 77, 0, 53, 8, 8, 8, 8, 51, 4, 0, 0, 0, 120,
                             54, 4, 10, 77, 0, 1,  255};

TEST(DhcpReplyParser, OfferGivesAddressesDnsAndTheReceivedCodes) {
  DhcpOfferInfo info;
  const Bytes d = Reply(kOfferOptions);
  ASSERT_EQ(ParseDhcpReply(d.data(), d.size(), kXid, &info), DhcpReply::kOffer);
  EXPECT_EQ(info.received, "53+1+3+6+51+54");
  EXPECT_EQ(info.offered, 0x0A4D0037u);
  EXPECT_EQ(info.server, 0x0A4D0001u);
  EXPECT_EQ(info.relay, 0x0A4D0009u);
  EXPECT_EQ(info.dns, 0x0A4D0035u);  // the first address of option 6
  ASSERT_EQ(info.options.size(), 6u);
  EXPECT_EQ(info.options[3].code, 6);
  EXPECT_EQ(info.options[3].length, 8);
}

TEST(DhcpReplyParser, EachFaultOfTheDatagramHasItsOutcome) {
  Bytes padded = kOfferOptions;
  padded.insert(padded.begin(), {0, 0, 0});  // pads before the first option
  Bytes yiZero = Reply(kOfferOptions);
  std::memset(&yiZero[16], 0, 4);
  Bytes longShort = Reply({53, 1, 2, 1, 4, 255, 255, 255, 0, 255});
  longShort.resize(235);
  struct Case {
    const char* name;
    Bytes datagram;
    DhcpReply kind;
    const char* received;
    uint32_t dns;
  } cases[] = {
      {"pads", Reply(padded), DhcpReply::kOffer, "53+1+3+6+51+54", 0x0A4D0035u},
      {"another xid", Reply(kOfferOptions, kXid + 1), DhcpReply::kNotForUs, "", 0},
      {"235 bytes with our xid", longShort, DhcpReply::kNotForUs, "", 0},
      {"ack", Reply({53, 1, 5, 6, 4, 1, 2, 3, 4, 255}), DhcpReply::kNotAnOffer, "", 0},
      {"cookie", [] { Bytes b = Reply({53, 1, 2, 255}); b[238] = 0; return b; }(),
       DhcpReply::kBadCookie, "", 0},
      {"242 bytes", Reply({53, 1}), DhcpReply::kBadCookie, "", 0},
      {"no address offered", yiZero, DhcpReply::kOffer, "53+1+3+6+51+54", 0x0A4D0035u},
      // Option 6 cut by the end of the datagram: the walk ends before it.
      {"truncated dns", Reply({53, 1, 2, 6, 4, 10, 77}), DhcpReply::kOffer, "53", 0},
      {"short dns", Reply({53, 1, 2, 6, 3, 10, 77, 0, 255}), DhcpReply::kOffer, "53+6", 0},
      {"length past the end", Reply({53, 1, 2, 1, 200, 1, 2, 3}), DhcpReply::kOffer, "53", 0},
      // The offer type after an option whose length overruns is never reached.
      {"offer after an overrun", Reply({1, 250, 1, 2, 53, 1, 2}), DhcpReply::kNotAnOffer, "", 0},
      {"end first", Reply({255, 53, 1, 2}), DhcpReply::kNotAnOffer, "", 0},
      {"later option 6 replaces", Reply({53, 1, 2, 6, 4, 1, 1, 1, 1, 6, 4, 2, 2, 2, 2, 255}),
       DhcpReply::kOffer, "53+6+6", 0x02020202u},
      {"second type ignored", Reply({53, 1, 2, 53, 1, 5, 255}), DhcpReply::kOffer, "53+53", 0},
      {"empty type then offer", Reply({53, 0, 53, 1, 2, 255}), DhcpReply::kOffer, "53+53", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DhcpOfferInfo info;
    EXPECT_EQ(ParseDhcpReply(c.datagram.data(), c.datagram.size(), kXid, &info), c.kind);
    if (c.kind == DhcpReply::kOffer) {
      EXPECT_EQ(info.received, c.received);
      EXPECT_EQ(info.dns, c.dns);
    }
  }
  EXPECT_EQ(ParseDhcpReply(nullptr, 500, kXid, nullptr), DhcpReply::kNotForUs);
}

}  // namespace
