// One plug-in parameter parser per input: byte 0 selects it, the rest is the parameter field.
// Each input is parsed twice into the same record, as a re-sent work order would.
#include <cstdint>
#include <string>

#include "engine/agent/remote/task_records.h"
#include "engine/runtime/config_record.h"
#include "engine/runtime/log.h"

namespace {
uint32_t NoResolve(const char*) { return 0; }
using Parser = uint8_t (*)(const char*, int32_t, TaskSpec*);
uint8_t Firewall(const char* text, int32_t enable, TaskSpec* spec) {
  return ParseFirewallTaskParams(text, enable, &spec->firewall.params);
}
const Parser kParsers[] = {ParseVoipTaskParams, ParseSpeedTaskParams, ParseHiSpeedTaskParams,
                           ParseRouteTaskParams, ParseCapacityTaskParams, ParsePlcTaskParams,
                           ParsePingTaskParams, ParseDnsTaskParams, ParseFtpTaskParams,
                           ParseWebTaskParams, ParseActionsTaskParams, ParseDhcpTaskParams,
                           ParseVideoTaskParams, Firewall};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    SetConfigDirectory(nullptr);
    InitLogBuffer(64 * 1024);
    SetTaskHostResolverForTest(NoResolve);
    return true;
  }();
  (void)once;
  if (size < 1) return 0;
  Parser parser = kParsers[data[0] % (sizeof(kParsers) / sizeof(kParsers[0]))];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  TaskSpec spec;
  ResetTestDefinition(&spec);
  parser(text.c_str(), data[0] & 0x80, &spec);
  ResetTestDefinition(&spec);
  parser(text.c_str(), 1, &spec);
  ResetLog(0, nullptr);
  return 0;
}
