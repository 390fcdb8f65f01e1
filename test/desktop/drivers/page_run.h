// One page's run of a test through the agent's local WebSocket server: command 10, command 12
// with the request, then every message until the report id (message 120 on channel 02 or 03)
// or the deadline (DrivePage runs a page with a reader of the test's own). The messages are kept whole and as a shape: heads and markers in order,
// with the live progress ("cbw=" or a bare percentage) left out.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/server/dispatcher.h"
#include "desktop/server/page_session.h"
#include "desktop/server/web_server.h"
#include "desktop/shell/agent.h"
#include "test/common/page_client.h"

namespace pagerun {

using Lines = std::vector<std::string>;

const std::string kStarted = "%%010100010100020000";
const std::string kInitialising = "%%010100010100000000";
const std::string kConnecting = "%%010100010200000000";
const std::string kWaiting = "%%010100010300000000";
const std::string kProgress = "%%010100010401020023";
const std::string kDone = "%%010100010401020023100";
const std::string kResults = "%%010100010701020000";
const std::string kAudit = "%%010100015001020000&ad=";
const std::string kReportId3 = "%%030100012001020000";
const std::string kReportId2 = "%%020100012001020000";

inline bool StartsWith(const std::string& text, const std::string& head) {
  return text.compare(0, head.size(), head) == 0;
}

struct PageRun {
  Lines all;
  Lines shape;
  Lines results;         // payloads of the 107 messages
  std::string audit;     // the 150 payload after "&ad="
  std::string reportId;  // the 120 payload
  std::string channel;   // "02" or "03"
  double seconds = 0;
};

inline std::atomic<LocalWebServer*>& ServerCell() {
  static std::atomic<LocalWebServer*> cell{nullptr};
  return cell;
}
inline void RouteToServer(const std::string& envelope) {
  if (LocalWebServer* s = ServerCell().load()) s->RouteFrame(envelope);
}

// Drives one page: the agent's local WebSocket server for dispatcher, command 10, command 12
// with the request, then every message to onMessage until it returns false or deadlineMs has
// passed (readWaitMs per read). The driver ends on the runner's thread: settleMs lets it finish
// before the server goes. Gives the seconds from the page's start to its last message.
inline double DrivePage(LPBTestInstance* dispatcher, const std::string& request, int deadlineMs,
                        const std::function<bool(const std::string&)>& onMessage,
                        int readWaitMs = 500, int settleMs = 200) {
  LocalWebServer server(0, false, "127.0.0.1", dispatcher);
  if (!server.WaitActive(3000)) {
    ADD_FAILURE() << "local server did not start";
    return 0;
  }
  ServerCell().store(&server);
  SetSendPageTextOverride(RouteToServer);
  const auto start = std::chrono::steady_clock::now();
  {
    test_common::PageClient page;
    EXPECT_TRUE(page.Open(server.BoundPort()));
    EXPECT_TRUE(page.SendText(test_common::PageCommand("10", "127.0.0.1", "mh=127.0.0.1")));
    EXPECT_TRUE(page.SendText(test_common::PageCommand("12", "", request)));
    std::string text;
    const auto end = start + std::chrono::milliseconds(deadlineMs);
    while (std::chrono::steady_clock::now() < end) {
      if (!page.ReadText(&text, readWaitMs)) continue;
      if (!onMessage(text)) break;
      text.clear();
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
  SetSendPageTextOverride(nullptr);
  ServerCell().store(nullptr);
  server.Stop();
  return seconds;
}

inline PageRun RunPage(LPBTestInstance* dispatcher, const std::string& request, int deadlineMs) {
  PageRun run;
  run.seconds = DrivePage(dispatcher, request, deadlineMs, [&run](const std::string& text) {
    run.all.push_back(text);
    if (text == kDone) {
      // A live 100 and the driver's own one before its results count once.
      if (run.shape.empty() || run.shape.back() != "104/100") run.shape.push_back("104/100");
    } else if (StartsWith(text, kProgress)) {
      // live progress
    } else if (StartsWith(text, kResults)) {
      run.results.push_back(text.substr(kResults.size()));
      run.shape.push_back("107");
    } else if (StartsWith(text, kAudit)) {
      run.audit = text.substr(kAudit.size());
      run.shape.push_back("150");
    } else if (StartsWith(text, kReportId3) || StartsWith(text, kReportId2)) {
      run.channel = text.substr(2, 2);
      run.reportId = text.substr(kReportId3.size());
      run.shape.push_back("120");
      return false;
    } else if (text == kInitialising || text == kConnecting || text == kWaiting) {
      // repeated while the engine starts
    } else if (text == kStarted) {
      run.shape.push_back("start");
    } else if (StartsWith(text, "%%0101000400") || StartsWith(text, "%%0101000500")) {
      run.shape.push_back("error " + text.substr(20));
    } else if (StartsWith(text, "%%")) {
      run.shape.push_back("other " + text.substr(0, 20));
    } else {
      run.shape.push_back(text);
    }
    return true;
  }, 300, 300);
  return run;
}

inline std::string Join(const Lines& lines) {
  std::string out;
  for (const std::string& l : lines) out += l.substr(0, 300) + "\n";
  return out;
}

// The keys of a result query, in order.
inline Lines Keys(const std::string& query) {
  Lines keys;
  size_t at = 0;
  while ((at = query.find('&', at)) != std::string::npos) {
    const size_t eq = query.find('=', at);
    keys.push_back(query.substr(at + 1, eq == std::string::npos ? std::string::npos : eq - at - 1));
    ++at;
  }
  return keys;
}

inline std::string Value(const std::string& query, const std::string& key) {
  const std::string needle = "&" + key + "=";
  const size_t at = query.find(needle);
  if (at == std::string::npos) return "<none>";
  const size_t start = at + needle.size();
  const size_t end = query.find('&', start);
  return query.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace pagerun
