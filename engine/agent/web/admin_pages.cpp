#include "engine/agent/web/admin_pages.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "engine/agent/servers/server_sessions.h"
#include "engine/agent/web/admin_credential.h"
#include "engine/agent/web/builtin_files.h"
#include "engine/agent/web/web_server.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/codec.h"
#include "engine/runtime/config_record.h"
#include "engine/runtime/identity.h"
#include "engine/runtime/log.h"
#include "engine/runtime/server_config.h"

namespace {

struct Page {
  const char* path;  // after "tallyrun/"
  const char* title;
  bool newWindow;
};
const Page kPages[kAdminPageCount] = {
    {"admin", "System Information", false},   {"config/server", "Server Configuration", false},
    {"config/testopts", "Test Configuration", false}, {"config/security", "Security", false},
    {"help", "Help", false},                  {"audit.txt", "Audit", true},
    {"login", nullptr, true},
};

struct Session {
  bool active = false;
  uint32_t address = 0;
  std::string cookie;
  uint32_t lastUse = 0;
};

struct Lockout {
  int32_t failures = 0;
  uint32_t lockedUntil = 0;
  uint32_t lockMs = 0;
  uint32_t lastFailure = 0;
};

std::mutex gMutex;  // session, lock-outs, messages, hooks; never held over a password check
Session gSession;
std::map<uint32_t, Lockout> gLockouts;
std::string gMessage;      // the information message of the next page
std::string gFailedField;  // the field that failed the last POST
AdminHooks gHooks;
std::atomic<int32_t> gChecksRunning{0};
std::atomic<uint32_t> gRequests{0};
uint8_t gTokenKey[32];
std::once_flag gTokenKeyOnce;

AdminHooks Hooks() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gHooks;
}

// Signed distance of a wrapping millisecond tick from now.
int32_t Until(uint32_t tick) { return static_cast<int32_t>(tick - GetMsClock()); }

bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void Wipe(std::string* text) {
  if (!text->empty()) OPENSSL_cleanse(text->data(), text->size());
  text->clear();
}

std::string Sha1HexUpper(const std::string& text) {
  // Trimmed as the stored digests were made; a 40-character text is hashed like any other.
  size_t a = 0, b = text.size();
  while (a < b && isspace(static_cast<unsigned char>(text[a]))) ++a;
  while (b > a && isspace(static_cast<unsigned char>(text[b - 1]))) --b;
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const uint8_t*>(text.data() + a), b - a, digest);
  char hex[2 * SHA_DIGEST_LENGTH + 1];
  for (int i = 0; i < SHA_DIGEST_LENGTH; ++i) snprintf(hex + 2 * i, 3, "%02X", digest[i]);
  return hex;
}

std::string UrlEncode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      char e[4];
      snprintf(e, sizeof e, "%%%02X", c);
      out += e;
    }
  }
  return out;
}

// The value of a header in a request head ("" when absent).
std::string HeaderValue(const std::string& head, const char* name) {
  const size_t n = strlen(name);
  size_t at = head.find('\n');
  while (at != std::string::npos && at + 1 < head.size()) {
    const size_t start = at + 1;
    const size_t end = head.find('\n', start);
    std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > n && line[n] == ':' && strncasecmp(line.c_str(), name, n) == 0) {
      size_t v = n + 1;
      while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
      return line.substr(v);
    }
    at = end;
  }
  return "";
}

// A form POST from a page of another origin is refused.
bool SameOrigin(int32_t slot) {
  const std::string head = GetWebRequestText(slot);
  const std::string origin = HeaderValue(head, "Origin");
  if (origin.empty()) return true;
  const std::string host = HeaderValue(head, "Host");
  return !host.empty() && strcasecmp(origin.c_str(), ("http://" + host).c_str()) == 0;
}

// ---- Page building -----------------------------------------------------------------------------------

std::string BuiltinContent(const char* name) {
  for (int32_t i = 0; i < BuiltinFileCount(); ++i) {
    const BuiltinFile& f = GetBuiltinFile(i);
    if (strcmp(f.name, name) != 0) continue;
    const std::string whole(reinterpret_cast<const char*>(f.response), static_cast<size_t>(f.responseLength));
    const size_t body = whole.find("\r\n\r\n");
    return body == std::string::npos ? "" : whole.substr(body + 4);
  }
  return "";
}

std::string VersionLine() { return std::string(GetVersionText()) + " (" + __DATE__ + ")"; }

struct PageBuilder {
  std::string html;
  std::string token;  // the form token of the client the page goes to

  void Begin(int32_t index, int32_t refreshSeconds, const char* focus) {
    html = "<html><head>\r\n";
    if (refreshSeconds > 0) html += "<meta http-equiv=\"refresh\" content=\"" + std::to_string(refreshSeconds) + "\">\r\n";
    html += BuiltinContent("pagetop.html");
    if (focus != nullptr) {
      html += "<body onload=\"document.forms[0]." + std::string(focus) + ".focus()\">\r\n";
    } else {
      html += "<body>\r\n";
    }
    html += BuiltinContent("pagetop2.html");
    bool first = true;
    for (int32_t i = 0; i < kAdminPageCount; ++i) {
      if (kPages[i].title == nullptr) continue;
      if (!first) html += "  -   ";
      first = false;
      if (i == index) {
        html += kPages[i].title;
      } else {
        Link(std::string("/tallyrun/") + kPages[i].path, kPages[i].title, kPages[i].newWindow);
      }
    }
    html += "\r\n<p><strong>Lumoprobe - ";
    html += index >= 0 && index < kAdminPageCount && kPages[index].title != nullptr ? kPages[index].title : "Log in";
    html += "</strong></p>\r\n";
  }

