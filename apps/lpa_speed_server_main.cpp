// lpa-speed-server: runs the engine's TCP speed server (download and upload) on one address until
// SIGINT or SIGTERM. The transfer limit and, unless given, the ports come from the satellite
// configuration of the parent (test) server.
//
//   lpa-speed-server --parent 127.0.0.1:8000 [--address 127.0.0.1] [--download-port N]
//                    [--upload-port N] [--echo]
//
// Port 0 takes any free port. Once both listen it prints "PORTS <download> <upload>".
#include <arpa/inet.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/agent/servers/server_sessions.h"
#include "engine/agent/servers/tcp_speed_server.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/config_record.h"
#include "engine/runtime/log.h"
#include "engine/runtime/server_config.h"
#include "engine/runtime/socket.h"

namespace {

void Usage() {
  fprintf(stderr,
          "usage: lpa-speed-server --parent HOST:PORT [--address ADDR] [--download-port N]\n"
          "                        [--upload-port N] [--echo]\n");
}

bool ParsePort(const char* text, int32_t* out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  long value = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < 0 || value > 65535) return false;
  *out = static_cast<int32_t>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // A stand-alone test server keeps its settings in memory: no "lumoprobe.cfg" in the
  // working directory.
  SetConfigDirectory(nullptr);
  std::string parent;
  std::string address = "127.0.0.1";
  int32_t downloadPort = -1, uploadPort = -1;
  bool echo = false;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (word == "--parent" && value != nullptr) {
      parent = value;
      ++i;
    } else if (word == "--address" && value != nullptr) {
      address = value;
      ++i;
    } else if (word == "--download-port" && ParsePort(value, &downloadPort)) {
      ++i;
    } else if (word == "--upload-port" && ParsePort(value, &uploadPort)) {
      ++i;
    } else if (word == "--echo") {
      echo = true;
    } else {
      Usage();
      return 2;
    }
  }
  size_t colon = parent.rfind(':');
  int32_t parentPort = 0;
  in_addr parentAddress{};
  in_addr listenAddress{};
  if (parent.empty() || colon == std::string::npos ||
      !ParsePort(parent.c_str() + colon + 1, &parentPort) || parentPort == 0 ||
      inet_aton(parent.substr(0, colon).c_str(), &parentAddress) == 0 ||
      inet_aton(address.c_str(), &listenAddress) == 0) {
    Usage();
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

  std::string host = parent.substr(0, colon);
  FillParentServer(ntohl(parentAddress.s_addr), static_cast<uint16_t>(parentPort), nullptr,
                   host.c_str());
  // The parent may still be starting: a few tries, bounded.
  int32_t fetched = 0;
  for (int attempt = 0; attempt < 20 && fetched == 0; ++attempt) {
    fetched = FetchSatelliteConfig(GetParentServer());
    if (fetched == 0) SleepMs(250);
  }
  if (fetched == 0) {
    fprintf(stderr, "lpa-speed-server: no satellite configuration from %s\n", parent.c_str());
    return 1;
  }
  ServerRecord* copy = CopyParentServer();
  if (copy == nullptr) return 1;
  if (downloadPort < 0) downloadPort = copy->satelliteConfig.downloadPort;
  if (uploadPort < 0) uploadPort = copy->satelliteConfig.uploadPort;
  DeleteServerRecord(copy);

  // From here on the engine's sockets bind to the listening address.
  SetLocalEndpoint(address.c_str());
  TcpSpeedServer* send = nullptr;
  TcpSpeedServer* receive = nullptr;
  if (CreateTcpSpeedServer(TCP_SPEED_SEND, &send, static_cast<uint16_t>(downloadPort), -1) != 0 ||
      CreateTcpSpeedServer(TCP_SPEED_RECEIVE, &receive, static_cast<uint16_t>(uploadPort), -1) != 0) {
    fprintf(stderr, "lpa-speed-server: cannot start the servers\n");
    return 1;
  }
  uint16_t boundDownload = WaitTcpSpeedServerListening(send, 5000);
  uint16_t boundUpload = WaitTcpSpeedServerListening(receive, 5000);
  if (boundDownload == 0 || boundUpload == 0) {
    fprintf(stderr, "lpa-speed-server: cannot listen on %s\n", address.c_str());
    TerminateTcpSpeedServer(send);
    TerminateTcpSpeedServer(receive);
    return 1;
  }
  printf("PORTS %u %u\n", boundDownload, boundUpload);
  fflush(stdout);

  int received = 0;
  sigwait(&stopSignals, &received);
  TerminateTcpSpeedServer(send);
  TerminateTcpSpeedServer(receive);
  // Sessions still running end with the process.
  return 0;
}
