// The engine's one process-wide log buffer, written printf-style under one mutex,
// with optional echo to standard output and a log file, marks and snapshots for
// a test's audit text, and per-thread capture chains.
#pragma once

#include <cstdint>
#include <string>

#include "engine/runtime/clock.h"
#include "engine/runtime/error_codes.h"
#include "engine/runtime/identity.h"  // IWYU pragma: export

constexpr uint32_t LOG_DEFAULT_SIZE = 32768;
constexpr uint32_t LOG_MIN_SIZE = 128;  // smaller requests are raised to this
constexpr const char* LOG_BREAK_TEXT = "\n\n<<<<<LOG BREAK>>>>>\n\n";
constexpr int32_t LOG_BREAK_LENGTH = 23;
constexpr uint32_t LOG_CHUNK_CAPACITY = 4100;

// ---- Set-up ------------------------------------------------------------------

// size 0 means 32768; negative gives ERR_INVALID_PARAM. Reuses a buffer of the
// same size, else frees it and allocates a zero-filled one. Resets offsets, mark
// and snapshot start. 0, or ERR_NO_RESOURCE.
EngineError InitLogBuffer(int32_t size);
void InitDefaultLogBuffer();
int32_t FreeLogBuffer();
// Null or empty: no file (0). Otherwise creates/truncates it: ERR_FILE_ACCESS on
// failure, else the path is kept and every later text is appended to it.
EngineError SetLogFile(const char* path);
// Sets echo (non-zero is 1); empties the log and writes the version banner, then
// the title when given. ERR_NO_RESOURCE without a buffer.
EngineError ResetLog(int32_t echo, const char* title);
// SetLogFile(path), then ResetLog(echo, title); ResetLog's result when not 0,
// else SetLogFile's.
EngineError RestartLog(int32_t echo, const char* title, const char* logFilePath);
uint8_t GetLogEcho();
void SetLogEcho(uint8_t echo);

// ---- Writing -------------------------------------------------------------------

// Formats and writes one text; returns its length, 0 when nothing was written
// (no buffer, or a text too long for the buffer even after a wrap).
int32_t LogPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int32_t LogString(const char* text);
void LogNewline();
// "Ms%08d: " with GetEngineMs.
void LogMsStamp();
// One byte; creates the default buffer when there is none.
void LogChar(uint8_t c);
// "%s: Error %d\n" with the text and errno.
void LogErrno(const char* text);

// ---- Marks and snapshots ---------------------------------------------------------

// Empties the log and sets the snapshot start to the buffer's start;
// ERR_NO_RESOURCE without a buffer.
EngineError ClearLog();
// ClearLog, then the audit header (title, serial number, uptime, API
// version, local endpoint). Defined with the report code (report.cpp): the
// serial number and the endpoint come from files that sit above the log.
EngineError ResetLogWithHeader(const char* title);
// Sets the mark to the write offset and freezes the caller's capture; gives the
// text from the snapshot start to the mark (not copied: it stays in the buffer,
// where a later wrap or reset may overwrite it). A mark before the snapshot start
// gives length 0. ERR_NO_DATA when mark and snapshot start coincide or there is
// no buffer (outputs untouched).
EngineError GetTestLogText(const char** text, int32_t* length);
// As GetTestLogText, but copies the text into *out under the log mutex, so that
// other threads' writes cannot change it underneath. Prefer this one.
EngineError CopyTestLogText(std::string* out);
void FreezeLogForReport();
void MarkLogPosition();
char* SetLogSnapshotStart();
void BeginTestLog();
char* GetLogWritePos();
// Copies (under the log mutex) up to n bytes from snapshot start + offset,
// stopping at the mark position; returns the bytes copied.
uint32_t CopyLogSnapshot(char* out, int32_t offset, uint32_t n);
// URL-encodes the byte at index (below the write offset) into out; 1 or 3, else 0.
int32_t EncodeLogChar(char* out, int32_t index);
// The shared log from the buffer's start to the write offset, copied under the log mutex.
std::string CopySharedLogText();
// URL-encodes bytes from *index up to the mark offset into out, leaving room for a
// NUL within room bytes; advances *index by the bytes taken; returns the output
// length (0 when nothing is left or room < 4).
int32_t EncodeLogText(char* out, int32_t* index, int32_t room);

// ---- Per-thread capture ---------------------------------------------------------

struct LogChunk {
  char* data;           // this chunk's text
  uint32_t used;        // bytes held
  uint32_t capacity;    // LOG_CHUNK_CAPACITY
  uint32_t references;  // first chunk: registry entries sharing the chain; later: 1
  uint8_t frozen;       // first chunk: 1 stops further capture into the chain
  LogChunk* next;
  LogChunk* last;       // first chunk: the chain's last chunk
  char text[LOG_CHUNK_CAPACITY];
};

struct ThreadLogEntry {
  FifoNode link;  // must stay first
  LogChunk* chain;
  EngineThreadId threadId;
};

// Starts a fresh capture for the caller (ending one it already has). Null when
// an allocation fails.
ThreadLogEntry* RegisterThreadLog();
// When the caller captures, the given thread captures into the same chain.
void ShareThreadLog(EngineThreadId newThread);
// Ends the caller's capture; the chain is freed with its last sharer. 1 when the
// caller had an entry, else 0. Every engine thread body calls it last.
int32_t UnregisterThreadLog();
void FreezeThreadLog();
// Appends to the caller's capture (the caller holds the log mutex).
void CaptureThreadLog(const char* text, int32_t length);
// Copies up to n bytes of the caller's chain from offset; *count gets the bytes
// copied. 1, or 0 when the caller has no capture.
int32_t ReadThreadLog(uint32_t offset, char* out, uint32_t* count, int32_t n);
// The registry entry of a thread; the caller holds the log mutex.
ThreadLogEntry* FindThreadLog(EngineThreadId threadId);
void LockLog();
void UnlockLog();

// Used by StartEngineThread: takes a reference on the caller's chain (null when
// the caller has none), and attaches the current thread to a chain so taken.
LogChunk* AcquireCallerLogChain();
void ReleaseLogChain(LogChunk* chain);
void AttachThreadLog(LogChunk* chain);