  void End(bool loggedIn, const AdminHooks& hooks) {
    std::string message, failed;
    {
      std::lock_guard<std::mutex> lock(gMutex);
      message.swap(gMessage);
      failed.swap(gFailedField);
    }
    if (!failed.empty()) {
      html += "<p align=\"center\"><font color=\"red\">" + HtmlEscape(failed) +
              " - an invalid value was submitted. All changes discarded.</font></p>\r\n";
    } else if (!message.empty()) {
      html += "<p align=\"center\">" + message + "</p>\r\n";
    }
    const std::string site = hooks.supportSite != nullptr ? hooks.supportSite : "";
    html += "<p align=\"center\">";
    if (!site.empty()) Link(site + "/guide", "User Guide", true);
    const char* server = GetConfigServerUrl();
    if (loggedIn && server != nullptr && *server != '\0') {
      char url[400];
      snprintf(url, sizeof url, "http://%s:%d%s", server, GetConfigServerPort(), "/tallyrun/admin");
      html += " ";
      Link(url, "See results on the server", true);
    }
    if (!site.empty()) {
      html += " ";
      Link(site + "/tutorials", "Tutorials", true);
    }
    html += "</p>\r\n";
    if (loggedIn) {
      html += "<form method=\"post\" action=\"/tallyrun/logout\">";
      Hidden();
      html += "<input type=\"submit\" value=\"Log out\"></form>\r\n";
    }
    html += BuiltinContent("pagebottom.html");
  }

  void Link(const std::string& url, const std::string& text, bool newWindow) {
    html += "<a href=\"" + HtmlEscape(url) + "\"";
    if (newWindow) html += " target=\"_blank\"";
    html += ">" + HtmlEscape(text) + "</a>";
  }
  void Hidden() { html += "<input type=\"hidden\" name=\"" + std::string(kAdminFormTokenKey) + "\" value=\"" + token + "\">"; }
  void FormOpen(const char* path) {
    html += "<form method=\"post\" action=\"/tallyrun/" + std::string(path) + "\">\r\n";
    Hidden();
    html += "\r\n<table>\r\n";
  }
  void FormClose(const char* button) {
    html += "<tr><td></td><td><input type=\"submit\" value=\"" + std::string(button) + "\"></td></tr>\r\n</table></form>\r\n";
  }
  void Row(const std::string& label, const std::string& value) {
    html += "<tr><td align=\"right\" width=\"200\">" + HtmlEscape(label) + " :   </td><td><p align=\"left\">" +
            HtmlEscape(value) + "</p></td></tr>\r\n";
  }
  void Input(const std::string& label, const char* type, const char* name, int32_t maxLength, const std::string& value,
             const char* note = nullptr) {
    html += "<tr><td align=\"right\" width=\"200\">" + HtmlEscape(label) + " :   </td><td><input type=\"" + type +
            "\" name=\"" + name + "\" maxlength=\"" + std::to_string(maxLength) + "\" value=\"" + HtmlEscape(value) + "\">";
    if (note != nullptr) html += " " + HtmlEscape(note);
    html += "</td></tr>\r\n";
  }
  void Checkbox(const std::string& label, const char* name, bool on) {
    // The hidden "n" is what an unticked box sends; a ticked one sends "y" after it.
    html += "<tr><td align=\"right\" width=\"200\">" + HtmlEscape(label) + " :   </td><td><input type=\"hidden\" name=\"" +
            name + "\" value=\"n\"><input type=\"checkbox\" name=\"" + name + "\" value=\"y\"" + (on ? " checked" : "") +
            "></td></tr>\r\n";
  }
};

void SendPage(int32_t slot, PageBuilder& page) {
  if (static_cast<int32_t>(page.html.size()) > kAdminPageBufferBytes) {
    LogString("Content length exceeds HTML buffer\n");
    page.html.resize(kAdminPageBufferBytes);
  }
  // Each page is the slot's own copy.
  SendWebResponseCopy(slot, "page.html", page.html.data(), static_cast<int64_t>(page.html.size()));
}

void PasswordPage(PageBuilder& page, int32_t index, const AdminHooks& hooks) {
  page.Begin(index, 0, "enterpasswrd");
  page.FormOpen(index >= 0 && index < kAdminPageCount ? kPages[index].path : "admin");
  page.Input("Enter Password", "password", "enterpasswrd", 39, "");
  page.FormClose("Enter");
  page.html += "<p>EmbeddedOKS Version " + HtmlEscape(VersionLine()) + "</p>\r\n";
  page.End(false, hooks);
}

