// The paths a relay may ask another server for, shared by the desktop agent's GET relay and the
// engine's satellite relay.
#pragma once

#include <string>

// A path the relay may request: only printable ASCII without blanks (no CR, LF, space or
// other control bytes), and no "." or ".." segment (also not percent-encoded).
bool IsRelayPathSafe(const std::string& path);
