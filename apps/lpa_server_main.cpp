// lpa-server: the engine's test servers in one program. It fetches the satellite configuration
// of the parent (test) server, starts every server family on one address, prints each listener
// as "LISTEN <family>.<role> <proto> <address>:<port>" (and "SERVER <family> <port>..."), then
// "READY", and serves until SIGINT or SIGTERM.
//
//   lpa-server --parent HOST:PORT [--address ADDR] [--echo] [web options] [family options]
//   lpa-server --remote-agent [--settings FILE] [--echo]   (the long-lived remote agent)
//
// Port 0 takes any free port. The engine web server answers test clients as a satellite of the
// parent; it prints "WEB <port>" once it listens.
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/agent/remote/task_manager.h"
#include "engine/agent/server_program.h"
#include "engine/agent/servers/server_sessions.h"
#include "engine/agent/servers/udp_capacity_server.h"
#include "engine/agent/servers/sip_server.h"
#include "engine/agent/servers/video_server.h"
#include "engine/agent/servers/voip_server.h"
#include "engine/agent/web/admin_credential.h"
#include "engine/agent/web/satellite.h"
#include "engine/agent/web/server_web.h"
#include "engine/agent/web/web_server.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/config_record.h"
#include "engine/runtime/log.h"
#include "engine/runtime/server_config.h"
#include "engine/runtime/socket.h"
#include "engine/agent/servers/tcp_speed_server.h"

