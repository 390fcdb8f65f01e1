// Certificate and key settings: the generated pair (made once, mode 0600, reused), files named
// by the environment in PEM and one-line Base64 DER, and what the context loader says about
// bad ones.
#include <sys/stat.h>

#include "test/desktop/server/server_fixture.h"

using namespace server_test;

namespace {

int Shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Dir(const std::string& name) {
  const std::string d = WorkDir() + "/" + name;
  mkdir(d.c_str(), 0700);
  return d;
}

mode_t ModeOf(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

int LoadInto(const TlsKeyPair& pair) {
  SSL_CTX* context = InitServerCTX();
  const int result = LoadServerCertificate(context, pair.certificateBase64, pair.privateKeyBase64);
  SSL_CTX_free(context);
  return result;
}

// openssl makes a pair the way an administrator would; returns the directory.
std::string OpensslPair(const std::string& name) {
  const std::string d = Dir(name);
  EXPECT_EQ(0, Shell("openssl req -x509 -newkey rsa:2048 -sha256 -nodes -days 30 -subj /CN=localhost"
                   " -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " + d +
                   "/key.pem -out " + d + "/cert.pem 2>/dev/null"));
  EXPECT_EQ(0, Shell("openssl x509 -in " + d + "/cert.pem -outform DER | base64 -w0 > " + d +
                   "/cert.b64"));
  EXPECT_EQ(0, Shell("openssl pkcs8 -topk8 -nocrypt -in " + d + "/key.pem -outform DER | base64 -w0 > " +
                   d + "/key.b64"));
  return d;
}

class TlsSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    WorkDir();
    SetTlsFiles("", "");
    SetTlsConfigDirectory("");
    unsetenv("LPA_TLS_CERT");
    unsetenv("LPA_TLS_KEY");
  }
  void TearDown() override {
    SetUp();
    setenv("XDG_CONFIG_HOME", (WorkDir() + "/config").c_str(), 1);  // never the user's folder
  }
};

}  // namespace

TEST_F(TlsSettings, GeneratedOnceKeptPrivateAndReused) {
  const std::string config = Dir("xdg");
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  EXPECT_EQ(config + "/lpa", TlsConfigDirectory());
  TlsKeyPair first, second;
  std::string why;
  ASSERT_TRUE(LoadTlsSettings(first, &why)) << why;
  EXPECT_EQ(0600, ModeOf(GeneratedKeyPath()));
  EXPECT_EQ(0600, ModeOf(GeneratedCertificatePath()));
  EXPECT_EQ(0700, ModeOf(config + "/lpa"));
  ASSERT_TRUE(LoadTlsSettings(second, &why)) << why;
  EXPECT_EQ(first.certificateBase64, second.certificateBase64);  // reused, not made again
  EXPECT_EQ(first.privateKeyBase64, second.privateKeyBase64);
  EXPECT_EQ(1, LoadInto(first));

  // What the certificate says: RSA-2048, SHA-256, the two loopback names.
  const std::string text = [] {
    std::string out;
    FILE* p = popen(("openssl x509 -noout -text -in " + GeneratedCertificatePath()).c_str(), "r");
    char chunk[4096];
    size_t n;
    while (p != nullptr && (n = fread(chunk, 1, sizeof chunk, p)) > 0) out.append(chunk, n);
    if (p != nullptr) pclose(p);
    return out;
  }();
  EXPECT_NE(std::string::npos, text.find("sha256WithRSAEncryption"));
  EXPECT_NE(std::string::npos, text.find("(2048 bit)"));
  EXPECT_NE(std::string::npos, text.find("IP Address:127.0.0.1"));
  EXPECT_NE(std::string::npos, text.find("DNS:localhost"));

  // A damaged stored pair is replaced.
  { std::ofstream(GeneratedKeyPath(), std::ios::trunc) << "garbage"; }
  TlsKeyPair third;
  ASSERT_TRUE(LoadTlsSettings(third, &why)) << why;
  EXPECT_NE(first.certificateBase64, third.certificateBase64);
  EXPECT_EQ(1, LoadInto(third));
}

