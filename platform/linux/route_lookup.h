// The route the kernel would take to an IPv4 host: the outgoing interface and the local address
// a connection to it would get. Asks the routing table over netlink (RTM_GETROUTE); where netlink
// is not available, connects a UDP socket (which sends nothing) and finds the interface holding
// the local address it was given. No child process, no packet.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

struct RouteLookupResult {
  std::string interfaceName;  // "lo", "eth0", ...
  std::string localAddress;   // dotted IPv4; empty when the kernel named none
};

// 0 with the result filled; -1 when there is no route (unreachable, prohibited) or the look-up
// failed. Waits at most kRouteLookupTimeoutMs. The destination is in network order.
constexpr int kRouteLookupTimeoutMs = 1000;
int32_t LookupRoute(const in_addr& destination, RouteLookupResult* out);

// The two ways on their own (LookupRoute tries netlink first).
int32_t LookupRouteNetlink(const in_addr& destination, RouteLookupResult* out);
int32_t LookupRouteUdpConnect(const in_addr& destination, RouteLookupResult* out);