namespace {

void Usage(const std::vector<std::unique_ptr<ServerFamily>>& families) {
  fprintf(stderr,
          "usage: lpa-server --parent HOST:PORT [--address ADDR] [--echo] [options]\n"
          "  --parent HOST:PORT  the parent server whose satellite configuration applies\n"
          "  --address ADDR      the address every server listens on (default 127.0.0.1)\n"
          "  --echo              echo the engine log to standard output\n"
          "  --web-port N        the web server's port (default 80; 0 any free port)\n"
          "  --server-mode M     yes, ao or no (default yes); given, the server-mode controller\n"
          "                      also starts and stops the servers by it every 10 s\n"
          "  --test-delay MS     the default test delay of a ticket (default 0)\n"
          "  --max-test-delay MS the longest hold-off plus delay of a ticket (default 0: none)\n"
          "  --config-dir DIR    where lumoprobe.cfg is kept (default $XDG_CONFIG_HOME/lpa/server)\n"
          "  --set-admin-password  read the administration pages' password twice from standard\n"
          "                      input, store it in the configuration folder and exit\n");
  for (const auto& family : families) fputs(family->Usage(), stderr);
}

// ---- Web side ----
struct WebOptions {
  int32_t port = 80;
  uint32_t mode = SERVER_MODE_ON;
  bool modeGiven = false;
  std::string testDelay = "0";
  std::string maxTestDelay = "0";
  std::string configDir;
};

bool IsDecimal(const char* text) {
  if (text == nullptr || *text == '\0' || strlen(text) > 9) return false;
  for (const char* p = text; *p != '\0'; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

// 0: not a web option; 2: taken with its value; -1: bad value.
int TakeWebOption(const std::string& word, const char* value, WebOptions* web) {
  if (word == "--web-port") return ParseServerPort(value, &web->port) ? 2 : -1;
  if (word == "--server-mode") {
    const std::string v = value != nullptr ? value : "";
    if (v == "yes") web->mode = SERVER_MODE_ON;
    else if (v == "ao") web->mode = SERVER_MODE_AGENTS_ONLY;
    else if (v == "no") web->mode = SERVER_MODE_OFF;
    else return -1;
    web->modeGiven = true;
    return 2;
  }
  if (word == "--test-delay" || word == "--max-test-delay") {
    if (!IsDecimal(value)) return -1;
    (word == "--test-delay" ? web->testDelay : web->maxTestDelay) = value;
    return 2;
  }
  if (word == "--config-dir") {
    if (value == nullptr || *value == '\0') return -1;
    web->configDir = value;
    return 2;
  }
  return 0;
}

std::string DefaultConfigDir() {
  const char* xdg = getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg == '/') return std::string(xdg) + "/lpa/server";
  const char* home = getenv("HOME");
  return std::string(home != nullptr && *home != '\0' ? home : "/tmp") + "/.config/lpa/server";
}

// mkdir -p; true when the directory is there.
bool MakeDirs(const std::string& dir) {
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    const std::string part = dir.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st{};
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

uint32_t ProgramServerMode() { return GetSatelliteServerMode(); }

// The configuration key a client reads for a listener, by "<family>.<role>"; null for one it
// does not read (the web side answers the route and firewall requests itself).
const char* ClientConfigKey(const std::string& listener) {
  static const char* const kKeys[][2] = {
      {"speed.download", "vqs.download.port"}, {"speed.upload", "vqs.upload.port"},
      {"capacity.port", "capacity.port"},      {"voip.upstream", "voip.port"},
      {"voip.downstream", "voip.uploadport"},  {"sip.udp", "voip.sipport"},
      {"video.rtsp", "video.port"}};
  for (const auto& key : kKeys)
    if (listener == key[0]) return key[1];
  return nullptr;
}

void StopAll(std::vector<std::unique_ptr<ServerFamily>>& families) {
  for (auto it = families.rbegin(); it != families.rend(); ++it) (*it)->Stop();
}

}  // namespace

int main(int argc, char** argv) {
  // ---- Remote agent: lpa-server --remote-agent [--settings FILE] [--echo] ----
  if (argc >= 2 && strcmp(argv[1], "--remote-agent") == 0) return RunRemoteAgentProgram(argc - 2, argv + 2);
  std::vector<std::unique_ptr<ServerFamily>> families = MakeServerFamilies();
  std::string parent;
  std::string address = "127.0.0.1";
  bool echo = false;
  WebOptions web;
  bool setAdminPassword = false;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (word == "--set-admin-password") {
      setAdminPassword = true;
      continue;
    }
    if (word == "--help" || word == "-h") {
      Usage(families);
      return 0;
    }
    if (word == "--parent" && value != nullptr) {
      parent = value;
      ++i;
      continue;
    }
    if (word == "--address" && value != nullptr) {
      address = value;
      ++i;
      continue;
    }
    if (word == "--echo") {
      echo = true;
      continue;
    }
    int taken = TakeWebOption(word, value, &web);
    for (const auto& family : families) {
      if (taken != 0) break;
      taken = family->TakeOption(word, value);
      if (taken != 0) break;
    }
    if (taken <= 0) {
      fprintf(stderr, "lpa-server: %s option: %s\n", taken < 0 ? "bad value for" : "unknown", word.c_str());
      Usage(families);
      return 2;
    }
    i += taken - 1;
  }
  if (setAdminPassword) {
    // Only the configuration folder matters here: no parent, no servers.
    if (web.configDir.empty()) web.configDir = DefaultConfigDir();
    if (!MakeDirs(web.configDir)) {
      fprintf(stderr, "lpa-server: cannot use the configuration folder %s\n", web.configDir.c_str());
      return 1;
    }
    SetConfigDirectory(web.configDir.c_str());
    return RunSetAdminPassword(stdin, stdout);
  }
  const size_t colon = parent.rfind(':');
  int32_t parentPort = 0;
  in_addr parentAddress{};
  in_addr listenAddress{};
  if (parent.empty() || colon == std::string::npos ||
      !ParseServerPort(parent.c_str() + colon + 1, &parentPort) || parentPort == 0 ||
      inet_aton(parent.substr(0, colon).c_str(), &parentAddress) == 0 ||
      inet_aton(address.c_str(), &listenAddress) == 0) {
    Usage(families);
    return 2;
  }

  // Block the stop signals before any thread starts, so that only sigwait sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  InitLogBuffer(0);
  SetLogEcho(echo ? 1 : 0);

  // Settings live in their own folder, never the working directory.
  if (web.configDir.empty()) web.configDir = DefaultConfigDir();
  if (!MakeDirs(web.configDir)) {
    fprintf(stderr, "lpa-server: cannot use the configuration folder %s\n", web.configDir.c_str());
    return 1;
  }
  SetConfigDirectory(web.configDir.c_str());

  const std::string host = parent.substr(0, colon);
  FillParentServer(ntohl(parentAddress.s_addr), static_cast<uint16_t>(parentPort), nullptr, host.c_str());
  // The parent may still be starting: a few tries, bounded.
  int32_t fetched = 0;
  for (int attempt = 0; attempt < 20 && fetched == 0; ++attempt) {
    fetched = FetchSatelliteConfig(GetParentServer());
    if (fetched == 0) SleepMs(250);
  }
  if (fetched == 0) {
    fprintf(stderr, "lpa-server: no satellite configuration from %s\n", parent.c_str());
    return 1;
  }
  ServerRecord* copy = CopyParentServer();
  if (copy == nullptr) return 1;

  // From here on the engine's sockets bind to the listening address.
  SetLocalEndpoint(address.c_str());
  const ServerProgramContext context{address, copy};
  for (const auto& family : families) {
    std::vector<ServerListener> opened;
    std::string error;
    if (!family->Start(context, &opened, &error)) {
      fprintf(stderr, "lpa-server: %s: %s\n", family->Name(), error.c_str());
      StopAll(families);
      DeleteServerRecord(copy);
      return 1;
    }
    for (const ServerListener& listener : opened) {
      const char* key = ClientConfigKey(std::string(family->Name()) + "." + listener.role);
      // With the controller on, it moves every family but speed to the parent's ports.
      const bool moved = web.modeGiven && strcmp(family->Name(), "speed") != 0;
      if (key != nullptr && !moved) SetSatelliteOwnPort(key, listener.port);
    }
    for (const ServerListener& listener : opened)
      printf("LISTEN %s.%s %s %s:%u\n", family->Name(), listener.role.c_str(), listener.proto.c_str(),
             address.c_str(), listener.port);
    // The same ports in one line per family.
    std::string ports;
    for (const ServerListener& listener : opened) ports += " " + std::to_string(listener.port);
    if (!ports.empty()) printf("SERVER %s%s\n", family->Name(), ports.c_str());
  }

  // ---- Web side: the satellite router on the engine web server ----
  // Mode, delays, a modification mark and a header hash stand in for what the managing server
  // would send; the mark and hash make the file list and the header block come at start.
  SetSatelliteServerMode(web.mode);
  SetTestDelay(web.testDelay.c_str());
  SetMaxTestDelay(web.maxTestDelay.c_str());
  SetSatelliteMark("1", host.c_str());
  SetHeaderHash("1");
  SetTcpSpeedHeadBuilder([](const char* statusLine, const char* name, int64_t length) {
    return FormatResponseHead(statusLine, nullptr, name, length);
  });
  InstallServerWebHandlers();
  ServerModeHooks hooks{};
  hooks.getServerMode = ProgramServerMode;
  hooks.clearSatelliteFileListMark = InvalidateSatelliteCache;
  FillUdpCapacityServerHooks(&hooks);
  hooks.applyVideoServer = ApplyVideoServer;
  hooks.setVoipServerPort = SetVoipServerPort;
  hooks.setSipServerPort = SetSipServerPort;
  SetServerModeHooks(&hooks);
  // The controller moves the servers to the parent's ports; only when asked, so that family
  // port options keep their meaning.
  if (web.modeGiven) {
    ResetServerModeController();
    ApplyServerMode();
  }
  WebServerInstance* webServer = nullptr;
  if (web.port == 0) webServer = CreateWebServer(0, address.c_str());
  else SetConfigWebPort(&webServer, web.port, address.c_str());
  const uint16_t webPort = WaitWebServerActive(webServer, 5000);
  if (webPort == 0) {
    fprintf(stderr, "lpa-server: the web port %d is not bound\n", web.port);
    DeleteWebServer(webServer);
    StopAll(families);
    DeleteServerRecord(copy);
    return 1;
  }
  printf("WEB %u\n", webPort);
  printf("READY\n");
  fflush(stdout);

  // Every 10 s: the controller (when asked for) and the cache, as the scheduler would.
  int received = 0;
  const timespec tick{10, 0};
  for (;;) {
    siginfo_t info{};
    received = sigtimedwait(&stopSignals, &info, &tick);
    if (received == SIGINT || received == SIGTERM) break;
    if (web.modeGiven) ApplyServerMode();
    RefreshSatelliteCache();
  }
  DeleteWebServer(webServer);
  StopAll(families);
  DeleteServerRecord(copy);
  return 0;
}
