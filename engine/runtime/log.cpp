#include "engine/runtime/log.h"

#include <errno.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "engine/runtime/codec.h"
#include "engine/runtime/identity.h"

namespace {

// One mutex guards the buffer, its offsets, the mark, the snapshot start, the
// longest message, the file path and the thread registry.
std::mutex g_mutex;
char* g_buf = nullptr;
uint32_t g_size = 0;
int32_t g_write = 0;
int32_t g_markOffset = 0;
int32_t g_markPos = 0;    // offset of the mark position
int32_t g_snapshot = 0;   // offset of the snapshot start
int32_t g_longest = 0;
std::string* g_logFile = nullptr;
FifoList g_registry{};
std::atomic<uint8_t> g_echo{0};

// ---- buffer (mutex held) ----------------------------------------------------

int32_t WrapOffset() { return static_cast<int32_t>(g_size * 3 / 4); }

// Largest request that still fits right after a wrap.
int32_t RoomAfterWrap() {
  return static_cast<int32_t>(g_size) - (WrapOffset() + LOG_BREAK_LENGTH) - 3 - 1;
}

void WriteBreak() {
  g_write = WrapOffset();
  memcpy(g_buf + g_write, LOG_BREAK_TEXT, LOG_BREAK_LENGTH + 1);
  g_write += LOG_BREAK_LENGTH;
}

bool MakeRoom(int32_t n) {
  if (static_cast<int64_t>(g_size) - g_write - 3 > n) return true;
  // A wrap that cannot make room would only throw away the newest text.
  if (n > RoomAfterWrap()) return false;
  WriteBreak();
  return static_cast<int64_t>(g_size) - g_write - 3 > n;
}

void FreeChain(LogChunk* chain) {
  while (chain) {
    LogChunk* next = chain->next;
    free(chain);
    chain = next;
  }
}

void ReleaseChainLocked(LogChunk* chain) {
  if (!chain) return;
  if (chain->references > 0) --chain->references;
  if (chain->references == 0) FreeChain(chain);
}

LogChunk* AllocChunk() {
  LogChunk* c = static_cast<LogChunk*>(calloc(1, sizeof(LogChunk)));
  if (!c) return nullptr;
  c->data = c->text;
  c->capacity = LOG_CHUNK_CAPACITY;
  c->references = 1;
  c->last = c;
  return c;
}

void FreezeLocked() {
  ThreadLogEntry* e = FindThreadLog(GetThreadId());
  if (e && e->chain) e->chain->frozen = 1;
}

// Marks the end of the test's text at the write position and freezes the caller's capture.
void MarkAndFreezeLocked() {
  g_markOffset = g_write;
  g_markPos = g_write;
  FreezeLocked();
}

// With the log mutex held: marks and freezes, then gives the test's text (from the snapshot
// start to the mark); ERR_NO_DATA when there is no buffer or no text.
EngineError MarkedTestTextLocked(const char** text, int32_t* length) {
  if (!g_buf) return ERR_NO_DATA;
  MarkAndFreezeLocked();
  if (g_markPos == g_snapshot) return ERR_NO_DATA;
  *text = g_buf + g_snapshot;
  *length = std::max(0, g_markPos - g_snapshot);
  return ERR_NONE;
}

void Commit(const char* text, int32_t len) {
  CaptureThreadLog(text, len);
  if (len > g_longest) g_longest = len;
  if (g_echo.load()) {
    fwrite(text, 1, static_cast<size_t>(len), stdout);
    fflush(stdout);
  }
  if (g_logFile) {
    if (FILE* f = fopen(g_logFile->c_str(), "a")) {
      fwrite(text, 1, static_cast<size_t>(len), f);
      fclose(f);
    }
  }
  memcpy(g_buf + g_write, text, static_cast<size_t>(len));
  g_write += len;
  g_buf[g_write] = '\0';
}

void RemoveEntryLocked(ThreadLogEntry* e) {
  FifoRemove(&g_registry, &e->link);
  ReleaseChainLocked(e->chain);
  delete e;
}

}  // namespace

// ---- Set-up -------------------------------------------------------------------

