#include "engine/agent/remote/test_spec.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/agent/remote/task_params_internal.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/codec.h"
#include "engine/runtime/handle.h"
#include "engine/runtime/http_client.h"
#include "engine/runtime/identity.h"
#include "engine/runtime/log.h"
#include "engine/runtime/report.h"
#include "engine/runtime/text.h"
#include "engine/runtime/thread.h"

using namespace task_text;

// ---- String maps ---------------------------------------------------------------------------------

StringMap* CreateStringMap() {
  StringMap* map = static_cast<StringMap*>(calloc(1, sizeof(StringMap)));
  if (map) map->tag = TAG_STRING_MAP;
  return map;
}

StringMapEntry* StringMapFind(StringMap* map, const char* key) {
  if (map == nullptr || key == nullptr) return nullptr;
  for (StringMapEntry* e = map->buckets[static_cast<uint8_t>(key[0]) & 15]; e; e = e->next) {
    if (strcmp(e->key, key) == 0) return e;
  }
  return nullptr;
}

int32_t StringMapSet(StringMap* map, const char* key, const char* value) {
  if (map == nullptr || key == nullptr) return 0;
  char* copy = strdup(value ? value : "");
  if (copy == nullptr) return 0;
  if (StringMapEntry* e = StringMapFind(map, key)) {
    free(e->value);
    e->value = copy;
    return 1;
  }
  StringMapEntry* e = static_cast<StringMapEntry*>(calloc(1, sizeof(StringMapEntry)));
  char* keyCopy = strdup(key);
  if (e == nullptr || keyCopy == nullptr) {
    free(e);
    free(keyCopy);
    free(copy);
    return 0;
  }
  e->key = keyCopy;
  e->value = copy;
  StringMapEntry** head = &map->buckets[static_cast<uint8_t>(key[0]) & 15];
  e->next = *head;
  *head = e;
  return 1;
}

const char* StringMapGet(StringMap* map, const char* key) {
  StringMapEntry* e = StringMapFind(map, key);
  return e ? e->value : nullptr;
}

void ClearStringMap(StringMap* map) {
  if (map == nullptr) return;
  for (StringMapEntry*& head : map->buckets) {
    while (head) {
      StringMapEntry* next = head->next;
      free(head->key);
      free(head->value);
      free(head);
      head = next;
    }
  }
}

void FreeStringMap(StringMap* map) {
  ClearStringMap(map);
  free(map);
}

// ---- Test spec -----------------------------------------------------------------------------------

int32_t ParseTestSpecLine(TestSpec* spec, const char* value) {
  std::vector<std::string> fields = SplitItems(value, '|');
  StringMap** tail = &spec->definitions;
  while (*tail) tail = &(*tail)->next;
  int32_t added = 0;
  for (size_t i = 2; i < fields.size(); ++i) {
    if (spec->count >= kTestSpecMaxDefinitions) {
      LogPrintf("Test spec definitions over %u ignored\n", kTestSpecMaxDefinitions);
      break;
    }
    StringMap* map = CreateStringMap();
    if (map == nullptr) break;
    *tail = map;
    tail = &map->next;
    ++spec->count;
    ++added;
    const std::string& field = fields[i];
    size_t eq = field.find('=');
    StringMapSet(map, "testtype", field.substr(0, eq).c_str());
    if (eq == std::string::npos) continue;
    for (const std::string& item : SplitItems(field.c_str() + eq + 1, ',')) {
      size_t itemEq = item.find('=');
      if (itemEq == std::string::npos) break;
      StringMapSet(map, item.substr(0, itemEq).c_str(), item.c_str() + itemEq + 1);
    }
  }
  return added;
}

namespace {

// Reads lines (LF) of a whole body.
template <typename Fn>
void ForEachLine(const char* data, int32_t length, Fn&& fn) {
  std::string text(data, static_cast<size_t>(length));
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line.resize(strlen(line.c_str()));
    if (fn(line.c_str())) return;
    at = end + 1;
  }
}

int32_t AppBody(const char* data, int32_t length, void* argument, HttpRequest*) {
  TestSpec* spec = static_cast<TestSpec*>(argument);
  spec->state = 4;
  ForEachLine(data, length, [&](const char* line) {
    const char* v = MatchKey(line, "testspecid=");
    if (v == nullptr) return false;
    if (*v == '"') ++v;
    spec->testSpecId = ToI32(LeadingInt(v));
    return true;
  });
  return 0;
}

