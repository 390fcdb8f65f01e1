// A test spec: a named set of test definitions a test server publishes for an application name.
// It is fetched on a thread of its own; each definition is kept as a key=value map, and the
// spec's id becomes the process-wide test spec id that every report head carries.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/runtime/error_codes.h"

struct StringMapEntry {
  char* value;
  char* key;
  StringMapEntry* next;
};

// 16 buckets by the key's first byte & 15; keys compare exactly.
struct StringMap {
  StringMap* next;  // the next definition of a test spec
  uint32_t tag;     // TAG_STRING_MAP
  StringMapEntry* buckets[16];
};

StringMap* CreateStringMap();  // null on allocation failure
// Replaces the value of an existing key or adds the entry at its bucket's head; 1, or 0 when
// the copies cannot be made.
int32_t StringMapSet(StringMap* map, const char* key, const char* value);
StringMapEntry* StringMapFind(StringMap* map, const char* key);
const char* StringMapGet(StringMap* map, const char* key);  // null when absent
void ClearStringMap(StringMap* map);                         // frees every entry
void FreeStringMap(StringMap* map);                          // entries and the map

constexpr uint32_t kTestSpecMaxDefinitions = 256;

struct TestSpec {
  uint32_t tag;  // TAG_TEST_SPEC, the first word
  char* application;
  char* server;  // "host[:port]"
  int32_t testSpecId;
  StringMap* definitions;
  uint32_t count;
  std::atomic<uint32_t> state;  // 2 fetching, 4 parsing a reply, 7 done, 8 failed
  std::atomic<uint8_t> running;
};

EngineError CreateTestSpec(TestSpec** out, const char* server, const char* application);
EngineError GetTestSpecState(TestSpec* spec, uint32_t* out);
// Both answer -1 until the fetch has ended (state 7 or 8).
EngineError GetTestSpecCount(TestSpec* spec, uint32_t* out);
// The value of key in the index-th definition, or defaultValue when absent (-15 for a bad index).
EngineError GetTestSpecValue(TestSpec* spec, int32_t index, const char* key, const char** out,
                             const char* defaultValue);
// Waits for the fetch thread, frees everything and clears the process-wide test spec id.
EngineError DeleteTestSpec(TestSpec* spec);

// The value of a "vqs.testspec=" line into the test-spec record's definitions: '|'-separated, the first two
// fields skipped, each further field one definition ("testtype=" before its first '=', then
// ','-separated key=value items; a key without '=' ends the list). The definitions added.
int32_t ParseTestSpecLine(TestSpec* spec, const char* value);