std::string OsText() {
  utsname u{};
  if (uname(&u) != 0) return "Linux";
  return std::string(u.sysname) + " " + u.release + " " + u.machine;
}

void BuildPage(PageBuilder& page, int32_t index, const std::string& query, const AdminHooks& hooks, bool loggedIn) {
  switch (index) {
    case ADMIN_PAGE_SYSTEM: {
      page.Begin(index, 0, nullptr);
      page.html += "<table>\r\n";
      page.Row("Lumoprobe Version", VersionLine());
      page.Row("Run Time", GetUptimeText());
      page.Row("Operating System", OsText());
      page.Row("Tests Completed", std::to_string(hooks.runsCompleted != nullptr ? hooks.runsCompleted() : 0));
      page.Row("Name", GetConfigAgentName());
      page.Row("Serial Number", GetSerialNumber());
      ServerRecord* parent = CopyParentServer();
      page.Row("Currently Managed by", parent != nullptr && parent->host != nullptr ? parent->host : "");
      if (parent != nullptr) DeleteServerRecord(parent);
      char threads[64];
      snprintf(threads, sizeof threads, "%u/%u[%u]", GetActiveServerSessionCount(), kMaxServerSessions,
               GetHighestServerSessionCount());
      page.Row("Server Threads", threads);
      page.Row("Bad requests", std::to_string(GetWebNotFoundCount()));
      page.html += "</table>\r\n";
      break;
    }
    case ADMIN_PAGE_SERVER: {
      page.Begin(index, 0, nullptr);
      page.FormOpen(kPages[index].path);
      page.Input("Orlesk Server", "text", "serverurl", 255, GetConfigServerUrl());
      page.Input("Port", "text", "serverport", 5, std::to_string(GetConfigServerPort()));
      page.Input("Unique Name", "text", "agentid", 255, GetConfigAgentId(), "a name that is unique to this agent");
      page.html += "<tr><td></td><td><a href=\"/tallyrun/config/server\">Legacy Agent Settings</a></td></tr>\r\n";
      page.Input("Agent Name", "text", "agentname", 63, GetConfigAgentName(), "Leave blank to manage centrally");
      page.Input("Server Password", "password", "serverpword", 41, "");
      page.Input("Confirm Password", "password", "servercfmpword", 41, "");
      page.html += "<tr><td colspan=\"2\"><strong>Http Proxy Settings</strong></td></tr>\r\n";
      page.Input("Server", "text", "httpproxy", 255, GetConfigProxyHost());
      page.Input("Authentication username", "text", "authuser", 31, GetConfigProxyUser());
      page.Input("Port", "text", "proxyport", 5, std::to_string(QVRAGetConfig()->proxyPort));
      page.Input("Password", "password", "authpass", 31, "");
      page.FormClose("Save");
      break;
    }
    case ADMIN_PAGE_TESTS: {
      page.Begin(index, 0, nullptr);
      page.FormOpen(kPages[index].path);
      const bool sim = (QVRAGetConfig()->flags & CONFIG_FLAG_SIM_TEST) != 0;
      page.html += std::string("<tr><td align=\"right\" width=\"200\">Simultaneous testing :   </td><td>") +
                   "<input type=\"radio\" name=\"simtesting\" value=\"n\"" + (sim ? "" : " checked") + ">Disabled " +
                   "<input type=\"radio\" name=\"simtesting\" value=\"y\"" + (sim ? " checked" : "") + ">Enabled " +
                   "Concurrent tests run simultaneously</td></tr>\r\n";
      page.Input("Tcp Receive Window Size", "text", "tcprxwnd", 5, std::to_string(GetConfigTcpRxWindow()));
      page.Input("Tcp Transmit Window Size", "text", "tcptxwnd", 5, std::to_string(GetConfigTcpTxWindow()));
      page.Input("Tcp MTU", "text", "tcpmtu", 4, std::to_string(GetConfigTcpMtu()));
      page.Checkbox("Manual MSS", "manualmss", (QVRAGetConfig()->flags & CONFIG_FLAG_MANUAL_MSS) != 0);
      page.Checkbox("No network monitoring", "nonetmon", (QVRAGetConfig()->flags & CONFIG_FLAG_NO_NETMON) != 0);
      page.FormClose("Save");
      break;
    }
    case ADMIN_PAGE_SECURITY:
      page.Begin(index, 0, "currentpasswrd");
      page.FormOpen(kPages[index].path);
      page.Input("Current Password", "password", "currentpasswrd", 64, "");
      page.Input("New Password", "password", "newpasswrd", 64, "");
      page.Input("Confirm Password", "password", "confpasswrd", 64, "");
      page.FormClose("Change");
      break;
    case ADMIN_PAGE_HELP: {
      page.Begin(index, 0, nullptr);
      page.html += "<p><strong>On-line resources</strong></p>\r\n<p>";
      const std::string site = hooks.supportSite != nullptr ? hooks.supportSite : "";
      if (!site.empty()) {
        page.Link(site + "/guide", "User guide", true);
        page.html += " ";
        page.Link(site + "/tutorials", "Tutorials", true);
      }
      page.html += "</p>\r\n<p><strong>Tests available</strong></p>\r\n<ul>\r\n";
      std::vector<std::string> files;
      if (hooks.listCachedFiles != nullptr) hooks.listCachedFiles(&files);
      for (const std::string& name : files) {
        if (name.size() >= 5 && strcasecmp(name.c_str() + name.size() - 5, ".html") == 0) continue;
        page.html += "<li>";
        page.Link("/tallyrun/" + UrlEncode(name), name, false);
        page.html += "</li>\r\n";
      }
      page.html += "</ul>\r\n";
      break;
    }
    case ADMIN_PAGE_AUDIT: {
      page.Begin(index, 0, nullptr);
      std::string audit;
      CopyTestLogText(&audit);
      page.html += "<pre>" + HtmlEscape(audit) + "</pre>\r\n";
      break;
    }
    default: {  // the satellite log-in
      page.Begin(ADMIN_PAGE_LOGIN, 0, "user");
      std::string url = "/tallyrun/";
      const size_t at = query.find("url=");
      if (at != std::string::npos) DecodeFormValue(query.substr(at + 4, query.find('&', at) - (at + 4)), &url);
      page.FormOpen("login");
      page.Input("User", "text", "user", 63, "");
      page.Input("Password", "password", "pass", 63, "");
      page.html += "<input type=\"hidden\" name=\"url\" value=\"" + HtmlEscape(url) + "\">\r\n";
      page.FormClose("Log in");
      break;
    }
  }
  page.End(loggedIn && index != ADMIN_PAGE_LOGIN, hooks);
}

