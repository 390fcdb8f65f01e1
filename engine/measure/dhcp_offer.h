// The DHCP probe's two datagrams, apart from any socket: building the DHCPDISCOVER (RFC 2131)
// and reading a reply that may be a DHCPOFFER. Both are pure functions over byte buffers, so
// the parser can be fed anything a network peer may send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t kDhcpDiscoverBufferSize = 748;
constexpr uint32_t kDhcpReceiveBufferSize = 1236;
// Option 55 carries its count in one byte.
constexpr uint32_t kDhcpMaxRequestedOptions = 255;
// A reply of this size or less is not for us, whatever its xid.
constexpr size_t kDhcpShortReply = 235;
// Fixed fields, cookie and the three bytes of one option.
constexpr size_t kDhcpMinOfferLength = 243;
constexpr size_t kDhcpOptionsOffset = 240;
constexpr uint32_t kDhcpXidBase = 1942634789u;

constexpr uint8_t kDhcpOptionPad = 0;
constexpr uint8_t kDhcpOptionDns = 6;
constexpr uint8_t kDhcpOptionMessageType = 53;
constexpr uint8_t kDhcpOptionRequestList = 55;
constexpr uint8_t kDhcpOptionEnd = 255;
constexpr uint8_t kDhcpMessageOffer = 2;

// Writes the DISCOVER into out (room bytes, zeroed first) and returns the datagram's length:
// 244 bytes plus 2 + count when codes are requested. chaddr: six bytes or null (zeros).
// 0 when room is below kDhcpDiscoverBufferSize or count above kDhcpMaxRequestedOptions.
uint32_t BuildDhcpDiscover(uint8_t* out, uint32_t room, uint32_t xid, const uint8_t* chaddr,
                           const uint32_t* codes, uint32_t count);

// The xid as it travels: least significant byte first at offset 4.
void PutDhcpXid(uint8_t* datagram, uint32_t xid);

enum class DhcpReply {
  kNotForUs,    // 235 bytes or fewer, or another xid
  kBadCookie,   // shorter than 243 bytes or a wrong magic cookie
  kNotAnOffer,  // no option 53 with value 2: the wait goes on
  kOffer,       // accepted
};

struct DhcpOption {
  uint8_t code;
  uint8_t length;
};

struct DhcpOfferInfo {
  uint32_t offered = 0;  // yiaddr, host order
  uint32_t server = 0;   // siaddr
  uint32_t relay = 0;    // giaddr
  uint32_t dns = 0;      // first address of the last option 6; 0 = none
  std::vector<DhcpOption> options;  // every option walked, in order (pads and end left out)
  std::string received;  // the option codes in decimal joined by '+'; only for an offer
};

// Reads a datagram that arrived on the client port. The xid is compared first, then the
// length and cookie; the options are walked from offset 240 while each one lies wholly inside
// the datagram (an option whose length runs past the end ends the walk). Code 0 is a one-byte
// pad, code 255 ends the walk. info (may be null) gets the walk for every answer past the
// cookie check, and the addresses and received text for an offer.
DhcpReply ParseDhcpReply(const uint8_t* data, size_t length, uint32_t xid, DhcpOfferInfo* info);