EngineError InitLogBuffer(int32_t size) {
  if (size < 0) return ERR_INVALID_PARAM;
  uint32_t want = size == 0 ? LOG_DEFAULT_SIZE : std::max<uint32_t>(static_cast<uint32_t>(size), LOG_MIN_SIZE);
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_buf && g_size != want) {
    free(g_buf);
    g_buf = nullptr;
  }
  if (!g_buf) {
    g_buf = static_cast<char*>(calloc(want, 1));
    if (!g_buf) return ERR_NO_RESOURCE;
  }
  g_size = want;
  g_write = 0;
  g_markOffset = 0;
  g_markPos = 0;
  g_snapshot = 0;
  g_buf[0] = '\0';
  return ERR_NONE;
}

void InitDefaultLogBuffer() { InitLogBuffer(0); }

int32_t FreeLogBuffer() {
  std::lock_guard<std::mutex> lock(g_mutex);
  free(g_buf);
  g_buf = nullptr;
  return 0;
}

EngineError SetLogFile(const char* path) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    delete g_logFile;
    g_logFile = nullptr;
  }
  if (!path || !*path) return ERR_NONE;
  FILE* f = fopen(path, "w");
  if (!f) return ERR_FILE_ACCESS;
  fclose(f);
  std::string* kept = new (std::nothrow) std::string(path);
  if (!kept) return ERR_NO_RESOURCE;
  std::lock_guard<std::mutex> lock(g_mutex);
  delete g_logFile;
  g_logFile = kept;
  return ERR_NONE;
}

EngineError ResetLog(int32_t echo, const char* title) {
  g_echo.store(echo ? 1 : 0);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_buf) return ERR_NO_RESOURCE;
    g_write = 0;
    g_buf[0] = '\0';
  }
  uint32_t v = GetEngineApiVersion();
  LogPrintf("Lumoprobe API version=%d.%d.%d.%d (%s)\n", (v >> 24) & 0xFF, (v >> 16) & 0xFF,
            (v >> 8) & 0xFF, v & 0xFF, ENGINE_BUILD_DATE);
  LogPrintf("%s\n\n", GetCopyrightText());
  if (title) LogString(title);
  return ERR_NONE;
}

EngineError RestartLog(int32_t echo, const char* title, const char* logFilePath) {
  EngineError fileResult = SetLogFile(logFilePath);
  EngineError resetResult = ResetLog(echo, title);
  return resetResult != ERR_NONE ? resetResult : fileResult;
}

uint8_t GetLogEcho() { return g_echo.load(); }
void SetLogEcho(uint8_t echo) { g_echo.store(echo); }

// ---- Writing ------------------------------------------------------------------

int32_t LogPrintf(const char* format, ...) {
  if (!format) return 0;
  // Formatted apart from the buffer first, so that no text of any length can run
  // past the buffer's end.
  char local[1024];
  char* text = local;
  va_list ap;
  va_start(ap, format);
  va_list again;
  va_copy(again, ap);
  int len = vsnprintf(local, sizeof local, format, ap);
  va_end(ap);
  if (len >= static_cast<int>(sizeof local)) {
    text = static_cast<char*>(malloc(static_cast<size_t>(len) + 1));
    if (text) vsnprintf(text, static_cast<size_t>(len) + 1, format, again);
  }
  va_end(again);
  if (len <= 0 || !text) return 0;

  int32_t written = 0;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_buf) {
      // Room asked: 200 bytes more than the longest text so far, but never more
      // than a wrap can give, so one long text cannot starve every later line.
      int64_t need = 200 + static_cast<int64_t>(g_longest);
      need = std::min<int64_t>(need, RoomAfterWrap());
      need = std::max<int64_t>(need, len);
      if (MakeRoom(static_cast<int32_t>(need))) {
        Commit(text, len);
        written = len;
      }
    }
  }
  if (text != local) free(text);
  return written;
}

int32_t LogString(const char* text) {
  if (!text) return 0;
  size_t n = strlen(text);
  if (n == 0 || n > 0x7FFFFFF0u) return 0;
  int32_t len = static_cast<int32_t>(n);
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_buf || !MakeRoom(len)) return 0;
  Commit(text, len);
  return len;
}

void LogNewline() { LogString("\n"); }

void LogMsStamp() { LogPrintf("Ms%08d: ", static_cast<int32_t>(GetEngineMs())); }

