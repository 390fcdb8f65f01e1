#include "engine/agent/web/admin_credential.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "engine/runtime/config_record.h"
#include "engine/runtime/log.h"

namespace {

constexpr size_t kSaltBytes = 16;
constexpr size_t kKeyBytes = 32;

// What the file was when it was read: `lpa-server --set-admin-password` may replace it while the
// server runs, and the next request must see the new one.
struct FileMark {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  bool operator==(const FileMark& o) const {
    return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
  }
};

FileMark MarkOf(const std::string& path) {
  FileMark m;
  struct stat st{};
  if (path.empty() || stat(path.c_str(), &st) != 0) return m;
  m.exists = true;
  m.device = st.st_dev;
  m.inode = st.st_ino;
  m.size = st.st_size;
  m.modified = st.st_mtim;
  return m;
}

struct Credential {
  bool loaded = false;
  bool present = false;
  FileMark mark;
  uint32_t iterations = 0;
  uint8_t salt[kSaltBytes] = {0};
  uint8_t key[kKeyBytes] = {0};
};

std::mutex gMutex;
Credential gCredential;
std::atomic<uint32_t> gIterations{kAdminPbkdf2Iterations};

std::string Hex(const uint8_t* bytes, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

bool Unhex(const std::string& text, uint8_t* out, size_t n) {
  if (text.size() != 2 * n) return false;
  for (size_t i = 0; i < n; ++i) {
    auto v = [](char c) { return isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 32) - 'a' + 10; };
    const char a = text[2 * i], b = text[2 * i + 1];
    if (!isxdigit(static_cast<unsigned char>(a)) || !isxdigit(static_cast<unsigned char>(b))) return false;
    out[i] = static_cast<uint8_t>(v(a) * 16 + v(b));
  }
  return true;
}

std::string CredentialPath() {
  const char* dir = GetConfigDirectory();
  if (dir == nullptr || *dir == '\0') return "";
  return std::string(dir) + "/" + kAdminCredentialFileName;
}

// "pbkdf2-sha256:<iterations>:<salt hex>:<key hex>"
void LoadLocked() {
  const std::string path = CredentialPath();
  const FileMark mark = MarkOf(path);
  if (gCredential.loaded && (path.empty() || gCredential.mark == mark)) return;
  gCredential = Credential{};
  gCredential.loaded = true;
  gCredential.mark = mark;
  if (path.empty()) return;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  char text[256];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return;
  text[n] = '\0';
  std::string line(text, strcspn(text, "\r\n"));
  const std::string head = "pbkdf2-sha256:";
  if (line.compare(0, head.size(), head) != 0) return;
  line.erase(0, head.size());
  const size_t a = line.find(':'), b = line.find(':', a == std::string::npos ? a : a + 1);
  if (a == std::string::npos || b == std::string::npos) return;
  char* end = nullptr;
  const std::string count = line.substr(0, a);
  const unsigned long iterations = strtoul(count.c_str(), &end, 10);
  if (end == nullptr || *end != '\0' || iterations == 0 || iterations > 100000000ul) return;
  Credential c;
  c.loaded = c.present = true;
  c.mark = mark;
  c.iterations = static_cast<uint32_t>(iterations);
  if (!Unhex(line.substr(a + 1, b - a - 1), c.salt, kSaltBytes) || !Unhex(line.substr(b + 1), c.key, kKeyBytes)) return;
  gCredential = c;
}

bool Derive(const char* password, const uint8_t* salt, uint32_t iterations, uint8_t* key) {
  return PKCS5_PBKDF2_HMAC(password, static_cast<int>(strlen(password)), salt, static_cast<int>(kSaltBytes),
                           static_cast<int>(iterations), EVP_sha256(), static_cast<int>(kKeyBytes), key) == 1;
}

bool WriteLocked(const Credential& c) {
  const std::string path = CredentialPath();
  if (path.empty()) return true;  // settings in memory only
  const std::string text = "pbkdf2-sha256:" + std::to_string(c.iterations) + ":" + Hex(c.salt, kSaltBytes) + ":" +
                           Hex(c.key, kKeyBytes) + "\n";
  std::string temp = path + ".XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) return false;
  fchmod(fd, 0600);
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  return true;
}

// The older form: 40 upper-case hex digits of the SHA-1 of the trimmed password.
bool LegacyDigestMatches(const char* text) {
  const char* stored = QVRAGetConfig()->adminPassword;
  if (strlen(stored) != 40) return false;
  const char* start = text;
  while (*start != '\0' && isspace(static_cast<unsigned char>(*start))) ++start;
  size_t n = strlen(start);
  while (n > 0 && isspace(static_cast<unsigned char>(start[n - 1]))) --n;
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const uint8_t*>(start), n, digest);
  char hex[41];
  for (int i = 0; i < SHA_DIGEST_LENGTH; ++i) snprintf(hex + 2 * i, 3, "%02X", digest[i]);
  char upper[41];
  for (int i = 0; i < 40; ++i) upper[i] = static_cast<char>(toupper(static_cast<unsigned char>(stored[i])));
  upper[40] = '\0';
  const bool match = CRYPTO_memcmp(hex, upper, 40) == 0;
  OPENSSL_cleanse(hex, sizeof hex);
  return match;
}

}  // namespace