// ---- Access ------------------------------------------------------------------------------------------

// The cookie the client holds after this answer: a new one when it had none.
std::string ClientCookie(int32_t slot) {
  if (GetWebUid(slot)[0] == '\0' && GetWebCookieToSet(slot)[0] == '\0') MakeUidCookie(slot);
  const char* next = GetWebCookieToSet(slot);
  return next[0] != '\0' ? next : GetWebUid(slot);
}

bool SessionPassesLocked(uint32_t address, const std::string& cookie) {
  if (gSession.active && Until(gSession.lastUse + kAdminSessionIdleMs) <= 0) gSession = Session{};
  if (!gSession.active || gSession.address != address || cookie.empty() || !SameText(gSession.cookie, cookie)) return false;
  gSession.lastUse = GetMsClock();
  return true;
}

// Seconds an address still has to wait; 0 when it may try.
uint32_t LockedSecondsLocked(uint32_t address) {
  auto it = gLockouts.find(address);
  if (it == gLockouts.end()) return 0;
  const int32_t left = Until(it->second.lockedUntil);
  return left > 0 ? static_cast<uint32_t>((left + 999) / 1000) : 0;
}

void NoteFailureLocked(uint32_t address) {
  if (gLockouts.size() >= static_cast<size_t>(kAdminLockoutTableSize) && gLockouts.count(address) == 0) {
    // The table is bounded: the entry that failed longest ago goes.
    auto oldest = gLockouts.begin();
    for (auto it = gLockouts.begin(); it != gLockouts.end(); ++it)
      if (Until(it->second.lastFailure) < Until(oldest->second.lastFailure)) oldest = it;
    gLockouts.erase(oldest);
  }
  Lockout& l = gLockouts[address];
  l.lastFailure = GetMsClock();
  if (++l.failures >= kAdminLockoutFailures) {
    l.lockMs = l.lockMs == 0 ? kAdminLockoutFirstMs : std::min(l.lockMs * 2, kAdminLockoutMaxMs);
    l.lockedUntil = GetMsClock() + l.lockMs;
  }
}

void SendTooMany(int32_t slot, uint32_t seconds) {
  const std::string body = "Too many failed attempts; try again later.\r\n";
  const std::string text = "HTTP/1.1 429 Too Many Requests\r\nServer: Lumoprobe\r\nRetry-After: " + std::to_string(seconds) +
                           "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  SendWebRawCopy(slot, text.data(), static_cast<int64_t>(text.size()));
}

void SendNoPassword(int32_t slot) {
  const std::string body = std::string("<html><body><p>No administration password is set. Set one on the server with <code>") +
                           kAdminPasswordCommand + "</code>, then reload this page.</p></body></html>\r\n";
  SendWebResponseCopyStatus("HTTP/1.1 403 Forbidden\r\n", slot, "page.html", body.data(), static_cast<int64_t>(body.size()));
}

// ---- Forms ---------------------------------------------------------------------------------------------

