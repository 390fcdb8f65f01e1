#include "desktop/server/tls_settings.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/support/codec.h"

namespace {

std::mutex g_settingsLock;  // the settings below, and making the generated pair once
std::string g_certificatePath, g_keyPath, g_configDirectory;

const char kCertificateFile[] = "tls-cert.pem";
const char kKeyFile[] = "tls-key.pem";

bool Fail(std::string* why, const std::string& text) {
  if (why != nullptr) *why = text;
  ERR_clear_error();
  return false;
}

struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };
struct X509Free { void operator()(X509* x) const { X509_free(x); } };
struct PkeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct P8Free { void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); } };
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Never asks a terminal for a pass phrase: an encrypted key simply fails to load.
int NoPassword(char*, int, int, void*) { return 0; }

void Cleanse(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

std::string EncodeBase64(const unsigned char* bytes, int n) {
  if (n <= 0) return "";
  const int capacity = ((n + 2) / 3) * 4 + 2;
  std::string out(static_cast<size_t>(capacity), '\0');
  if (Base64Encode(out.data(), capacity, bytes, n) != 1) return "";
  out.resize(std::strlen(out.c_str()));
  return out;
}

bool CertificateToBase64(X509* cert, std::string& base64) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  if (n <= 0) return false;
  base64 = EncodeBase64(der, n);
  OPENSSL_free(der);
  return !base64.empty();
}

bool KeyToBase64(EVP_PKEY* key, std::string& base64) {
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(EVP_PKEY2PKCS8(key));
  if (!p8) return false;
  unsigned char* der = nullptr;
  const int n = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
  if (n <= 0) return false;
  base64 = EncodeBase64(der, n);
  OPENSSL_clear_free(der, static_cast<size_t>(n));
  return !base64.empty();
}

bool ReadSmallFile(const std::string& path, std::string& text, std::string* why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(why, "cannot open " + path + ": " + std::strerror(errno));
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxTlsFileBytes) {
    ::close(fd);
    return Fail(why, path + " is not a regular file of at most 64 KiB");
  }
  text.assign(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  return true;
}

// Writes a file that only its owner may read, replacing any earlier one in one rename.
bool WritePrivateFile(const std::string& path, const std::string& text, std::string* why) {
  const std::string temporary = path + ".new";
  ::unlink(temporary.c_str());
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(why, "cannot create " + temporary + ": " + std::strerror(errno));
  bool ok = fchmod(fd, 0600) == 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return Fail(why, "cannot write " + path);
  }
  return true;
}

bool MakeDirectories(const std::string& path) {
  std::string partial;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || (path[i] == '/' && i > 0)) {
      partial = path.substr(0, i);
      if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Whether a stored pair is still usable: both parse, they match, the certificate has not
// expired.
bool PairUsable(const TlsKeyPair& pair) {
  std::vector<unsigned char> c(static_cast<size_t>(Base64DecodedLength(pair.certificateBase64.c_str())));
  std::vector<unsigned char> k(static_cast<size_t>(Base64DecodedLength(pair.privateKeyBase64.c_str())));
  const int cn = Base64Decode(c.data(), pair.certificateBase64.c_str());
  const int kn = Base64Decode(k.data(), pair.privateKeyBase64.c_str());
  const unsigned char* cp = c.data();
  const unsigned char* kp = k.data();
  X509Ptr cert(d2i_X509(nullptr, &cp, cn));
  PkeyPtr key(d2i_AutoPrivateKey(nullptr, &kp, kn));
  OPENSSL_cleanse(k.data(), k.size());
  bool ok = cert && key && X509_check_private_key(cert.get(), key.get()) == 1 &&
            X509_cmp_current_time(X509_get0_notAfter(cert.get())) > 0;
  ERR_clear_error();
  return ok;
}

// Reads the stored pair; true when both files parse, match and have not expired.
bool ReadStoredPair(const std::string& certPath, const std::string& keyPath, TlsKeyPair& pair) {
  TlsKeyPair stored;
  std::string ignored;
  if (ReadTlsFile(certPath, false, stored.certificateBase64, &ignored) &&
      ReadTlsFile(keyPath, true, stored.privateKeyBase64, &ignored) && PairUsable(stored)) {
    ::chmod(keyPath.c_str(), 0600);
    ::chmod(certPath.c_str(), 0600);
    pair = std::move(stored);
    return true;
  }
  Cleanse(stored.privateKeyBase64);
  return false;
}

// Holds an exclusive lock on the folder (flock on the directory itself: no extra file), so
// that agents started together make one pair between them instead of writing over each
// other's files. Bounded: a holder that hangs delays the others by kLockWaitMs at most, and
// then they go on unlocked, as before.
class FolderLock {
 public:
  explicit FolderLock(const std::string& dir) {
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLockWaitMs);
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= end) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  static constexpr int kLockWaitMs = 30000;

 private:
  int fd_ = -1;
};

}  // namespace

