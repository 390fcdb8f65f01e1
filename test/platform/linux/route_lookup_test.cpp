#include "platform/linux/route_lookup.h"

#include <arpa/inet.h>

#include <string>

#include <gtest/gtest.h>

#include "test/netns/netns.h"

namespace {

in_addr Address(const std::string& text) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &a), 1) << text;
  return a;
}

using LookupFn = int32_t (*)(const in_addr&, RouteLookupResult*);

struct Way {
  const char* name;
  LookupFn lookup;
};
const Way kWays[] = {
    {"LookupRoute", LookupRoute},
    {"netlink", LookupRouteNetlink},
    {"udp-connect", LookupRouteUdpConnect},
};

TEST(RouteLookup, LoopbackRangeGoesOutOfLo) {
  for (const Way& way : kWays) {
    for (const char* host : {"127.0.0.1", "127.7.8.9"}) {
      RouteLookupResult result;
      ASSERT_EQ(way.lookup(Address(host), &result), 0) << way.name << " " << host;
      EXPECT_EQ(result.interfaceName, "lo") << way.name << " " << host;
      EXPECT_EQ(result.localAddress.rfind("127.", 0), 0u) << way.name << " " << result.localAddress;
    }
  }
}

TEST(RouteLookup, NullResultIsRefused) {
  for (const Way& way : kWays) EXPECT_EQ(way.lookup(Address("127.0.0.1"), nullptr), -1) << way.name;
}

// As root: the route to the far end of a veth pair leaves by the near end, with its address;
// inside the namespace, a host beyond its one subnet has no route at all, and an unreachable
// route is no route either.
TEST(RouteLookup, VethPairAndMissingRoutes) {
  if (std::string why = netns::MissingPrerequisite({"ip"}); !why.empty()) GTEST_SKIP() << why;
  netns::VethNamespace ns;
  ASSERT_TRUE(ns.Create()) << ns.error;

  for (const Way& way : kWays) {
    RouteLookupResult result;
    ASSERT_EQ(way.lookup(Address(ns.peerAddr), &result), 0) << way.name;
    EXPECT_EQ(result.interfaceName, ns.hostIf) << way.name;
    EXPECT_EQ(result.localAddress, ns.hostAddr) << way.name;
  }

  ASSERT_EQ(ns.Run("ip route add unreachable 10.232.0.0/16"), 0);
  netns::ScopedEnter inside(ns.name);
  ASSERT_TRUE(inside.ok());
  for (const Way& way : kWays) {
    RouteLookupResult result;
    ASSERT_EQ(way.lookup(Address(ns.hostAddr), &result), 0) << way.name;
    EXPECT_EQ(result.interfaceName, ns.peerIf) << way.name;
    EXPECT_EQ(result.localAddress, ns.peerAddr) << way.name;

    RouteLookupResult none;
    EXPECT_EQ(way.lookup(Address("192.0.2.1"), &none), -1) << way.name;    // no default route
    EXPECT_EQ(way.lookup(Address("10.232.1.1"), &none), -1) << way.name;   // unreachable route
    EXPECT_TRUE(none.interfaceName.empty()) << way.name;
  }
}

}  // namespace