enum FieldKind { kText, kPort, kWindow, kMtu, kFlag };
struct FormKey {
  const char* key;
  int32_t length;  // longest value
  FieldKind kind;
  const char* failName;
  uint16_t flag;
};
const FormKey kKeys[] = {
    {"enterpasswrd=", kAdminPasswordMaxLength, kText, "Enter Password", 0},
    {"simtesting=", 1, kFlag, "Simultaneous testing", CONFIG_FLAG_SIM_TEST},
    {"nonetmon=", 1, kFlag, "No network monitoring", CONFIG_FLAG_NO_NETMON},
    {"serverurl=", 255, kText, "Orlesk Server", 0},
    {"serverport=", 5, kPort, "Port", 0},
    {"serverpword=", 41, kText, "Server Password", 0},
    {"servercfmpword=", 41, kText, "Confirm Password", 0},
    {"agentname=", 63, kText, "Agent Name", 0},
    {"agentid=", 255, kText, "Unique Name", 0},
    {"autofwupd=", 1, kFlag, "Automatic update", CONFIG_FLAG_AUTO_FW},
    {"httpproxy=", 255, kText, "Server", 0},
    {"proxyport=", 5, kPort, "Proxy port", 0},
    {"authuser=", 31, kText, "Authentication username", 0},
    {"authpass=", 31, kText, "Password", 0},
    {"tcprxwnd=", 5, kWindow, "Tcp Receive Window Size", 0},
    {"tcptxwnd=", 5, kWindow, "Tcp Transmit Window Size", 0},
    {"tcpmtu=", 4, kMtu, "Tcp MTU", 0},
    {"manualmss=", 1, kFlag, "Manual MSS", CONFIG_FLAG_MANUAL_MSS},
    {"newpasswrd=", kAdminPasswordMaxLength, kText, "New Password", 0},
    {"currentpasswrd=", kAdminPasswordMaxLength, kText, "Current Password", 0},
    {"confpasswrd=", kAdminPasswordMaxLength, kText, "Confirm Password", 0},
};

// What one POST asks.
struct FormState {
  std::map<std::string, std::string> values;  // by key, decoded; the last of a key wins
  std::string token;
  std::string failed;
  ~FormState() {
    for (auto& v : values) Wipe(&v.second);
  }
};

void ParseForm(const std::string& body, FormState* form) {
  size_t at = 0;
  while (at <= body.size()) {
    size_t amp = body.find('&', at);
    if (amp == std::string::npos) amp = body.size();
    std::string item = body.substr(at, amp - at);
    at = amp + 1;
    if (item.empty()) continue;
    const std::string tokenKey = std::string(kAdminFormTokenKey) + "=";
    if (item.compare(0, tokenKey.size(), tokenKey) == 0) {
      form->token = item.substr(tokenKey.size());
      continue;
    }
    for (const FormKey& k : kKeys) {
      const size_t kl = strlen(k.key);
      if (item.size() < kl || strncasecmp(item.c_str(), k.key, kl) != 0) continue;
      std::string value;
      // An item holds at most its field encoded; a longer value fails the field.
      if (item.size() - kl > static_cast<size_t>(k.length) * 3 || !DecodeFormValue(item.substr(kl), &value) ||
          value.size() > static_cast<size_t>(k.length)) {
        if (form->failed.empty()) form->failed = k.failName;
      } else {
        form->values[k.key] = value;
      }
      Wipe(&item);
      break;
    }
    Wipe(&item);
  }
}

const std::string* FormValue(const FormState& form, const char* key) {
  auto it = form.values.find(key);
  return it == form.values.end() ? nullptr : &it->second;
}

bool ParseRange(const std::string& text, long low, long high, long* out) {
  if (text.empty() || text.size() > 6) return false;
  for (char c : text)
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  const long v = strtol(text.c_str(), nullptr, 10);
  if (v < low || v > high) return false;
  *out = v;
  return true;
}

// Applies the logged-in form to a working copy; false with form->failed set when a field fails.
bool ApplyForm(FormState* form, ConfigRecord* copy, bool* serverChanged) {
  for (const FormKey& k : kKeys) {
    const std::string* v = FormValue(*form, k.key);
    if (v == nullptr || !form->failed.empty()) continue;
    const std::string key = k.key;
    long n = 0;
    switch (k.kind) {
      case kFlag:
        if (*v == "y" || *v == "Y") copy->flags = static_cast<uint16_t>(copy->flags | k.flag);
        else copy->flags = static_cast<uint16_t>(copy->flags & ~k.flag);
        break;
      case kPort:
        if (!ParseRange(*v, 0, 65535, &n)) {
          form->failed = k.failName;
        } else if (key == "serverport=") {
          copy->serverPort = static_cast<uint16_t>(n);
        } else {
          copy->proxyPort = static_cast<uint16_t>(n);
        }
        break;
      case kWindow:
        if (!ParseRange(*v, 4000, 65535, &n)) form->failed = k.failName;
        else if (key == "tcprxwnd=") copy->tcpRxWindow = static_cast<uint16_t>(n);
        else copy->tcpTxWindow = static_cast<uint16_t>(n);
        break;
      case kMtu:
        if (!ParseRange(*v, 500, 1492, &n)) form->failed = k.failName;
        else copy->tcpMtu = static_cast<uint16_t>(n);
        break;
      case kText:
        if (key == "serverurl=") {
          const std::string before = copy->serverUrl;
          SetServerUrlIn(copy, v->c_str());
          if (before != copy->serverUrl) *serverChanged = true;
        } else if (key == "agentname=") {
          SetAgentNameIn(copy, v->c_str());
        } else if (key == "agentid=") {
          SetAgentIdIn(copy, v->c_str());
        } else if (key == "httpproxy=") {
          SetProxyHostIn(copy, v->c_str());
        } else if (key == "authuser=") {
          SetProxyUserIn(copy, v->c_str());
        } else if (key == "authpass=" && !v->empty()) {  // left empty: the stored one stays
          SetProxyPasswordIn(copy, v->c_str());
        }
        break;
    }
  }
  if (!form->failed.empty()) return false;
  const std::string* server = FormValue(*form, "serverpword=");
  const std::string* confirm = FormValue(*form, "servercfmpword=");
  if (server != nullptr && !server->empty()) {
    if (confirm == nullptr || !SameText(*server, *confirm)) {
      form->failed = "Confirm Password";
      return false;
    }
    char digest[kSha1DigestTextSize];
    if (MakeSha1Digest(digest, server->c_str()) != 1) {
      form->failed = "Server Password";
      return false;
    }
    snprintf(copy->serverPassword, sizeof copy->serverPassword, "%s", digest);
    OPENSSL_cleanse(digest, sizeof digest);
  }
  return true;
}

