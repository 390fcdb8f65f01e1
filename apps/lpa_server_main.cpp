// lpa-server: the engine's test servers in one program. It fetches the satellite configuration
// of the parent (test) server, starts every server family on one address, prints each listener
// as "LISTEN <family>.<role> <proto> <address>:<port>", then "READY", and serves until SIGINT
// or SIGTERM.
//
//   lpa-server --parent HOST:PORT [--address ADDR] [--echo] [family options]
//
// Port 0 takes any free port.
#include <arpa/inet.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/agent/server_program.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/config_record.h"
#include "engine/runtime/log.h"
#include "engine/runtime/server_config.h"
#include "engine/runtime/socket.h"

namespace {

void Usage(const std::vector<std::unique_ptr<ServerFamily>>& families) {
  fprintf(stderr,
          "usage: lpa-server --parent HOST:PORT [--address ADDR] [--echo] [options]\n"
          "  --parent HOST:PORT  the parent server whose satellite configuration applies\n"
          "  --address ADDR      the address every server listens on (default 127.0.0.1)\n"
          "  --echo              echo the engine log to standard output\n");
  for (const auto& family : families) fputs(family->Usage(), stderr);
}

void StopAll(std::vector<std::unique_ptr<ServerFamily>>& families) {
  for (auto it = families.rbegin(); it != families.rend(); ++it) (*it)->Stop();
}

}  // namespace

int main(int argc, char** argv) {
  // A stand-alone test server keeps its settings in memory: no "lumoprobe.cfg" in the
  // working directory.
  SetConfigDirectory(nullptr);
  std::vector<std::unique_ptr<ServerFamily>> families = MakeServerFamilies();
  std::string parent;
  std::string address = "127.0.0.1";
  bool echo = false;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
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
    int taken = 0;
    for (const auto& family : families) {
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
    for (const ServerListener& listener : opened)
      printf("LISTEN %s.%s %s %s:%u\n", family->Name(), listener.role.c_str(), listener.proto.c_str(),
             address.c_str(), listener.port);
  }
  printf("READY\n");
  fflush(stdout);

  int received = 0;
  sigwait(&stopSignals, &received);
  StopAll(families);
  DeleteServerRecord(copy);
  return 0;
}
