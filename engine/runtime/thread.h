// The engine's thread start: a thread that joins its starter's log capture.
#pragma once

#include <atomic>
#include <cstdint>

using EngineThreadFn = void* (*)(void*);

// Starts a thread running routine(argument). With join set, waits for it to end.
// A given running flag is set to 1 before anything else and back to 0 when the
// start fails. When the caller captures its log output, the new thread captures
// into the same chain from its first line on. Returns 1 started, 0 failed.
int32_t StartEngineThread(EngineThreadFn routine, void* argument, uint8_t join,
                          std::atomic<uint8_t>* running);
