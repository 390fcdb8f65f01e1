// The listening registry: every port the engine's servers listen on, so that servers and the
// firewall responder can find each other's sockets. A list owned by one component (the firewall
// responder keeps its own) is guarded by its owner; the engine-wide registry has its own mutex.
#pragma once

#include <cstdint>

constexpr uint32_t LISTEN_PROTOCOL_TCP = 0;
constexpr uint32_t LISTEN_PROTOCOL_UDP = 1;
constexpr int32_t kListenDefaultIdleTimeoutMs = 20000;  // a negative time-out given becomes this

// A record that an owner attaches to an entry; every such record begins with its next pointer.
struct ListenAttachedRecord {
  ListenAttachedRecord* next;
};

// One listening socket; zero-filled, freed by ListenPortListRemove.
struct ListenPortEntry {
  ListenPortEntry* next;
  int32_t descriptor;
  ListenAttachedRecord* attached;  // freed with the entry (each record allocated with malloc)
  uint32_t port;
  uint32_t protocol;      // LISTEN_PROTOCOL_TCP or LISTEN_PROTOCOL_UDP
  uint32_t address;       // IPv4 host order; 0 = any
  int32_t idleTimeoutMs;  // 0 = none
  uint32_t lastActivity;  // GetMsClock when added or last found
};

// ---- Lists owned by their caller (no locking here) ----

// The entry a Find would return (its activity refreshed), or a new one at the head of *head; null
// when the allocation fails.
ListenPortEntry* ListenPortListAdd(ListenPortEntry** head, int32_t descriptor, uint32_t port,
                                   uint32_t protocol, uint32_t address, int32_t idleTimeoutMs);
// The first entry of that port and protocol whose address is 0, equals address, or address is 0;
// its last activity becomes now.
ListenPortEntry* ListenPortListFind(ListenPortEntry** head, uint32_t port, uint32_t protocol,
                                    uint32_t address);
// Unlinks the entry and frees it with its attached records; nothing when it is not in the list.
void ListenPortListRemove(ListenPortEntry** head, ListenPortEntry* entry);
// Frees every record of the chain and clears the head.
void FreeRecordChain(ListenAttachedRecord** head);

// ---- The engine-wide registry ----

// Adds (or finds) the entry with no idle time-out; the entry stays valid until it is unregistered.
ListenPortEntry* RegisterListenPort(int32_t descriptor, uint32_t port, uint32_t protocol,
                                    uint32_t address);
// A copy of the matching entry (next and attached cleared), taken under the registry mutex, so
// that a concurrent unregister cannot free what the caller reads. False when none matches.
bool FindListenPort(uint32_t port, uint32_t protocol, uint32_t address, ListenPortEntry* out);
void UnregisterListenPort(ListenPortEntry* entry);
