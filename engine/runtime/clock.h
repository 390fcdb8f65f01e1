// Lowest engine services: millisecond clock, sleeps, integer rounding helpers,
// thread identity, run-once flag, random filler, intrusive FIFO list and the
// process-wide location record. Its code needs no other engine file.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <ctime>

#include "engine/runtime/thread.h"  // IWYU pragma: export

// ---- Clock and sleeps ------------------------------------------------------

// Milliseconds held in 32 bits; wraps about every 49.7 days. Only differences
// (unsigned 32-bit subtraction) are meaningful. Based on CLOCK_MONOTONIC so that a
// wall-clock step never corrupts a measured interval.
uint32_t GetMsClock();

// Whole seconds since the first call (that call takes the base and returns 0).
uint32_t GetUptimeSeconds();

// Milliseconds since the engine's millisecond base; the first call takes the base
// (and the uptime base with it) and returns 0.
uint32_t GetEngineMs();

// Restarts the millisecond base at now; the uptime base is left alone.
void ResetEngineClock();

// Suspends the caller for the full ms milliseconds, also when signals interrupt.
void SleepMs(uint32_t ms);

// Test hooks: replace the millisecond reading (GetMsClock) and the monotonic
// seconds reading (uptime and location expiry). Null restores the real clock.
using MsClockSource = uint32_t (*)();
using SecondsSource = int64_t (*)();
void SetMsClockSourceForTest(MsClockSource source);
void SetSecondsSourceForTest(SecondsSource source);
// Forgets both clock bases so that the next GetEngineMs / GetUptimeSeconds
// behave as first calls again.
void ResetClockBasesForTest();

// ---- Integer helpers (unsigned 32-bit results) -----------------------------

// a * b / c rounded half up. b == 0 uses a in place of the product; c == 0 gives
// 0x7FFFFFFF / b (0x7FFFFFFF when b is 0 too). Results above 0xFFFFFFFF saturate.
uint32_t RoundedMulDiv(uint32_t a, uint32_t b, uint32_t c);

// The same with the multiplier last: a * b / c.
uint32_t RoundedRatio(uint32_t a, uint32_t c, uint32_t b);

// n >= 1: logical shift right by n (0 from 32 on); n <= -1: rotate left by -n
// (modulo 32); n == 0: unchanged.
uint32_t ShiftOrRotate(uint32_t value, int32_t n);

// ---- Threads ---------------------------------------------------------------

// The thread start sits above the log (a new thread joins its starter's capture):
// it is in thread.h, which comes with this header.

using EngineThreadId = pthread_t;

// The caller's identity (full pthread_t; compare with SameThread).
EngineThreadId GetThreadId();
bool SameThread(EngineThreadId a, EngineThreadId b);

// 1 on the first call in the process, 0 on every later call.
int32_t TakeRunOnceFlag();

// ---- Random filler ---------------------------------------------------------

// n bytes (zero-filled, then each the low byte of rand()); release with free().
// Null when n < 0 or the allocation fails.
uint8_t* MakeRandomBytes(int32_t n);

// The shared filler with at least n bytes. Owned by the engine and never freed:
// when a larger one replaces it, the old one stays valid for readers still using
// it. Null when no buffer could be made (tried again on the next call).
uint8_t* GetRandomBuffer(int32_t n);

// ---- Intrusive FIFO list (no locking of its own) ---------------------------

// A node's first field must be the link (embed FifoNode first, or derive from it).
struct FifoNode {
  FifoNode* next;
};

struct FifoList {
  FifoNode* head;
  FifoNode* tail;
  int32_t count;
  int32_t maxCount;  // highest count ever reached
  int32_t minCount;  // lowest count reached after a removal
};

void FifoPushBack(FifoList* list, FifoNode* node);
FifoNode* FifoPopFront(FifoList* list);
// Removes that very node; null (and no change) when it is not in the list.
FifoNode* FifoRemove(FifoList* list, FifoNode* node);

// ---- Location record -------------------------------------------------------

struct LocationRecord {
  double lat;
  double lon;
  double rou;
  double value1;
  double value2;
  uint32_t validity;  // seconds the record stays valid after a set; 0 = never expires
  time_t setTime;     // wall-clock time of the set
  uint8_t valid;
};

int32_t SetLocation(uint32_t validitySeconds, double lat, double lon, double rou,
                    double value1, double value2);
int32_t ClearLocation();
// Copies the record out (after expiring it when due); returns its valid flag.
uint8_t GetLocation(LocationRecord* out);