struct PostJob {
  int32_t slot;
  int32_t index;
  uint32_t address;
  std::string cookie;
  std::string body;
};

void FinishPost(PostJob* job) {
  FormState form;
  ParseForm(job->body, &form);
  Wipe(&job->body);
  const AdminHooks hooks = Hooks();
  bool loggedIn;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    loggedIn = SessionPassesLocked(job->address, job->cookie);
  }
  PageBuilder page;
  page.token = AdminFormToken(job->cookie.c_str());

  // The entered password first: it opens the session, with a new cookie.
  const std::string* entered = FormValue(form, "enterpasswrd=");
  if (entered != nullptr) {
    const bool good = CheckAdminPassword(entered->c_str()) == 1;
    std::lock_guard<std::mutex> lock(gMutex);
    if (good) {
      gLockouts.erase(job->address);
      MakeUidCookie(job->slot);
      gSession.active = GetWebCookieToSet(job->slot)[0] != '\0';
      gSession.address = job->address;
      gSession.cookie = GetWebCookieToSet(job->slot);
      gSession.lastUse = GetMsClock();
      loggedIn = gSession.active;
      page.token = AdminFormToken(gSession.cookie.c_str());
    } else {
      gSession = Session{};
      loggedIn = false;
      gMessage = "Incorrect Password";
      NoteFailureLocked(job->address);
    }
  } else if (loggedIn) {
    ConfigRecord copy = *QVRAGetConfig();
    bool serverChanged = false;
    bool ok = ApplyForm(&form, &copy, &serverChanged);
    const std::string* next = FormValue(form, "newpasswrd=");
    bool newPassword = ok && next != nullptr && !next->empty();
    if (newPassword) {
      const std::string* current = FormValue(form, "currentpasswrd=");
      const std::string* confirm = FormValue(form, "confpasswrd=");
      const bool currentGood = current != nullptr && CheckAdminPassword(current->c_str()) == 1;
      if (!currentGood) {
        form.failed = "Current Password";
        std::lock_guard<std::mutex> lock(gMutex);
        NoteFailureLocked(job->address);
      } else if (confirm == nullptr || !SameText(*next, *confirm)) {
        form.failed = "Confirm Password";
      } else if (next->size() < static_cast<size_t>(kAdminPasswordMinLength)) {
        form.failed = "New Password";
      }
      ok = form.failed.empty();
    }
    if (ok && newPassword && SetAdminPassword(next->c_str()) != 0) {
      form.failed = "New Password";
      ok = false;
    }
    std::lock_guard<std::mutex> lock(gMutex);
    if (!ok) {
      gFailedField = form.failed;
    } else if (memcmp(&copy, QVRAGetConfig(), sizeof copy) != 0 || newPassword) {
      if (memcmp(&copy, QVRAGetConfig(), sizeof copy) != 0) {
        // The parent is reloaded only when its own fields change: a parent given otherwise
        // (lpa-server's --parent) stays over a change of name or MTU.
        const ConfigRecord& was = *QVRAGetConfig();
        const bool parentChanged = serverChanged || copy.serverPort != was.serverPort ||
                                   strcmp(copy.serverPassword, was.serverPassword) != 0;
        *QVRAGetConfig() = copy;
        SaveConfig();
        if (hooks.configChanged != nullptr) hooks.configChanged();
        if (parentChanged) LoadParentServerFromConfig();
        if (serverChanged && hooks.forceReauthorise != nullptr) hooks.forceReauthorise();
      }
      gMessage = "Configuration successfully changed.";
    }
  }
  if (loggedIn) {
    BuildPage(page, job->index, "", hooks, true);
  } else {
    PasswordPage(page, job->index, hooks);
  }
  SendPage(job->slot, page);
}

