#include "engine/measure/dhcp_offer.h"

#include <cstring>

namespace {

constexpr uint8_t kCookie[4] = {99, 130, 83, 99};

uint32_t ReadBigEndian32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

}  // namespace

void PutDhcpXid(uint8_t* datagram, uint32_t xid) {
  for (int i = 0; i < 4; ++i) datagram[4 + i] = static_cast<uint8_t>(xid >> (8 * i));
}

uint32_t BuildDhcpDiscover(uint8_t* out, uint32_t room, uint32_t xid, const uint8_t* chaddr,
                           const uint32_t* codes, uint32_t count) {
  if (out == nullptr || room < kDhcpDiscoverBufferSize || count > kDhcpMaxRequestedOptions ||
      (count > 0 && codes == nullptr))
    return 0;
  std::memset(out, 0, room);
  out[0] = 1;  // BOOTREQUEST
  out[1] = 1;  // Ethernet
  out[2] = 6;
  PutDhcpXid(out, xid);
  out[10] = 0x80;  // broadcast: the client has no address to receive a unicast on
  if (chaddr != nullptr) std::memcpy(out + 28, chaddr, 6);
  std::memcpy(out + 236, kCookie, sizeof kCookie);
  uint32_t at = static_cast<uint32_t>(kDhcpOptionsOffset);
  out[at++] = kDhcpOptionMessageType;
  out[at++] = 1;
  out[at++] = 1;  // DHCPDISCOVER
  if (count > 0) {
    out[at++] = kDhcpOptionRequestList;
    out[at++] = static_cast<uint8_t>(count);
    for (uint32_t i = 0; i < count; ++i) out[at++] = static_cast<uint8_t>(codes[i]);
  }
  out[at++] = kDhcpOptionEnd;
  return at;
}

DhcpReply ParseDhcpReply(const uint8_t* data, size_t length, uint32_t xid, DhcpOfferInfo* info) {
  if (data == nullptr || length <= kDhcpShortReply) return DhcpReply::kNotForUs;
  uint8_t sent[8];
  PutDhcpXid(sent, xid);
  if (std::memcmp(data + 4, sent + 4, 4) != 0) return DhcpReply::kNotForUs;
  if (length < kDhcpMinOfferLength || std::memcmp(data + 236, kCookie, sizeof kCookie) != 0)
    return DhcpReply::kBadCookie;

  DhcpOfferInfo local;
  DhcpOfferInfo& out = info != nullptr ? *info : local;
  out = DhcpOfferInfo();
  bool accepted = false;
  size_t at = kDhcpOptionsOffset;
  while (at < length) {
    const uint8_t code = data[at];
    if (code == kDhcpOptionEnd) break;
    if (code == kDhcpOptionPad) {
      ++at;
      continue;
    }
    // Code, length and at least one value byte; the whole value inside the datagram.
    if (length - at < 3) break;
    const uint8_t optionLength = data[at + 1];
    if (static_cast<size_t>(optionLength) > length - at - 2) break;
    const uint8_t* value = data + at + 2;
    out.options.push_back({code, optionLength});
    if (code == kDhcpOptionMessageType && optionLength >= 1 && !accepted &&
        value[0] == kDhcpMessageOffer) {
      accepted = true;
    } else if (code == kDhcpOptionDns && optionLength >= 4) {
      out.dns = ReadBigEndian32(value);
    }
    at += 2 + static_cast<size_t>(optionLength);
  }
  if (!accepted) {
    out.dns = 0;
    return DhcpReply::kNotAnOffer;
  }
  out.offered = ReadBigEndian32(data + 16);
  out.server = ReadBigEndian32(data + 20);
  out.relay = ReadBigEndian32(data + 24);
  for (size_t i = 0; i < out.options.size(); ++i) {
    if (i > 0) out.received += '+';
    out.received += std::to_string(out.options[i].code);
  }
  return DhcpReply::kOffer;
}
