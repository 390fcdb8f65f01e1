// Feeds arbitrary datagrams to the DHCP reply parser with the datagram's own xid (so the walk
// is reached) and with another one; every option it reports must lie inside the datagram, and
// its outcome must agree with what it reports. The input also picks requested codes for a
// DISCOVER, which must parse back as our own request and never as an offer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/measure/dhcp_offer.h"

namespace {

uint32_t XidOf(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  return static_cast<uint32_t>(data[4]) | (static_cast<uint32_t>(data[5]) << 8) |
         (static_cast<uint32_t>(data[6]) << 16) | (static_cast<uint32_t>(data[7]) << 24);
}

void CheckReply(const uint8_t* data, size_t size) {
  const uint32_t xid = XidOf(data, size);
  DhcpOfferInfo info;
  const DhcpReply kind = ParseDhcpReply(data, size, xid, &info);
  if (size <= kDhcpShortReply && kind != DhcpReply::kNotForUs) abort();
  if (size > kDhcpShortReply && ParseDhcpReply(data, size, xid + 1, nullptr) != DhcpReply::kNotForUs) abort();
  if (kind == DhcpReply::kNotForUs || kind == DhcpReply::kBadCookie) return;
  // The options walked fit between offset 240 and the end, each with its code and length.
  size_t bytes = 0;
  bool offerType = false, dnsSeen = false;
  for (const DhcpOption& o : info.options) {
    if (o.code == kDhcpOptionPad || o.code == kDhcpOptionEnd) abort();
    bytes += 2 + o.length;
    if (o.code == kDhcpOptionDns && o.length >= 4) dnsSeen = true;
    if (o.code == kDhcpOptionMessageType && o.length >= 1) offerType = true;
  }
  if (kDhcpOptionsOffset + bytes > size) abort();
  if (kind == DhcpReply::kOffer) {
    if (!offerType) abort();
    std::string joined;
    for (size_t i = 0; i < info.options.size(); ++i)
      joined += (i > 0 ? "+" : "") + std::to_string(info.options[i].code);
    if (joined != info.received) abort();
    if (info.dns != 0 && !dnsSeen) abort();
  } else if (info.dns != 0 || !info.received.empty()) {
    abort();
  }
}

void CheckDiscover(const uint8_t* data, size_t size) {
  std::vector<uint32_t> codes;
  for (size_t i = 0; i < size && codes.size() < 300; i += 2) codes.push_back(data[i] | (i + 1 < size ? data[i + 1] << 8 : 0));
  uint8_t buffer[kDhcpDiscoverBufferSize];
  const uint32_t xid = XidOf(data, size);
  const uint32_t n = BuildDhcpDiscover(buffer, sizeof buffer, xid, nullptr, codes.data(),
                                       static_cast<uint32_t>(codes.size()));
  if (codes.size() > kDhcpMaxRequestedOptions) {
    if (n != 0) abort();
    return;
  }
  if (n != 244 + (codes.empty() ? 0 : 2 + codes.size())) abort();
  DhcpOfferInfo info;
  if (ParseDhcpReply(buffer, n, xid, &info) != DhcpReply::kNotAnOffer) abort();
  if (info.options.empty() || info.options[0].code != kDhcpOptionMessageType) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kDhcpReceiveBufferSize) size = kDhcpReceiveBufferSize;
  CheckReply(data, size);
  CheckDiscover(data, size);
  return 0;
}