void LogChar(uint8_t c) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_buf) {
    g_buf = static_cast<char*>(calloc(LOG_DEFAULT_SIZE, 1));
    if (!g_buf) return;
    g_size = LOG_DEFAULT_SIZE;
    g_write = g_markOffset = g_markPos = g_snapshot = 0;
  }
  if (static_cast<int64_t>(g_write) + 3 >= g_size) WriteBreak();
  g_buf[g_write] = static_cast<char>(c);
  g_buf[g_write + 1] = '\0';
  ++g_write;
}

void LogErrno(const char* text) {
  int e = errno;
  LogPrintf("%s: Error %d\n", text ? text : "", e);
}

// ---- Marks and snapshots --------------------------------------------------------

EngineError ClearLog() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_buf) return ERR_NO_RESOURCE;
  g_write = 0;
  g_buf[0] = '\0';
  g_snapshot = 0;
  return ERR_NONE;
}

EngineError GetTestLogText(const char** text, int32_t* length) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const char* from = nullptr;
  int32_t n = 0;
  EngineError e = MarkedTestTextLocked(&from, &n);
  if (e != ERR_NONE) return e;
  if (text) *text = from;
  if (length) *length = n;
  return ERR_NONE;
}

EngineError CopyTestLogText(std::string* out) {
  if (!out) return ERR_INVALID_PARAM;
  std::lock_guard<std::mutex> lock(g_mutex);
  const char* from = nullptr;
  int32_t n = 0;
  EngineError e = MarkedTestTextLocked(&from, &n);
  if (e != ERR_NONE) return e;
  out->assign(from, static_cast<size_t>(n));
  return ERR_NONE;
}

void FreezeLogForReport() {
  std::lock_guard<std::mutex> lock(g_mutex);
  MarkAndFreezeLocked();
}

void MarkLogPosition() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_markPos = g_write;
}

char* SetLogSnapshotStart() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_snapshot = g_write;
  return g_buf ? g_buf + g_snapshot : nullptr;
}

void BeginTestLog() {
  bool capturing;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    capturing = FindThreadLog(GetThreadId()) != nullptr;
  }
  if (capturing) {
    UnregisterThreadLog();
    RegisterThreadLog();
  }
  SetLogSnapshotStart();
}

char* GetLogWritePos() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_buf ? g_buf + g_write : nullptr;
}

uint32_t CopyLogSnapshot(char* out, int32_t offset, uint32_t n) {
  if (!out || n == 0 || offset < 0) return 0;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_buf) return 0;
  int64_t start = static_cast<int64_t>(g_snapshot) + offset;
  if (start >= g_markPos) return 0;
  uint32_t count = static_cast<uint32_t>(std::min<int64_t>(n, g_markPos - start));
  memcpy(out, g_buf + start, count);
  return count;
}

int32_t EncodeLogChar(char* out, int32_t index) {
  if (!out) return 0;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_buf || index < 0 || index >= g_write) return 0;
  return UrlEncodeChar(out, static_cast<uint8_t>(g_buf[index]));
}

std::string CopySharedLogText() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_buf || g_write <= 0) return std::string();
  return std::string(g_buf, static_cast<size_t>(g_write));
}

int32_t EncodeLogText(char* out, int32_t* index, int32_t room) {
  if (!out || !index || room < 4) return 0;
  std::lock_guard<std::mutex> lock(g_mutex);
  int32_t idx = *index;
  if (!g_buf || idx < 0 || idx >= g_markOffset) return 0;
  int32_t len = 0;
  // Bounded by the output room alone, so the last bytes before the mark are
  // encoded too; one byte is kept for the NUL.
  while (idx < g_markOffset) {
    char enc[3];
    int32_t k = UrlEncodeChar(enc, static_cast<uint8_t>(g_buf[idx]));
    if (len + k > room - 1) break;
    memcpy(out + len, enc, static_cast<size_t>(k));
    len += k;
    ++idx;
  }
  out[len] = '\0';
  *index = idx;
  return len;
}

// ---- Per-thread capture ---------------------------------------------------------

