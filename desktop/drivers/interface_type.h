// Interface-type detection: once per test, beside the test, the type of the connection over
// which the computer reaches the test server ("WiFi", "Ethernet" or "Unknown") is found and
// stored as the connection type that drivers and reports read.
//
// On Linux the route comes from the kernel's routing table and the kind from sysfs
// (platform/linux); no child process is run for it. The parsers of the two macOS tools'
// outputs stay here, for their formats.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr const char* kInterfaceTypeWifi = "WiFi";
constexpr const char* kInterfaceTypeEthernet = "Ethernet";
constexpr const char* kInterfaceTypeUnknown = "Unknown";

// ---- Detection ----

// Thread routine: the argument is a std::string* holding the host (an optional ":port" is cut
// off), owned and deleted here. Detects the type, prints "interfaceType:%s\n", stores it with
// SetInterfaceType (engine/runtime/interfaces.h). Returns null (0). Never throws.
// Registered at start-up with SetInterfaceTypeThreadRoutine(InterfaceTypeThread).
void* InterfaceTypeThread(void* hostCopy);

// "WiFi", "Ethernet" or "Unknown" for the interface of the route to host (resolved with the
// engine's resolver, the part before the first ':'). Unresolvable host, no route, loopback or an
// interface sysfs does not know: "Unknown".
std::string DetectInterfaceType(const std::string& host);

// The connection type text itself (SetInterfaceType / GetInterfaceType) is the engine's:
// engine/runtime/interfaces.h.

// ---- The macOS tools' outputs ----

// Name after "interface:" in the output of "route get" (pattern "interface:\s*(.*?)\s+");
// "unknown" when there is none.
std::string InterfaceNameFromRouteOutput(const std::string& routeOutput);
// Type from the output of "networksetup -listnetworkserviceorder": the first line that contains
// name (taken literally) decides: "WiFi" when it matches /wi-?fi/i, else "Ethernet"; no such
// line: "Unknown".
std::string InterfaceTypeFromServiceList(const std::string& serviceList, const std::string& name);

// ---- Helpers ----

// True when the ECMAScript pattern matches somewhere in text, ignoring case. A pattern that
// does not compile gives false.
bool RegexSearchICase(const std::string& pattern, const std::string& text);

// Runs program (found on PATH) with argv (argv[0] included) without a shell, standard output
// and error both into the result. Nothing within the first-output limit: the child gets
// SIGTERM, then SIGKILL after the grace time, "error running:%s\n" is printed and the result is
// "process timed out". Output stops at kRunProcessMaxOutput bytes or the overall limit (the
// child is ended the same way, the output so far returned). A child that cannot be started
// gives the empty text. The child is always reaped. Never give it text from a page.
constexpr const char* kProcessTimedOut = "process timed out";
constexpr size_t kRunProcessMaxOutput = 1 << 20;
std::string RunProcess(const std::string& program, const std::vector<std::string>& argv);

struct RunProcessLimits {
  int32_t firstOutputMs = 4000;  // wait for the first output
  int32_t killGraceMs = 10000;   // between SIGTERM and SIGKILL
  int32_t totalMs = 60000;       // the whole run
};
// Tests: other limits (null restores the defaults).
void SetRunProcessLimitsForTest(const RunProcessLimits* limits);