void SetAdminPbkdf2Iterations(uint32_t iterations) {
  gIterations.store(iterations != 0 ? iterations : kAdminPbkdf2Iterations);
}

int32_t SetAdminPassword(const char* password) {
  if (password == nullptr) return -15;
  const size_t n = strlen(password);
  if (n < static_cast<size_t>(kAdminPasswordMinLength) || n > static_cast<size_t>(kAdminPasswordMaxLength)) return -15;
  Credential c;
  c.loaded = c.present = true;
  c.iterations = gIterations.load();
  if (getrandom(c.salt, kSaltBytes, 0) != static_cast<ssize_t>(kSaltBytes)) return -1;
  if (!Derive(password, c.salt, c.iterations, c.key)) return -1;
  std::lock_guard<std::mutex> lock(gMutex);
  if (!WriteLocked(c)) {
    LogString("Could not store the administration credential\n");
    return -1;
  }
  c.mark = MarkOf(CredentialPath());
  gCredential = c;
  // The older digest field stays empty from now on.
  ConfigRecord* record = QVRAGetConfig();
  if (record->adminPassword[0] != '\0') {
    memset(record->adminPassword, 0, sizeof record->adminPassword);
    SaveConfig();
  }
  return 0;
}

bool HasAdminPassword() {
  std::lock_guard<std::mutex> lock(gMutex);
  LoadLocked();
  return gCredential.present || strlen(QVRAGetConfig()->adminPassword) == 40;
}

int32_t CheckAdminPassword(const char* text) {
  if (text == nullptr || strlen(text) > static_cast<size_t>(kAdminPasswordMaxLength)) return 0;
  Credential c;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    LoadLocked();
    c = gCredential;
  }
  if (c.present) {
    uint8_t key[kKeyBytes];
    const bool derived = Derive(text, c.salt, c.iterations, key);
    const bool match = derived && CRYPTO_memcmp(key, c.key, kKeyBytes) == 0;
    OPENSSL_cleanse(key, sizeof key);
    return match ? 1 : 0;
  }
  if (!LegacyDigestMatches(text)) return 0;
  // Admitted by the older digest: the credential moves to the new form now.
  SetAdminPassword(text);
  return 1;
}

void ResetAdminCredential() {
  std::lock_guard<std::mutex> lock(gMutex);
  gCredential = Credential{};
}

int32_t RunSetAdminPassword(FILE* in, FILE* out) {
  char first[kAdminPasswordMaxLength + 2] = {0};
  char second[kAdminPasswordMaxLength + 2] = {0};
  auto readLine = [in](char* buffer, size_t size) {
    if (fgets(buffer, static_cast<int>(size), in) == nullptr) return false;
    buffer[strcspn(buffer, "\r\n")] = '\0';
    return true;
  };
  fprintf(out, "New administration password: ");
  fflush(out);
  const bool gotFirst = readLine(first, sizeof first);
  fprintf(out, "\nRepeat it: ");
  fflush(out);
  const bool gotSecond = readLine(second, sizeof second);
  fprintf(out, "\n");
  int32_t result = 1;
  if (!gotFirst || !gotSecond) {
    fprintf(out, "No password read.\n");
  } else if (strcmp(first, second) != 0) {
    fprintf(out, "The two entries differ; nothing changed.\n");
  } else if (strlen(first) < static_cast<size_t>(kAdminPasswordMinLength) ||
             strlen(first) > static_cast<size_t>(kAdminPasswordMaxLength)) {
    fprintf(out, "The password needs %d to %d characters; nothing changed.\n", kAdminPasswordMinLength,
            kAdminPasswordMaxLength);
  } else if (SetAdminPassword(first) != 0) {
    fprintf(out, "The password could not be stored.\n");
  } else {
    fprintf(out, "Administration password stored.\n");
    result = 0;
  }
  OPENSSL_cleanse(first, sizeof first);
  OPENSSL_cleanse(second, sizeof second);
  return result;
}
