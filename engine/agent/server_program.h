// The test-server program (lpa-server): one process that starts every server family the engine
// has, each with its own command-line options, prints each listener it opened and stops them
// all on SIGINT or SIGTERM. A family is one ServerFamily; MakeServerFamilies lists them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct ServerRecord;  // engine/runtime/server_config.h

// One socket a family listens on. The program prints it as
//   "LISTEN <family>.<role> <proto> <address>:<port>"
// and, once every family has started, "READY".
struct ServerListener {
  std::string role;   // "download", "upload", ...
  std::string proto;  // "tcp" or "udp"
  uint16_t port = 0;
};

// What every family is started with.
struct ServerProgramContext {
  std::string address;             // the address every listener binds
  const ServerRecord* parent;      // the parent server with its satellite configuration
};

class ServerFamily {
 public:
  virtual ~ServerFamily() = default;
  virtual const char* Name() const = 0;
  // The option lines of the usage text (each line starts with two blanks and ends in '\n').
  virtual const char* Usage() const = 0;
  // Offers one word of the command line with the word after it (null at the end). 0: not this
  // family's; 1: taken alone; 2: taken with its value; -1: this family's, but the value is bad.
  virtual int TakeOption(const std::string& word, const char* value) = 0;
  // Starts the family's servers and appends each listener. False with *error set when it
  // cannot; the program then stops what already started and exits 1.
  virtual bool Start(const ServerProgramContext& context, std::vector<ServerListener>* opened,
                     std::string* error) = 0;
  // Stops what Start started; safe to call when Start failed or never ran.
  virtual void Stop() = 0;
};

// Every family, in start order.
std::vector<std::unique_ptr<ServerFamily>> MakeServerFamilies();

// A port number 0-65535 from text; false for anything else.
bool ParseServerPort(const char* text, int32_t* out);

// The families' makers (each beside its server).
std::unique_ptr<ServerFamily> MakeTcpSpeedFamily();
std::unique_ptr<ServerFamily> MakeVideoFamily();
// The route server (--route-port) and the port forwarder (--forward).
std::unique_ptr<ServerFamily> MakeRouteFamily();
std::unique_ptr<ServerFamily> MakePortForwarderFamily();
// The firewall responder's ports kept open (--open-ports).
std::unique_ptr<ServerFamily> MakeFirewallFamily();
// UDP capacity family (engine/agent/servers/udp_capacity_server.cpp).
std::unique_ptr<ServerFamily> MakeUdpCapacityFamily();
// VoIP upstream/downstream and SIP TCP/UDP servers.
std::unique_ptr<ServerFamily> MakeVoipFamily();
std::unique_ptr<ServerFamily> MakeSipFamily();