// The satellite user log-in: the parent knows the user's digest.
void FinishLogin(PostJob* job) {
  std::string user, pass, url = "/tallyrun/";
  size_t at = 0;
  while (at <= job->body.size()) {
    size_t amp = job->body.find('&', at);
    if (amp == std::string::npos) amp = job->body.size();
    const std::string item = job->body.substr(at, amp - at);
    at = amp + 1;
    if (item.compare(0, 5, "user=") == 0) DecodeFormValue(item.substr(5), &user);
    else if (item.compare(0, 5, "pass=") == 0) DecodeFormValue(item.substr(5), &pass);
    else if (item.compare(0, 4, "url=") == 0) DecodeFormValue(item.substr(4), &url);
  }
  Wipe(&job->body);
  // Only a local page of this server: never a redirect elsewhere.
  if (url.compare(0, 10, "/tallyrun/") != 0 || url.find("//", 1) != std::string::npos || url.find("..") != std::string::npos)
    url = "/tallyrun/";
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7F) url = "/tallyrun/";
  char stored[kSha1DigestTextSize + 8] = {0};
  ServerRecord* parent = CopyParentServer();
  const int32_t status = parent != nullptr && !user.empty() ? FetchDvkUserPass(parent, user.c_str(), stored) : 0;
  if (parent != nullptr) DeleteServerRecord(parent);
  std::string want = stored;
  for (char& c : want) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  const std::string entered = Sha1HexUpper(pass);
  Wipe(&pass);
  const bool good = status == 200 && want.size() == 40 && SameText(want, entered);
  OPENSSL_cleanse(stored, sizeof stored);
  const AdminHooks hooks = Hooks();
  if (!good) {
    {
      std::lock_guard<std::mutex> lock(gMutex);
      NoteFailureLocked(job->address);
    }
    SendForbidden(job->slot);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gLockouts.erase(job->address);
  }
  if (hooks.markSatelliteLogin != nullptr) hooks.markSatelliteLogin(job->address, job->cookie.c_str());
  SendRedirect(job->slot, "", url.substr(1).c_str(), "");
}

void* PostThread(void* argument) {
  auto* job = static_cast<PostJob*>(argument);
  // A password check is slow on purpose; on a busy machine it yields to the web thread.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
  if (job->index == ADMIN_PAGE_LOGIN) FinishLogin(job);
  else FinishPost(job);
  const int32_t slot = job->slot;
  Wipe(&job->cookie);
  delete job;
  UnregisterThreadLog();
  gChecksRunning.fetch_sub(1);
  ResumeWebConnection(slot);
  return nullptr;
}

void Logout(int32_t slot) {
  {
    std::lock_guard<std::mutex> lock(gMutex);
    if (SessionPassesLocked(GetWebPeerAddress(slot), GetWebUid(slot))) gSession = Session{};
  }
  const std::string body = "<html><body>Logged out</body></html>";
  const std::string text =
      "HTTP/1.1 302 Found\r\nServer: Lumoprobe\r\nLocation: /tallyrun/admin\r\n"
      "Set-Cookie: uid=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict\r\nContent-Type: text/html\r\n"
      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  SendWebRawCopy(slot, text.data(), static_cast<int64_t>(text.size()));
}

bool TokenMatches(const std::string& body, const char* uid) {
  const std::string key = std::string(kAdminFormTokenKey) + "=";
  size_t at = body.compare(0, key.size(), key) == 0 ? 0 : body.find("&" + key);
  if (at == std::string::npos) return false;
  if (at != 0) ++at;
  const size_t end = body.find('&', at);
  const std::string token = body.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
  const std::string want = AdminFormToken(uid);
  return !want.empty() && SameText(token, want);
}

}  // namespace

// ---- Interface --------------------------------------------------------------------------------------------

void SetAdminHooks(const AdminHooks& hooks) {
  std::lock_guard<std::mutex> lock(gMutex);
  gHooks = hooks;
}

int32_t FindAdminPage(const char* path) {
  if (path == nullptr || strncasecmp(path, "tallyrun", 8) != 0) return ADMIN_PAGE_NONE;
  const char* name = path + 8;
  if (*name == '\0') return ADMIN_PAGE_SYSTEM;
  if (*name != '/') return ADMIN_PAGE_NONE;
  ++name;
  const size_t n = strcspn(name, "&?");
  if (n == 0) return ADMIN_PAGE_SYSTEM;
  for (int32_t i = 0; i < kAdminPageCount; ++i)
    if (strlen(kPages[i].path) == n && strncasecmp(kPages[i].path, name, n) == 0) return i;
  return ADMIN_PAGE_NONE;
}

std::string HtmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string AdminFormToken(const char* uid) {
  if (uid == nullptr || *uid == '\0') return "";
  std::call_once(gTokenKeyOnce, [] {
    if (getrandom(gTokenKey, sizeof gTokenKey, 0) != static_cast<ssize_t>(sizeof gTokenKey)) {
      // Without randomness no token can be trusted: a key nobody knows is the next best.
      for (size_t i = 0; i < sizeof gTokenKey; ++i) gTokenKey[i] = static_cast<uint8_t>(GetMsClock() * 131 + i);
    }
  });
  uint8_t mac[32];
  unsigned int length = 0;
  HMAC(EVP_sha256(), gTokenKey, sizeof gTokenKey, reinterpret_cast<const uint8_t*>(uid), strlen(uid), mac, &length);
  char hex[33];
  for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", mac[i]);
  return hex;
}

