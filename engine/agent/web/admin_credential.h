// The administration password of the engine's web pages: a salted PBKDF2-HMAC-SHA256 key kept
// in "admin-credential" beside the configuration file, never the password or a fast digest.
// An older configuration's SHA-1 digest admits its password once; the credential then moves to
// the new file and the digest field is emptied.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int32_t kAdminPasswordMinLength = 8;
constexpr int32_t kAdminPasswordMaxLength = 256;
constexpr uint32_t kAdminPbkdf2Iterations = 600000;
constexpr const char* kAdminCredentialFileName = "admin-credential";

// The iteration count for credentials made from now on (tests lower it); 0 restores the default.
void SetAdminPbkdf2Iterations(uint32_t iterations);

// A new credential for password (kept in memory, and written with mode 0600 through a temporary
// file when a configuration folder is set). 0; -15 for a password shorter than 8 characters or
// longer than 256; -1 when no random salt or no file could be had.
int32_t SetAdminPassword(const char* password);
// True when a credential (or an older digest) is there. The file is read again whenever it
// changes: a password set by the command while the server runs counts at once.
bool HasAdminPassword();
// 1 when text is the password. A 40-character text is a password like any other.
int32_t CheckAdminPassword(const char* text);
// Forgets what was loaded (the next call reads the folder again); tests.
void ResetAdminCredential();

// `lpa-server --set-admin-password`: reads the password twice, one line each, from in; messages
// to out. 0 stored; 1 refused (mismatch, too short, cannot store).
int32_t RunSetAdminPassword(FILE* in, FILE* out);