TEST_F(TlsSettings, HomeFolderWithoutXdg) {
  const std::string home = Dir("home");
  const char* oldHome = std::getenv("HOME");
  const std::string saved = oldHome != nullptr ? oldHome : "";
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", home.c_str(), 1);
  EXPECT_EQ(home + "/.config/lpa", TlsConfigDirectory());
  TlsKeyPair pair;
  std::string why;
  EXPECT_TRUE(LoadTlsSettings(pair, &why)) << why;
  EXPECT_EQ(0600, ModeOf(home + "/.config/lpa/tls-key.pem"));
  setenv("HOME", saved.c_str(), 1);
}

TEST_F(TlsSettings, NamedFilesInPemAndBase64Der) {
  const std::string d = OpensslPair("named");
  struct Case {
    std::string cert, key;
  };
  const std::vector<Case> cases = {
      {d + "/cert.pem", d + "/key.pem"},
      {d + "/cert.b64", d + "/key.b64"},
      {d + "/cert.pem", d + "/key.b64"},
  };
  TlsKeyPair reference;
  for (const Case& c : cases) {
    setenv("LPA_TLS_CERT", c.cert.c_str(), 1);
    setenv("LPA_TLS_KEY", c.key.c_str(), 1);
    TlsKeyPair pair;
    std::string why;
    ASSERT_TRUE(LoadTlsSettings(pair, &why)) << c.cert << " " << why;
    EXPECT_EQ(1, LoadInto(pair)) << c.cert << " " << c.key;
    if (reference.certificateBase64.empty()) reference = pair;
    EXPECT_EQ(reference.certificateBase64, pair.certificateBase64);  // same DER either way
    EXPECT_EQ(reference.privateKeyBase64, pair.privateKeyBase64);
  }
  // A settings call wins over the environment.
  SetTlsFiles(d + "/missing.pem", d + "/key.pem");
  TlsKeyPair pair;
  EXPECT_FALSE(LoadTlsSettings(pair, nullptr));
}

TEST_F(TlsSettings, RejectedFiles) {
  const std::string a = OpensslPair("a"), b = OpensslPair("b");
  const std::string d = Dir("bad");
  ASSERT_EQ(0, Shell("openssl pkcs8 -topk8 -in " + a + "/key.pem -passout pass:secret -out " + d +
                   "/encrypted.pem"));
  { std::ofstream(d + "/big.pem") << std::string(kMaxTlsFileBytes + 1, 'A'); }
  std::string why;
  TlsKeyPair pair;
  // Only one of the two named: no fallback to the generated pair.
  setenv("LPA_TLS_CERT", (a + "/cert.pem").c_str(), 1);
  EXPECT_FALSE(LoadTlsSettings(pair, &why));
  // An encrypted key fails without asking for a pass phrase; an oversized file is refused.
  setenv("LPA_TLS_KEY", (d + "/encrypted.pem").c_str(), 1);
  EXPECT_FALSE(LoadTlsSettings(pair, &why));
  setenv("LPA_TLS_KEY", (d + "/big.pem").c_str(), 1);
  EXPECT_FALSE(LoadTlsSettings(pair, &why));
  EXPECT_NE(std::string::npos, why.find("64 KiB"));

  // A key of another pair loads as a file but the context check refuses it.
  setenv("LPA_TLS_KEY", (b + "/key.pem").c_str(), 1);
  ASSERT_TRUE(LoadTlsSettings(pair, &why)) << why;
  EXPECT_EQ(0, LoadInto(pair));
  const std::string log = ReadLog();
  EXPECT_TRUE(log.find("SSL_CTX_check_private_key failed\n") != std::string::npos ||
              log.find("SSL_CTX_use_PrivateKey_ASN1 failed\n") != std::string::npos)
      << log;
  // Text that is not a certificate at all.
  pair.certificateBase64 = "bm90IGEgY2VydGlmaWNhdGU=";
  EXPECT_EQ(0, LoadInto(pair));
  EXPECT_NE(std::string::npos, ReadLog().find("SSL_CTX_use_certificate failed\n"));
  // No key material is ever written to the log.
  TlsKeyPair good;
  setenv("LPA_TLS_KEY", (a + "/key.pem").c_str(), 1);
  ASSERT_TRUE(LoadTlsSettings(good, &why));
  EXPECT_EQ(std::string::npos, ReadLog().find(good.privateKeyBase64.substr(0, 40)));
}