void SetTlsFiles(const std::string& certificatePath, const std::string& keyPath) {
  std::lock_guard<std::mutex> guard(g_settingsLock);
  g_certificatePath = certificatePath;
  g_keyPath = keyPath;
}

void SetTlsConfigDirectory(const std::string& directory) {
  std::lock_guard<std::mutex> guard(g_settingsLock);
  g_configDirectory = directory;
}

namespace {

// With g_settingsLock held.
std::string ConfigDirectoryLocked() {
  if (!g_configDirectory.empty()) return g_configDirectory;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/lpa";
  const char* home = std::getenv("HOME");
  std::string base = home != nullptr && home[0] == '/' ? home : "";
  if (base.empty()) {
    const passwd* pw = getpwuid(getuid());
    if (pw != nullptr && pw->pw_dir != nullptr) base = pw->pw_dir;
  }
  if (base.empty()) return "";
  return base + "/.config/lpa";
}

}  // namespace

std::string TlsConfigDirectory() {
  std::lock_guard<std::mutex> guard(g_settingsLock);
  return ConfigDirectoryLocked();
}

std::string GeneratedCertificatePath() {
  const std::string dir = TlsConfigDirectory();
  return dir.empty() ? "" : dir + "/" + kCertificateFile;
}

std::string GeneratedKeyPath() {
  const std::string dir = TlsConfigDirectory();
  return dir.empty() ? "" : dir + "/" + kKeyFile;
}

bool ReadTlsFile(const std::string& path, bool isKey, std::string& base64, std::string* why) {
  std::string text;
  if (!ReadSmallFile(path, text, why)) return false;
  bool ok;
  if (text.find("-----BEGIN") != std::string::npos) {
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) {
      Cleanse(text);
      return Fail(why, "out of memory");
    }
    if (isKey) {
      PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, &NoPassword, nullptr));
      ok = key && EVP_PKEY_is_a(key.get(), "RSA") && KeyToBase64(key.get(), base64);
      if (!ok) Fail(why, path + ": no unencrypted RSA private key in PEM");
    } else {
      X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, &NoPassword, nullptr));
      ok = cert && CertificateToBase64(cert.get(), base64);
      if (!ok) Fail(why, path + ": no certificate in PEM");
    }
  } else {
    // One line of Base64 DER; white space (a final line break) is dropped. Whether the bytes
    // are a valid certificate or key is for the context loader to say.
    base64.clear();
    for (char c : text)
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') base64.push_back(c);
    ok = !base64.empty();
    if (!ok) Fail(why, path + " is empty");
  }
  Cleanse(text);
  ERR_clear_error();
  return ok;
}

