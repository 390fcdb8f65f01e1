#include "engine/runtime/listen_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

struct ListOwner {
  ListenPortEntry* head = nullptr;
  ~ListOwner() {
    while (head != nullptr) ListenPortListRemove(&head, head);
  }
};

TEST(ListenPortList, FindMatchesAnyAddressAndKeepsProtocolsApart) {
  ListOwner list;
  ListenPortEntry* any = ListenPortListAdd(&list.head, 7, 5000, LISTEN_PROTOCOL_TCP, 0, -1);
  ASSERT_NE(any, nullptr);
  EXPECT_EQ(any->idleTimeoutMs, kListenDefaultIdleTimeoutMs);
  // An entry on any address serves a lookup for a given one; the same triple is not added twice.
  EXPECT_EQ(ListenPortListFind(&list.head, 5000, LISTEN_PROTOCOL_TCP, 0x0A000001), any);
  EXPECT_EQ(ListenPortListAdd(&list.head, 8, 5000, LISTEN_PROTOCOL_TCP, 0, 0), any);
  EXPECT_EQ(ListenPortListFind(&list.head, 5000, LISTEN_PROTOCOL_UDP, 0), nullptr);

  ListenPortEntry* bound = ListenPortListAdd(&list.head, 9, 6000, LISTEN_PROTOCOL_UDP, 0x7F000001, 0);
  ASSERT_NE(bound, nullptr);
  EXPECT_EQ(ListenPortListFind(&list.head, 6000, LISTEN_PROTOCOL_UDP, 0x7F000002), nullptr);
  EXPECT_EQ(ListenPortListFind(&list.head, 6000, LISTEN_PROTOCOL_UDP, 0), bound);
  EXPECT_EQ(bound->idleTimeoutMs, 0);
}

TEST(ListenPortList, RemoveFreesAttachedRecordsAndIgnoresStrangers) {
  ListOwner list;
  ListenPortEntry* entry = ListenPortListAdd(&list.head, 3, 80, LISTEN_PROTOCOL_TCP, 0, 0);
  ASSERT_NE(entry, nullptr);
  for (int i = 0; i < 3; ++i) {
    auto* r = static_cast<ListenAttachedRecord*>(calloc(1, 64));
    r->next = entry->attached;
    entry->attached = r;
  }
  ListenPortEntry stranger{};
  ListenPortListRemove(&list.head, &stranger);  // not in the list: nothing happens
  EXPECT_EQ(list.head, entry);
  ListenPortListRemove(&list.head, entry);  // LeakSanitizer checks the chain went with it
  EXPECT_EQ(list.head, nullptr);
}

// Lookups hand out copies, so an unregister on another thread never frees what a reader holds.
TEST(ListenRegistry, CopiesSurviveConcurrentUnregister) {
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int i = 0; i < 2000; ++i) {
      ListenPortEntry* e = RegisterListenPort(i, 41000, LISTEN_PROTOCOL_UDP, 0);
      UnregisterListenPort(e);
    }
    stop = true;
  });
  int seen = 0;
  for (int i = 0; i < 200000 && !stop.load(); ++i) {
    ListenPortEntry copy{};
    if (FindListenPort(41000, LISTEN_PROTOCOL_UDP, 0x7F000001, &copy)) {
      EXPECT_EQ(copy.port, 41000u);
      EXPECT_EQ(copy.next, nullptr);
      ++seen;
    }
  }
  churn.join();
  EXPECT_FALSE(FindListenPort(41000, LISTEN_PROTOCOL_UDP, 0, nullptr));
  (void)seen;
}

}  // namespace
