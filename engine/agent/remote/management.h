// The management protocol: binary request/reply messages (big-endian; head: u32 magic
// 0x5AA97BDE, u16 type, u32 session) for discovering an agent and reading or changing its
// configuration. No transport carries it; a transport must authenticate its peers first.
//
// A session opens only when discover carries the administration password, and never while no
// administration password is set. Replies never carry password digests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint32_t kMgmtMagic = 0x5AA97BDEu;
// Room for the largest reply (the information reply with every text at its limit).
constexpr size_t kMgmtReplyRoom = 1024;

// One request; 1 and the reply in *reply when one was built, 0 (reply empty) otherwise.
int32_t MgmtDispatch(const uint8_t* request, size_t length, std::vector<uint8_t>* reply);

// The current session id (0: none).
uint32_t GetMgmtSession();
// Closes the session (tests).
void ResetMgmtSession();
// The restart request set by restart and defaults (0/1); nothing on Linux acts on it.
uint8_t GetMgmtRestartRequest();
// Opens a session without discover (fuzzing and tests only).
void SetMgmtSessionForTest(uint32_t session);