int32_t SpecBody(const char* data, int32_t length, void* argument, HttpRequest*) {
  TestSpec* spec = static_cast<TestSpec*>(argument);
  spec->state = 4;
  ForEachLine(data, length, [&](const char* line) {
    const char* v = MatchKey(line, "vqs.testspec=");
    if (v == nullptr) return false;
    ParseTestSpecLine(spec, v);
    return true;
  });
  return 0;
}

void* FetchThread(void* argument) {
  TestSpec* spec = static_cast<TestSpec*>(argument);
  // The name goes into a path: encoded, so it cannot leave "/tallyrun/".
  char* encoded = static_cast<char*>(malloc(static_cast<size_t>(UrlEncodedLength(spec->application)) + 1));
  uint32_t state = 8;
  if (encoded) {
    UrlEncode(encoded, spec->application);
    std::string path = std::string("/tallyrun/") + encoded + ".app";
    free(encoded);
    if (HttpGetWholeAddr(spec->server, path.c_str(), AppBody, spec) == 200) {
      std::string specPath = "tallyrun/TallyrunServer/vqs?testid=" + std::to_string(spec->testSpecId);
      if (HttpGetWholeAddr(spec->server, specPath.c_str(), SpecBody, spec) == 200) {
        SetTestSpecId(spec->testSpecId);
        state = 7;
      }
    }
  }
  spec->state = state;
  UnregisterThreadLog();
  spec->running = 0;  // last: DeleteTestSpec may free the record from here on
  return nullptr;
}

void FreeTestSpecMemory(TestSpec* spec) {
  while (spec->definitions) {
    StringMap* next = spec->definitions->next;
    FreeStringMap(spec->definitions);
    spec->definitions = next;
  }
  free(spec->application);
  free(spec->server);
  spec->tag = 0;
  delete spec;
}

}  // namespace

EngineError CreateTestSpec(TestSpec** out, const char* server, const char* application) {
  if (out == nullptr) return ERR_INVALID_PARAM;
  TestSpec* spec = new (std::nothrow) TestSpec{};
  if (spec == nullptr) return ERR_NO_RESOURCE;
  spec->tag = TAG_TEST_SPEC;
  spec->application = strdup(application ? application : "");
  spec->server = strdup(server ? server : "");
  spec->state = 2;
  if (spec->application == nullptr || spec->server == nullptr) {
    FreeTestSpecMemory(spec);
    return ERR_NO_RESOURCE;
  }
  if (!StartEngineThread(FetchThread, spec, 0, &spec->running)) {
    FreeTestSpecMemory(spec);
    return ERR_THREAD_START;
  }
  *out = spec;
  return 0;
}

EngineError GetTestSpecState(TestSpec* spec, uint32_t* out) {
  if (CheckHandle(spec, TAG_TEST_SPEC) == nullptr) return ERR_INVALID_HANDLE;
  if (out) *out = spec->state.load();
  return 0;
}

namespace {
bool Ended(TestSpec* spec) {
  uint32_t state = spec->state.load();
  return state == 7 || state == 8;
}
}  // namespace

EngineError GetTestSpecCount(TestSpec* spec, uint32_t* out) {
  if (CheckHandle(spec, TAG_TEST_SPEC) == nullptr) return ERR_INVALID_HANDLE;
  if (!Ended(spec)) return -1;
  if (out) *out = spec->count;
  return 0;
}

EngineError GetTestSpecValue(TestSpec* spec, int32_t index, const char* key, const char** out,
                             const char* defaultValue) {
  if (CheckHandle(spec, TAG_TEST_SPEC) == nullptr) return ERR_INVALID_HANDLE;
  if (!Ended(spec)) return -1;
  if (index < 0 || static_cast<uint32_t>(index) >= spec->count) return ERR_INVALID_PARAM;
  StringMap* map = spec->definitions;
  for (int32_t i = 0; i < index && map; ++i) map = map->next;
  const char* value = StringMapGet(map, key);
  if (out) *out = value ? value : defaultValue;
  return 0;
}

EngineError DeleteTestSpec(TestSpec* spec) {
  if (CheckHandle(spec, TAG_TEST_SPEC) == nullptr) return ERR_INVALID_HANDLE;
  // Bounded by the two requests' time-outs; the thread touches nothing after its flag.
  while (spec->running.load()) SleepMs(10);
  FreeTestSpecMemory(spec);
  SetTestSpecId(0);
  return 0;
}
