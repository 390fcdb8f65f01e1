// The GET relay: a page asks the agent to fetch a file under "/tallyrun/" from the page's
// test server, and the agent streams it back to that page in message-200 chunks.
// LPBTestInstance::StartGetRelay, LPBTestInstance::RelayGet and GetRelayThread are defined
// in get_relay.cpp.
#pragma once

#include <cstdint>
#include <string>

#include "desktop/server/dispatcher.h"
#include "desktop/server/page_session.h"
#include "desktop/support/support.h"
#include "engine/runtime/relay_path.h"  // IWYU pragma: export

// Largest piece of a body carried by one message 200.
constexpr uint32_t kRelayChunkBytes = 5000000;
constexpr uint32_t kRelayChunkPauseMs = 100;
// Largest body the relay takes from a test server; a larger Content-Length is refused before
// any of the body is read (the page gets message 510 with status 413).
constexpr uint32_t kRelayMaxBodyBytes = 64u * 1024u * 1024u;
constexpr int32_t kRelayTooLargeStatus = 413;
// Redirects followed, each only to the host and port asked.
constexpr uint32_t kRelayMaxRedirects = 5;
constexpr uint32_t kRelayTimeoutMs = 60000;
// The heads carry the offset of field 2 in three digits.
constexpr size_t kRelayMaxHeadOffset = 999;

// Settings with built-in defaults: the help link of message 504 and the help-link prefix of
// message 510 (the status, ";" and the file name follow it). The environment variables
// LPA_RELAY_FORBIDDEN_HELP and LPA_RELAY_FAILURE_HELP replace them.
const std::string& RelayForbiddenHelpLink();
const std::string& RelayFailureHelpLink();

// CGetParams and GetRelayThread are declared with the dispatcher (dispatcher.h); the thread
// body is defined in get_relay.cpp.

// The text after the last "/" (the whole text when it has none; "" when it ends in "/").
std::string PathFileName(const std::string& path);
// True when the text contains "actiontext".
bool HasActionText(const std::string& text);
// Splits the reply at every ","; the session's proxy flag becomes 0 when the third item is
// "n" (or there are fewer than three items) and 1 otherwise.
void ApplyTicketProxyFlag(const std::string& reply, CWebSocketSession* session);

// "/tallyrun/" followed by what comes after the first "tallyrun/" of url, or by the whole url.
std::string RelayPath(const std::string& url);
// IsRelayPathSafe: engine/runtime/relay_path.h (shared with the engine's satellite relay).

// The whole-body GET of the relay: like HttpGetInto (host and path checked, a "ticket" path
// marks the engine's ticket as handled), but a Content-Length above maxBody is refused
// before the body is read (status kRelayTooLargeStatus), and a redirect is followed only
// when it stays on the same host and port (otherwise the 3xx status is the result).
int RelayHttpGet(HttpGetResult& result, const std::string& hostPort, const std::string& path,
                 uint32_t maxBody);

// The page messages of the relay (exact bytes as sent to the page, without the envelope).
// Message 200 pieces of a body of N bytes: the file head with the chunk's fields and data.
std::string RelayChunkMessage(const std::string& path, bool binary, uint64_t total,
                              uint64_t offset, const char* data, size_t size);
std::string RelayFailureMessage(const std::string& path, int status);  // 510
std::string RelayForbiddenMessage();                                   // 504
// Message 400: the answer for an "actiontext" path, and for a path the relay refuses
// (unsafe, or too long for the three-digit offsets of its heads).
std::string RelayActionTextMessage();
// Whether every message the relay could send for this path keeps its offsets in three
// digits (a body up to kRelayMaxBodyBytes, any status).
bool RelayPathFitsHeads(const std::string& path);
