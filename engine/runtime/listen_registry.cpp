#include "engine/runtime/listen_registry.h"

#include <cstdlib>
#include <mutex>

#include "engine/runtime/clock.h"

namespace {

std::mutex gRegistryMutex;
ListenPortEntry* gRegistry = nullptr;

}  // namespace

ListenPortEntry* ListenPortListFind(ListenPortEntry** head, uint32_t port, uint32_t protocol,
                                    uint32_t address) {
  if (head == nullptr) return nullptr;
  for (ListenPortEntry* e = *head; e != nullptr; e = e->next) {
    if (e->port != port || e->protocol != protocol) continue;
    if (e->address == 0 || address == 0 || e->address == address) {
      e->lastActivity = GetMsClock();
      return e;
    }
  }
  return nullptr;
}

ListenPortEntry* ListenPortListAdd(ListenPortEntry** head, int32_t descriptor, uint32_t port,
                                   uint32_t protocol, uint32_t address, int32_t idleTimeoutMs) {
  if (head == nullptr) return nullptr;
  if (ListenPortEntry* found = ListenPortListFind(head, port, protocol, address)) return found;
  auto* entry = static_cast<ListenPortEntry*>(calloc(1, sizeof(ListenPortEntry)));
  if (entry == nullptr) return nullptr;
  entry->descriptor = descriptor;
  entry->port = port;
  entry->protocol = protocol;
  entry->address = address;
  entry->idleTimeoutMs = idleTimeoutMs < 0 ? kListenDefaultIdleTimeoutMs : idleTimeoutMs;
  entry->lastActivity = GetMsClock();
  entry->next = *head;
  *head = entry;
  return entry;
}

void FreeRecordChain(ListenAttachedRecord** head) {
  if (head == nullptr) return;
  ListenAttachedRecord* r = *head;
  while (r != nullptr) {
    ListenAttachedRecord* next = r->next;
    free(r);
    r = next;
  }
  *head = nullptr;
}

void ListenPortListRemove(ListenPortEntry** head, ListenPortEntry* entry) {
  if (head == nullptr || entry == nullptr) return;
  for (ListenPortEntry** link = head; *link != nullptr; link = &(*link)->next) {
    if (*link != entry) continue;
    *link = entry->next;
    FreeRecordChain(&entry->attached);
    free(entry);
    return;
  }
}

ListenPortEntry* RegisterListenPort(int32_t descriptor, uint32_t port, uint32_t protocol,
                                    uint32_t address) {
  std::lock_guard<std::mutex> lock(gRegistryMutex);
  return ListenPortListAdd(&gRegistry, descriptor, port, protocol, address, 0);
}

bool FindListenPort(uint32_t port, uint32_t protocol, uint32_t address, ListenPortEntry* out) {
  std::lock_guard<std::mutex> lock(gRegistryMutex);
  ListenPortEntry* found = ListenPortListFind(&gRegistry, port, protocol, address);
  if (found == nullptr) return false;
  if (out != nullptr) {
    *out = *found;
    out->next = nullptr;
    out->attached = nullptr;
  }
  return true;
}

void UnregisterListenPort(ListenPortEntry* entry) {
  std::lock_guard<std::mutex> lock(gRegistryMutex);
  ListenPortListRemove(&gRegistry, entry);
}
