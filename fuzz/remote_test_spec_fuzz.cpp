// A "vqs.testspec=" value into a test spec's definitions, then every lookup the getters make.
#include <cstdint>
#include <string>

#include "engine/agent/remote/test_spec.h"
#include "engine/runtime/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  TestSpec spec{};
  ParseTestSpecLine(&spec, line.c_str());
  for (StringMap* map = spec.definitions; map; map = map->next) {
    StringMapGet(map, "testtype");
    StringMapGet(map, "duration");
  }
  while (spec.definitions) {
    StringMap* next = spec.definitions->next;
    FreeStringMap(spec.definitions);
    spec.definitions = next;
  }
  return 0;
}