bool DecodeFormValue(const std::string& text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out->push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= text.size()) return false;
      if (!isxdigit(static_cast<unsigned char>(text[i + 1])) || !isxdigit(static_cast<unsigned char>(text[i + 2]))) return false;
      out->push_back(static_cast<char>(strtol(text.substr(i + 1, 2).c_str(), nullptr, 16)));
      i += 2;
    } else {
      out->push_back(c);
    }
  }
  return true;
}

int32_t AdminGet(int32_t slot, const char* path) {
  const AdminHooks hooks = Hooks();
  if (path == nullptr) return 0;
  if (*path == '\0') {
    std::string page;
    if (hooks.findDefaultPage != nullptr && hooks.findDefaultPage(&page)) {
      SendRedirect(slot, "", "tallyrun", page.c_str());
    } else if (GetConfigNoWebConfig()) {
      SendNotFoundQuiet(slot);
    } else {
      SendRedirect(slot, "", "tallyrun", "admin");
    }
    return 1;
  }
  const int32_t index = FindAdminPage(path);
  if (index == ADMIN_PAGE_NONE) return 0;
  if (index != ADMIN_PAGE_LOGIN && GetConfigNoWebConfig()) {
    SendNotFoundQuiet(slot);
    return 1;
  }
  gRequests.fetch_add(1);
  if (index != ADMIN_PAGE_LOGIN && !HasAdminPassword()) {
    SendNoPassword(slot);
    return 1;
  }
  PageBuilder page;
  page.token = AdminFormToken(ClientCookie(slot).c_str());
  bool pass = index == ADMIN_PAGE_LOGIN;
  if (!pass) {
    std::lock_guard<std::mutex> lock(gMutex);
    pass = SessionPassesLocked(GetWebPeerAddress(slot), GetWebUid(slot));
  }
  if (!pass) {
    PasswordPage(page, index, hooks);
  } else {
    const char* query = strchr(path, '?');
    BuildPage(page, index, query != nullptr ? query + 1 : "", hooks, index != ADMIN_PAGE_LOGIN);
  }
  SendPage(slot, page);
  return 1;
}

int32_t AdminPost(const char* path, int32_t slot, const uint8_t* body, int64_t held, int64_t contentLength) {
  if (path == nullptr) return 0;
  const bool logout = strncasecmp(path, "tallyrun/logout", 15) == 0 && (path[15] == '\0' || path[15] == '?');
  const int32_t index = logout ? ADMIN_PAGE_NONE : FindAdminPage(path);
  if (!logout && index == ADMIN_PAGE_NONE) return 0;
  if (index != ADMIN_PAGE_LOGIN && GetConfigNoWebConfig()) {
    SendNotFoundQuiet(slot);
    return 1;
  }
  if (held < contentLength || contentLength > kWebBodyLimit) {
    SendWebError(slot, contentLength > kWebBodyLimit ? 413 : 400);
    return 1;
  }
  const std::string text(reinterpret_cast<const char*>(body), static_cast<size_t>(held > 0 ? held : 0));
  // A form from another origin, or without this client's token, changes nothing.
  if (!SameOrigin(slot) || !TokenMatches(text, GetWebUid(slot))) {
    SendForbidden(slot);
    return 1;
  }
  if (logout) {
    Logout(slot);
    return 1;
  }
  if (index != ADMIN_PAGE_LOGIN && !HasAdminPassword()) {
    SendNoPassword(slot);
    return 1;
  }
  const uint32_t address = GetWebPeerAddress(slot);
  {
    std::lock_guard<std::mutex> lock(gMutex);
    const uint32_t wait = LockedSecondsLocked(address);
    if (wait > 0) {
      SendTooMany(slot, wait);
      return 1;
    }
  }
  // Password checks are slow on purpose: they run on threads of their own, a few at a time.
  if (gChecksRunning.fetch_add(1) >= kAdminConcurrentChecks) {
    gChecksRunning.fetch_sub(1);
    const char busy[] = "HTTP/1.1 503 Service Unavailable\r\nServer: Lumoprobe\r\nRetry-After: 1\r\nContent-Length: 0\r\n\r\n";
    SendWebRawCopy(slot, busy, sizeof busy - 1);
    return 1;
  }
  auto* job = new PostJob{slot, index, address, GetWebUid(slot), text};
  HoldWebConnection(slot);
  if (!StartEngineThread(PostThread, job, 0, nullptr)) {
    gChecksRunning.fetch_sub(1);
    delete job;
    ResumeWebConnection(slot);
    SendWebError(slot, 503);
  }
  return 1;
}

void ResetAdminState() {
  std::lock_guard<std::mutex> lock(gMutex);
  gSession = Session{};
  gLockouts.clear();
  gMessage.clear();
  gFailedField.clear();
}

bool WaitAdminChecksIdle(uint32_t ms) {
  for (uint32_t waited = 0; waited < ms; waited += 5) {
    if (gChecksRunning.load() == 0) return true;
    SleepMs(5);
  }
  return gChecksRunning.load() == 0;
}
