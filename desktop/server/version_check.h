// What the version check (LPBTestInstance::VersionCheck, page command 09/249) found out, for
// the dispatcher's later answers and the drivers' audit headers.
#pragma once

#include <atomic>
#include <cstdint>

extern std::atomic<int32_t> PageMinVersion;          // 0 until the first 09/249
extern std::atomic<int32_t> PageMaxVersion;          // 0 until the first 09/249
extern std::atomic<int32_t> CurrentVersionNumber;    // 0 until the first 09/249, then 560
extern std::atomic<int32_t> CurrentBuildNumber;      // 0 until the first 09/249, then 56001
extern std::atomic<uint8_t> CanProceedWithoutUpdate;  // 0 until a check sets it

// Update-restart helpers (no caller in the agent).
// Waits up to 60 s (10 ms polls) for "appupdate" to appear in the working directory and
// returns as soon as it has; otherwise starts the agent again (RequestAgentStart).
void AwaitAppUpdateOrRestartAgent();
// Stops the agent after 2 s (RequestAgentStop).
void StopAgentAfterDelay();