bool GenerateSelfSignedPair(TlsKeyPair& pair, const std::string& certificatePath,
                            const std::string& keyPath, std::string* why) {
  PkeyPtr key(EVP_RSA_gen(2048));
  X509Ptr cert(X509_new());
  if (!key || !cert) return Fail(why, "cannot make an RSA key");
  bool ok = X509_set_version(cert.get(), 2) == 1;
  BIGNUM* serial = BN_new();
  ok = ok && serial != nullptr && BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
       BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(serial);
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 3650) != nullptr;
  X509_NAME* name = X509_get_subject_name(cert.get());
  ok = ok &&
       X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>("LPA local agent"), -1,
                                  -1, 0) == 1 &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                                  0) == 1 &&
       X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), key.get()) == 1;
  ok = ok && AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
       AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
       AddExtension(cert.get(), NID_ext_key_usage, "serverAuth") &&
       AddExtension(cert.get(), NID_subject_key_identifier, "hash") &&
       AddExtension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  ok = ok && X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  TlsKeyPair made;
  ok = ok && CertificateToBase64(cert.get(), made.certificateBase64) &&
       KeyToBase64(key.get(), made.privateKeyBase64);
  if (!ok) {
    Cleanse(made.privateKeyBase64);
    return Fail(why, "cannot make the self-signed certificate");
  }

  if (!certificatePath.empty() || !keyPath.empty()) {
    BioPtr certBio(BIO_new(BIO_s_mem())), keyBio(BIO_new(BIO_s_mem()));
    ok = certBio && keyBio && PEM_write_bio_X509(certBio.get(), cert.get()) == 1 &&
         PEM_write_bio_PKCS8PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                       nullptr) == 1;
    char* data = nullptr;
    std::string certText, keyText;
    if (ok) {
      long n = BIO_get_mem_data(certBio.get(), &data);
      certText.assign(data, static_cast<size_t>(n));
      n = BIO_get_mem_data(keyBio.get(), &data);
      keyText.assign(data, static_cast<size_t>(n));
      OPENSSL_cleanse(data, static_cast<size_t>(n));
    }
    ok = ok && (keyPath.empty() || WritePrivateFile(keyPath, keyText, why)) &&
         (certificatePath.empty() || WritePrivateFile(certificatePath, certText, why));
    Cleanse(keyText);
    if (!ok) {
      Cleanse(made.privateKeyBase64);
      if (why != nullptr && why->empty()) *why = "cannot write the generated pair";
      return false;
    }
  }
  pair = std::move(made);
  ERR_clear_error();
  return true;
}

bool LoadTlsSettings(TlsKeyPair& pair, std::string* why) {
  std::lock_guard<std::mutex> guard(g_settingsLock);
  std::string certificatePath = g_certificatePath, keyPath = g_keyPath;
  if (certificatePath.empty() && keyPath.empty()) {
    const char* c = std::getenv("LPA_TLS_CERT");
    const char* k = std::getenv("LPA_TLS_KEY");
    certificatePath = c != nullptr ? c : "";
    keyPath = k != nullptr ? k : "";
  }
  if (!certificatePath.empty() || !keyPath.empty()) {
    if (certificatePath.empty() || keyPath.empty())
      return Fail(why, "LPA_TLS_CERT and LPA_TLS_KEY must both name a file");
    TlsKeyPair named;
    if (!ReadTlsFile(certificatePath, false, named.certificateBase64, why) ||
        !ReadTlsFile(keyPath, true, named.privateKeyBase64, why)) {
      Cleanse(named.privateKeyBase64);
      return false;
    }
    pair = std::move(named);
    return true;
  }

  // The generated pair, made on first use and reused afterwards.
  const std::string dir = ConfigDirectoryLocked();
  if (dir.empty()) return Fail(why, "no configuration folder (HOME unset)");
  const std::string certPath = dir + "/" + kCertificateFile;
  const std::string keyFilePath = dir + "/" + kKeyFile;
  if (ReadStoredPair(certPath, keyFilePath, pair)) return true;
  if (!MakeDirectories(dir)) return Fail(why, "cannot make " + dir);
  // Another agent may be making the pair right now: wait for it, then use what it stored.
  FolderLock lock(dir);
  if (ReadStoredPair(certPath, keyFilePath, pair)) return true;
  return GenerateSelfSignedPair(pair, certPath, keyFilePath, why);
}
