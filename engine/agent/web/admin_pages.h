// The administration pages of the engine web server under "tallyrun/": system information,
// server and test configuration, security, help, the audit text and the satellite log-in.
//
// Access: one administration session (client address and uid cookie, 300 s idle) opened by the
// administration password; every page but the log-in page is protected, by page index on the
// normalised path. Until a password is set (`lpa-server --set-admin-password`) the protected
// pages answer 403. Every form carries a token tied to the uid cookie; a POST without it, with a
// wrong one or from another origin changes nothing. Failed passwords lock an address out for a
// while. Every value written into a page is HTML-escaped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int32_t kAdminPageCount = 7;
constexpr int32_t ADMIN_PAGE_SYSTEM = 0;
constexpr int32_t ADMIN_PAGE_SERVER = 1;
constexpr int32_t ADMIN_PAGE_TESTS = 2;
constexpr int32_t ADMIN_PAGE_SECURITY = 3;
constexpr int32_t ADMIN_PAGE_HELP = 4;
constexpr int32_t ADMIN_PAGE_AUDIT = 5;
constexpr int32_t ADMIN_PAGE_LOGIN = 6;
constexpr int32_t ADMIN_PAGE_NONE = 8;

constexpr uint32_t kAdminSessionIdleMs = 300000;
constexpr int32_t kAdminPageBufferBytes = 20000;
constexpr int32_t kAdminConcurrentChecks = 4;      // password checks at once; 503 beyond
constexpr int32_t kAdminLockoutFailures = 5;       // failures before an address waits
constexpr uint32_t kAdminLockoutFirstMs = 30000;   // doubling up to the next
constexpr uint32_t kAdminLockoutMaxMs = 900000;
constexpr int32_t kAdminLockoutTableSize = 256;
constexpr const char* kAdminFormTokenKey = "formtoken";
constexpr const char* kAdminPasswordCommand = "lpa-server --set-admin-password";

// What the pages need from parts of the engine that are not always there (each may stay null).
struct AdminHooks {
  uint32_t (*runsCompleted)() = nullptr;             // "Tests Completed"
  void (*forceReauthorise)() = nullptr;              // the server URL changed
  void (*configChanged)() = nullptr;                 // after a saved change
  void (*listCachedFiles)(std::vector<std::string>* names) = nullptr;  // the satellite cache
  bool (*findDefaultPage)(std::string* name) = nullptr;  // a cached "index.html"/"qualitytest.html"
  void (*markSatelliteLogin)(uint32_t address, const char* uid) = nullptr;  // a user logged in
  const char* supportSite = nullptr;  // base of the "User Guide" and "Tutorials" links
};
void SetAdminHooks(const AdminHooks& hooks);

// 0-6 for a page, else ADMIN_PAGE_NONE. The path (normalised, no leading '/') must begin with
// "tallyrun" and '/'; the name runs to the end, '&' or '?'; case is ignored; an empty name is 0.
int32_t FindAdminPage(const char* path);

// The web server's handlers.
int32_t AdminGet(int32_t slot, const char* path);
int32_t AdminPost(const char* path, int32_t slot, const uint8_t* body, int64_t held, int64_t contentLength);

// Pieces, also for tests.
std::string HtmlEscape(const std::string& text);
// The form token for a uid cookie: 32 hex digits of a keyed digest, "" for no cookie.
std::string AdminFormToken(const char* uid);
// URL-decoded as browsers encode forms ('+' is a blank); false for a bad escape.
bool DecodeFormValue(const std::string& text, std::string* out);

// Tests: forgets the session, the lock-outs and the messages.
void ResetAdminState();
// Tests: waits until no password check runs (true) or ms pass.
bool WaitAdminChecksIdle(uint32_t ms);