ThreadLogEntry* RegisterThreadLog() {
  LogChunk* chain = AllocChunk();
  if (!chain) return nullptr;
  ThreadLogEntry* e = new (std::nothrow) ThreadLogEntry{};
  if (!e) {
    free(chain);
    return nullptr;
  }
  e->chain = chain;
  e->threadId = GetThreadId();
  std::lock_guard<std::mutex> lock(g_mutex);
  // A thread has one capture: a fresh registration replaces an older one, which
  // would otherwise keep receiving the text.
  if (ThreadLogEntry* old = FindThreadLog(e->threadId)) RemoveEntryLocked(old);
  FifoPushBack(&g_registry, &e->link);
  return e;
}

void ShareThreadLog(EngineThreadId newThread) {
  std::lock_guard<std::mutex> lock(g_mutex);
  ThreadLogEntry* mine = FindThreadLog(GetThreadId());
  if (!mine) return;
  ThreadLogEntry* e = new (std::nothrow) ThreadLogEntry{};
  if (!e) return;
  e->chain = mine->chain;
  e->threadId = newThread;
  ++mine->chain->references;
  FifoPushBack(&g_registry, &e->link);
}

int32_t UnregisterThreadLog() {
  std::lock_guard<std::mutex> lock(g_mutex);
  ThreadLogEntry* e = FindThreadLog(GetThreadId());
  if (!e) return 0;
  RemoveEntryLocked(e);
  return 1;
}

void FreezeThreadLog() {
  std::lock_guard<std::mutex> lock(g_mutex);
  FreezeLocked();
}

void CaptureThreadLog(const char* text, int32_t length) {
  if (!text || length < 1) return;
  ThreadLogEntry* e = FindThreadLog(GetThreadId());
  if (!e || !e->chain || e->chain->frozen) return;
  LogChunk* chain = e->chain;
  LogChunk* last = chain->last;
  while (length > 0) {
    uint32_t room = last->capacity - last->used;
    if (room == 0) {
      LogChunk* fresh = AllocChunk();
      if (!fresh) return;  // the rest of this text is not captured
      last->next = fresh;
      chain->last = fresh;
      last = fresh;
      continue;
    }
    uint32_t take = std::min<uint32_t>(room, static_cast<uint32_t>(length));
    memcpy(last->data + last->used, text, take);
    last->used += take;
    text += take;
    length -= static_cast<int32_t>(take);
  }
}

int32_t ReadThreadLog(uint32_t offset, char* out, uint32_t* count, int32_t n) {
  std::lock_guard<std::mutex> lock(g_mutex);
  ThreadLogEntry* e = FindThreadLog(GetThreadId());
  if (!e) return 0;
  uint32_t copied = 0;
  uint32_t want = n > 0 && out ? static_cast<uint32_t>(n) : 0;
  for (LogChunk* c = e->chain; c && copied < want; c = c->next) {
    if (offset >= c->used) {
      offset -= c->used;
      continue;
    }
    uint32_t take = std::min(c->used - offset, want - copied);
    memcpy(out + copied, c->data + offset, take);
    copied += take;
    offset = 0;
  }
  if (count) *count = copied;
  return 1;
}

ThreadLogEntry* FindThreadLog(EngineThreadId threadId) {
  for (FifoNode* n = g_registry.head; n; n = n->next) {
    ThreadLogEntry* e = reinterpret_cast<ThreadLogEntry*>(n);
    if (SameThread(e->threadId, threadId)) return e;
  }
  return nullptr;
}

void LockLog() { g_mutex.lock(); }
void UnlockLog() { g_mutex.unlock(); }

LogChunk* AcquireCallerLogChain() {
  std::lock_guard<std::mutex> lock(g_mutex);
  ThreadLogEntry* e = FindThreadLog(GetThreadId());
  if (!e || !e->chain) return nullptr;
  ++e->chain->references;
  return e->chain;
}

void ReleaseLogChain(LogChunk* chain) {
  if (!chain) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  ReleaseChainLocked(chain);
}

void AttachThreadLog(LogChunk* chain) {
  if (!chain) return;
  ThreadLogEntry* e = new (std::nothrow) ThreadLogEntry{};
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!e) {
    ReleaseChainLocked(chain);
    return;
  }
  e->chain = chain;
  e->threadId = GetThreadId();
  FifoPushBack(&g_registry, &e->link);
}
