#include "engine/runtime/clock.h"

#include <errno.h>
#include <time.h>

#include <cstdlib>
#include <mutex>
#include <vector>


namespace {

std::atomic<MsClockSource> g_msSource{nullptr};
std::atomic<SecondsSource> g_secondsSource{nullptr};

// Bases are taken lazily by one compare-and-swap each; kUnset marks "not yet
// taken", since any reading, 0 included, is a valid base on a monotonic clock.
constexpr int64_t kUnset = INT64_MIN;
std::atomic<int64_t> g_msBase{kUnset};
std::atomic<int64_t> g_secondsBase{kUnset};

std::atomic<uint8_t> g_runOnce{0};

std::mutex g_fillerMutex;
uint8_t* g_filler = nullptr;
int32_t g_fillerSize = 0;
// Replaced buffers are kept: a sender on another thread may still be reading one.
std::vector<uint8_t*>* g_retiredFillers = nullptr;

std::mutex g_locationMutex;
LocationRecord g_location{};
int64_t g_locationSetSeconds = 0;  // monotonic stamp for the expiry check

int64_t MonotonicSeconds() {
  SecondsSource src = g_secondsSource.load();
  if (src) return src();
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}

}  // namespace

uint32_t GetMsClock() {
  MsClockSource src = g_msSource.load();
  if (src) return src();
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

uint32_t GetUptimeSeconds() {
  int64_t now = MonotonicSeconds();
  int64_t base = kUnset;
  if (g_secondsBase.compare_exchange_strong(base, now)) return 0;
  int64_t diff = now - base;
  return diff < 0 ? 0 : static_cast<uint32_t>(diff);
}

uint32_t GetEngineMs() {
  uint32_t now = GetMsClock();
  int64_t base = kUnset;
  if (g_msBase.compare_exchange_strong(base, now)) {
    GetUptimeSeconds();
    return 0;
  }
  return now - static_cast<uint32_t>(base);
}

void ResetEngineClock() { g_msBase.store(GetMsClock()); }

void SleepMs(uint32_t ms) {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  // An absolute deadline makes a resumed sleep after EINTR end at the same time.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

void SetMsClockSourceForTest(MsClockSource source) { g_msSource.store(source); }
void SetSecondsSourceForTest(SecondsSource source) { g_secondsSource.store(source); }

void ResetClockBasesForTest() {
  g_msBase.store(kUnset);
  g_secondsBase.store(kUnset);
}

uint32_t RoundedMulDiv(uint32_t a, uint32_t b, uint32_t c) {
  // The product of two 32-bit values plus c / 2 fits in 64 bits, so no halving is
  // needed and every input gives the exact rounded result.
  if (c == 0) return b == 0 ? 0x7FFFFFFFu : 0x7FFFFFFFu / b;
  uint64_t product = b == 0 ? a : static_cast<uint64_t>(a) * b;
  uint64_t result = (product + c / 2) / c;
  return result > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(result);
}

uint32_t RoundedRatio(uint32_t a, uint32_t c, uint32_t b) { return RoundedMulDiv(a, b, c); }

uint32_t ShiftOrRotate(uint32_t value, int32_t n) {
  if (n == 0) return value;
  if (n > 0) return n >= 32 ? 0u : value >> n;
  uint32_t r = (0u - static_cast<uint32_t>(n)) & 31u;
  if (r == 0) return value;
  return (value << r) | (value >> (32u - r));
}

EngineThreadId GetThreadId() { return pthread_self(); }

bool SameThread(EngineThreadId a, EngineThreadId b) { return pthread_equal(a, b) != 0; }

int32_t TakeRunOnceFlag() { return g_runOnce.exchange(1) == 0 ? 1 : 0; }

uint8_t* MakeRandomBytes(int32_t n) {
  if (n < 0) return nullptr;
  uint8_t* buf = static_cast<uint8_t*>(calloc(n > 0 ? static_cast<size_t>(n) : 1, 1));
  if (!buf) return nullptr;
  for (int32_t i = 0; i < n; ++i) buf[i] = static_cast<uint8_t>(rand() & 0xFF);
  return buf;
}

uint8_t* GetRandomBuffer(int32_t n) {
  std::lock_guard<std::mutex> lock(g_fillerMutex);
  if (n > g_fillerSize) {
    uint8_t* fresh = MakeRandomBytes(n);
    if (!fresh) return nullptr;
    if (g_filler) {
      if (!g_retiredFillers) g_retiredFillers = new std::vector<uint8_t*>();
      g_retiredFillers->push_back(g_filler);
    }
    g_filler = fresh;
    g_fillerSize = n;
  }
  return g_filler;
}

void FifoPushBack(FifoList* list, FifoNode* node) {
  node->next = nullptr;
  if (!list->head) {
    list->head = node;
  } else {
    list->tail->next = node;
  }
  list->tail = node;
  int32_t old = list->count++;
  if (old >= list->maxCount) list->maxCount = list->count;
}

static void NoteRemoval(FifoList* list) {
  int32_t old = list->count--;
  if (old <= list->minCount) list->minCount = list->count;
}

FifoNode* FifoPopFront(FifoList* list) {
  FifoNode* node = list->head;
  if (!node) return nullptr;
  list->head = node->next;
  node->next = nullptr;
  if (!list->head) list->tail = nullptr;
  NoteRemoval(list);
  return node;
}

FifoNode* FifoRemove(FifoList* list, FifoNode* node) {
  FifoNode* prev = nullptr;
  FifoNode* cur = list->head;
  while (cur && cur != node) {
    prev = cur;
    cur = cur->next;
  }
  if (!cur) return nullptr;
  if (prev) {
    prev->next = cur->next;
  } else {
    list->head = cur->next;
  }
  if (list->tail == cur) list->tail = prev;
  NoteRemoval(list);
  return cur;
}

int32_t SetLocation(uint32_t validitySeconds, double lat, double lon, double rou,
                    double value1, double value2) {
  std::lock_guard<std::mutex> lock(g_locationMutex);
  g_location.lat = lat;
  g_location.lon = lon;
  g_location.rou = rou;
  g_location.value1 = value1;
  g_location.value2 = value2;
  g_location.validity = validitySeconds;
  g_location.setTime = time(nullptr);
  g_locationSetSeconds = MonotonicSeconds();
  g_location.valid = 1;
  return 0;
}

int32_t ClearLocation() {
  std::lock_guard<std::mutex> lock(g_locationMutex);
  g_location.valid = 0;
  return 0;
}

uint8_t GetLocation(LocationRecord* out) {
  std::lock_guard<std::mutex> lock(g_locationMutex);
  if (g_location.valid && g_location.validity != 0 &&
      MonotonicSeconds() - g_locationSetSeconds > static_cast<int64_t>(g_location.validity)) {
    g_location.valid = 0;
  }
  if (out) *out = g_location;
  return g_location.valid;
}
