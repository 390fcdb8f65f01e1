// The TLS local server's certificate and private key. They are settings: files named by
// LPA_TLS_CERT and LPA_TLS_KEY (or by SetTlsFiles), each either one line of Base64 DER
// (certificate: X.509; key: PKCS#8 RSA) or PEM. Without them the agent makes a self-signed
// RSA-2048 / SHA-256 pair for 127.0.0.1 and localhost once, keeps it (mode 0600) in the
// user's configuration folder and reuses it. No key is built into the program.
#pragma once

#include <string>

// Both as one line of standard Base64 text holding DER (certificate; PKCS#8 key).
struct TlsKeyPair {
  std::string certificateBase64;
  std::string privateKeyBase64;
};

// Files named by a settings call win over the environment; empty texts clear the call.
void SetTlsFiles(const std::string& certificatePath, const std::string& keyPath);
// Folder for the generated pair; empty: $XDG_CONFIG_HOME/lpa, else $HOME/.config/lpa.
void SetTlsConfigDirectory(const std::string& directory);
std::string TlsConfigDirectory();
// Paths of the generated pair inside TlsConfigDirectory().
std::string GeneratedCertificatePath();
std::string GeneratedKeyPath();

// The pair to use: from the named files when set (no fallback when they cannot be read), else
// the generated pair (made on first use). false with why filled on failure; never logs a key.
bool LoadTlsSettings(TlsKeyPair& pair, std::string* why = nullptr);

// Reads one certificate or key file (PEM or one-line Base64 DER, at most kMaxTlsFileBytes)
// into one-line Base64 DER.
constexpr long kMaxTlsFileBytes = 65536;
bool ReadTlsFile(const std::string& path, bool isKey, std::string& base64, std::string* why);

// Makes a fresh self-signed pair (RSA-2048, SHA-256, subjectAltName IP:127.0.0.1 and
// DNS:localhost) and, when paths are given, writes both as PEM with mode 0600.
bool GenerateSelfSignedPair(TlsKeyPair& pair, const std::string& certificatePath,
                            const std::string& keyPath, std::string* why);
