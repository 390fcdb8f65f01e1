// A test driver that plays a script of states, progress and details through the run loop,
// and a journal that records, in one order, what reached the pages and what the driver saw.
//
// Install CaptureToJournal with SetSendPageTextOverride so that page messages land in the
// journal as "send <socket> <message>"; the driver adds "init", "start", "complete" and
// "deleted" lines of its own. Each script pass is one GetProgress call (the run loop calls it
// once per pass, first), so a step of N passes lasts N passes of the loop.
#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/server/dispatcher.h"
#include "desktop/drivers/driver_base.h"
#include "engine/runtime/identity.h"

namespace fake {

// ---- Journal ----

// Never destroyed: a detached runner may still note its driver's end while the process exits.
inline std::mutex& JournalLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
inline std::vector<std::string>& JournalLines() {
  static std::vector<std::string>* lines = new std::vector<std::string>;
  return *lines;
}
inline void Note(const std::string& line) {
  std::lock_guard<std::mutex> lock(JournalLock());
  JournalLines().push_back(line);
}
inline std::vector<std::string> TakeJournal() {
  std::lock_guard<std::mutex> lock(JournalLock());
  std::vector<std::string> out;
  out.swap(JournalLines());
  return out;
}
// Envelope "Skt=<id>>" + message -> "send <id> <message>".
inline void CaptureToJournal(const std::string& envelope) {
  const size_t gt = envelope.find('>');
  if (envelope.compare(0, 4, "Skt=") != 0 || gt == std::string::npos) {
    Note("send ? " + envelope);
    return;
  }
  Note("send " + envelope.substr(4, gt - 4) + " " + envelope.substr(gt + 1));
}
// The lines of one socket's messages, without the "send <id> " part.
inline std::vector<std::string> SentTo(const std::vector<std::string>& journal, uint32_t socket) {
  const std::string prefix = "send " + std::to_string(socket) + " ";
  std::vector<std::string> out;
  for (const std::string& line : journal)
    if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line.substr(prefix.size()));
  return out;
}

// ---- Clock ----

inline std::atomic<int64_t>& Seconds() {
  static std::atomic<int64_t> seconds{1000};
  return seconds;
}
inline int64_t SecondsSource() { return Seconds().load(); }

// ---- Script ----

struct Step {
  int state = TEST_STATE_INITIALISING;
  int pct = 0;
  std::string detail;  // "{sid}" is replaced by the driver's session id (start text too)
  int passes = 1;
  int64_t seconds = -1;      // >= 0: the fake clock reads this during the step
  int lastError = INT_MIN;   // not INT_MIN: the engine's last error becomes this
  int rendezvous = 0;        // > 0: the first pass waits (5 s at most) for that many drivers
};

struct Script {
  std::vector<Step> steps;
  int initResult = 0;
  int startResult = 0;
  std::string startText;
};

// Drivers made by Factory play this script.
inline std::mutex& NextScriptLock() {
  static std::mutex lock;
  return lock;
}
inline Script& NextScript() {
  static Script script;
  return script;
}
inline void SetNextScript(const Script& script) {
  std::lock_guard<std::mutex> lock(NextScriptLock());
  NextScript() = script;
}

inline std::atomic<int>& Alive() {  // drivers not yet deleted
  static std::atomic<int> alive{0};
  return alive;
}
inline std::atomic<int>& MostAlive() {
  static std::atomic<int> most{0};
  return most;
}
inline std::atomic<int>& Arrived() {  // drivers that reached a rendezvous step
  static std::atomic<int> arrived{0};
  return arrived;
}

class FakeDriver : public CLPBTest {
 public:
  FakeDriver(const TestRequest& request, Script script)
      : CLPBTest(request), script_(std::move(script)) {
    const int alive = ++Alive();
    int most = MostAlive().load();
    while (alive > most && !MostAlive().compare_exchange_weak(most, alive)) {
    }
  }
  ~FakeDriver() override {
    --Alive();
    Note("deleted " + std::to_string(m_socket));
  }

  int Init(const char* sid) override {
    Note("init " + std::to_string(m_socket) + " sid=" + sid + " server=" + m_testServer +
         " report=" + (ReportServer() != nullptr ? ReportServer() : "(null)"));
    return script_.initResult;
  }
  int Start() override {
    Note("start " + std::to_string(m_socket));
    return script_.startResult;
  }
  int GetProgress() override {
    Advance();
    statuses_.push_back(GetAgentStatusCode());
    return Current().pct;
  }
  int GetState() override { return Current().state; }
  std::string GetProgressDetail() override { return WithSid(Current().detail); }
  std::string GetStartText() override { return WithSid(script_.startText); }
  void OnTestComplete() override {
    ++completions_;
    Note("complete " + std::to_string(m_socket) + " status=" + GetAgentStatusCode());
  }

  int completions() const { return completions_; }
  int passes() const { return passes_; }
  // AgentStatusCode as each pass began (before the pass's reaction).
  const std::vector<std::string>& statuses() const { return statuses_; }

 private:
  static constexpr int kGuardPasses = 20000;  // past the script: end the run (state 9)

  std::string WithSid(std::string text) const {
    const size_t at = text.find("{sid}");
    if (at != std::string::npos) text.replace(at, 5, m_sid);
    return text;
  }

  const Step& Current() const {
    static const Step kEnd = [] {
      Step s;
      s.state = TEST_STATE_TERMINATED;
      return s;
    }();
    if (stepIndex_ >= script_.steps.size()) return kEnd;
    return script_.steps[stepIndex_];
  }

  void Advance() {
    ++passes_;
    if (started_) {
      if (++passInStep_ >= Current().passes) {
        passInStep_ = 0;
        if (stepIndex_ < script_.steps.size()) ++stepIndex_;
      }
    }
    started_ = true;
    if (passes_ > kGuardPasses) stepIndex_ = script_.steps.size();
    if (passInStep_ != 0) return;
    const Step& s = Current();
    if (s.seconds >= 0) Seconds().store(s.seconds);
    if (s.lastError != INT_MIN) SetLastEngineError(s.lastError);
    if (s.rendezvous > 0) {
      ++Arrived();
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (Arrived().load() < s.rendezvous && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  Script script_;
  size_t stepIndex_ = 0;
  int passInStep_ = 0;
  bool started_ = false;
  int passes_ = 0;
  int completions_ = 0;
  std::vector<std::string> statuses_;
};

// DriverFactory for the runner's table: a driver that plays the next script.
inline CLPBTest* Factory(const TestRequest& request) {
  Script script;
  {
    std::lock_guard<std::mutex> lock(NextScriptLock());
    script = NextScript();
  }
  return new FakeDriver(request, script);
}

}  // namespace fake
