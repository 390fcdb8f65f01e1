#include "engine/agent/remote/report_spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "engine/runtime/http_client.h"
#include "engine/runtime/log.h"
#include "engine/runtime/report.h"
#include "engine/runtime/socket.h"

namespace {

constexpr const char* kMagic = "LPA-REPORT-SPOOL 1\n";
constexpr const char* kSuffix = ".rpt";
constexpr const char* kTempPrefix = ".tmp-";
constexpr size_t kSeqDigits = 20;
constexpr size_t kHeaderMax = 4096;
constexpr size_t kChunk = 64 * 1024;

struct Spool {
  std::string dir;
  ReportSpoolLimits limits;

  std::mutex lock;  // files, bytes, nextSeq
  std::map<uint64_t, uint64_t> files;  // sequence -> file bytes
  uint64_t bytes = 0;
  uint64_t nextSeq = 1;

  std::mutex wakeLock;  // kicked, stopping
  std::condition_variable wake;
  bool kicked = false;
  bool stopping = false;

  std::mutex postLock;  // activeFd
  int activeFd = -1;    // a duplicate of the resend's connection, so a stop can cut it

  std::mutex roundLock;  // one resend round at a time
  std::thread thread;
  bool finished = false;  // under wakeLock: the thread has left its loop
};

std::mutex g_lock;
std::shared_ptr<Spool> g_spool;

std::shared_ptr<Spool> Current() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_spool;
}

bool IsStopping(Spool& s) {
  std::lock_guard<std::mutex> guard(s.wakeLock);
  return s.stopping;
}

std::string SeqName(uint64_t seq, bool temp) {
  char name[64];
  snprintf(name, sizeof name, "%s%020llu%s", temp ? kTempPrefix : "",
           static_cast<unsigned long long>(seq), temp ? "" : kSuffix);
  return name;
}

// The sequence of a kept file's name; 0 for any other name.
uint64_t ParseSeqName(const char* name, size_t prefixLength, const char* suffix) {
  size_t n = strlen(name), tail = strlen(suffix);
  if (n != prefixLength + kSeqDigits + tail) return 0;
  if (strcmp(name + prefixLength + kSeqDigits, suffix) != 0) return 0;
  uint64_t value = 0;
  for (size_t i = prefixLength; i < prefixLength + kSeqDigits; ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    uint64_t digit = static_cast<uint64_t>(name[i] - '0');
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

bool IsPlainText(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x21 || c == 0x7F) return false;
  }
  return !text.empty();
}

void SyncDir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Removes a file of the index (and the disk). Call with s.lock held.
void DropLocked(Spool& s, uint64_t seq) {
  auto it = s.files.find(seq);
  if (it != s.files.end()) {
    s.bytes -= std::min(s.bytes, it->second);
    s.files.erase(it);
  }
  unlink((s.dir + "/" + SeqName(seq, false)).c_str());
}

// Keeps the spool within its bounds, the oldest going first. Call with s.lock held.
void EnforceBoundsLocked(Spool& s) {
  while (!s.files.empty() &&
         (s.files.size() > s.limits.maxReports || s.bytes > s.limits.maxBytes)) {
    auto oldest = s.files.begin();
    LogPrintf("Report spool full: the oldest kept report was dropped (%llu bytes)\n",
              static_cast<unsigned long long>(oldest->second));
    DropLocked(s, oldest->first);
  }
}

void Index(Spool& s) {
  DIR* dir = opendir(s.dir.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> temporaries;
  std::lock_guard<std::mutex> guard(s.lock);
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (ParseSeqName(name, strlen(kTempPrefix), "") != 0 &&
        strncmp(name, kTempPrefix, strlen(kTempPrefix)) == 0) {
      temporaries.emplace_back(name);
      continue;
    }
    uint64_t seq = ParseSeqName(name, 0, kSuffix);
    if (seq == 0) continue;
    struct stat st{};
    if (lstat((s.dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    s.files[seq] = static_cast<uint64_t>(st.st_size);
    s.bytes += static_cast<uint64_t>(st.st_size);
    s.nextSeq = std::max(s.nextSeq, seq + 1);
  }
  closedir(dir);
  for (const std::string& name : temporaries) {
    // A write cut short by a crash: it was never renamed into place, so it was never complete.
    unlink((s.dir + "/" + name).c_str());
    LogString("Report spool: removed an unfinished file\n");
  }
  if (!s.files.empty()) {
    LogPrintf("Report spool: %zu reports kept from an earlier run\n", s.files.size());
  }
  EnforceBoundsLocked(s);
}

// ---- Writing ----

struct Capture {
  int from = -1;       // read end of the socket pair
  int file = -1;       // the temporary file, positioned after the header
  uint64_t cap = 0;    // body bytes allowed
  uint64_t bytes = 0;  // body bytes read
  bool tooLarge = false;
  bool failed = false;
};

// Drains the pair into the file until the writer's end is shut down.
void DrainCapture(Capture* c) {
  std::vector<char> buffer(kChunk);
  for (;;) {
    ssize_t n = read(c->from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    uint64_t count = static_cast<uint64_t>(n);
    if (c->tooLarge || c->failed) continue;  // keep draining: the writer must not stall
    if (c->bytes + count > c->cap) {
      c->tooLarge = true;
      continue;
    }
    size_t done = 0;
    while (done < count) {
      ssize_t w = write(c->file, buffer.data() + done, count - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        c->failed = true;
        break;
      }
      done += static_cast<size_t>(w);
    }
    c->bytes += count;
  }
}

std::string CleanName(const char* name) {
  std::string text = name ? name : "";
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  if (text.size() > 64) text.resize(64);
  return text;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void Write(Spool& s, const ReportSpoolRequest* r) {
  std::string host = r->host ? r->host : "";
  std::string path = r->path ? r->path : "";
  if (!IsPlainText(host) || !IsPlainText(path) || host.size() > 255 || path.size() > 1024) {
    LogString("Report spool: the report has no usable destination and is not kept\n");
    return;
  }
  uint64_t seq = 0;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    seq = s.nextSeq++;
  }
  std::string temp = s.dir + "/" + SeqName(seq, true);
  std::string final = s.dir + "/" + SeqName(seq, false);
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    LogPrintf("Report spool: cannot write a file (%s)\n", strerror(errno));
    return;
  }
  fchmod(fd, 0600);
  std::string header = std::string(kMagic) + "host=" + host + "\nport=" + std::to_string(r->port) +
                       "\npath=" + path + "\nname=" + CleanName(r->testName) + "\nlength=";
  const off_t lengthAt = static_cast<off_t>(header.size());
  header += std::string(kSeqDigits, '0') + "\n\n";
  bool ok = WriteAll(fd, header);

  Capture capture;
  capture.file = fd;
  uint64_t room = s.limits.maxBytes > header.size() ? s.limits.maxBytes - header.size() : 0;
  capture.cap = std::min<uint64_t>(room, static_cast<uint64_t>(INT32_MAX));
  int pair[2] = {-1, -1};
  if (ok && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) ok = false;
  if (ok) {
    capture.from = pair[1];
    SocketRecord* record = SocketAlloc();
    std::thread reader;
    bool readerStarted = false;
    if (record != nullptr) {
      record->descriptor = pair[0];
      try {
        reader = std::thread(DrainCapture, &capture);
        readerStarted = true;
      } catch (...) {
      }
    }
    if (readerStarted) {
      // Nothing was counted when the post could not be made: the body fn expects its count first.
      if (!r->counted) r->contentFn(nullptr, r->argument);
      r->contentFn(record, r->argument);
      shutdown(pair[0], SHUT_WR);
      reader.join();
    } else {
      ok = false;
    }
    if (record != nullptr) {
      SocketCloseEx(record, 0);  // closes pair[0]
    } else {
      close(pair[0]);
    }
    close(pair[1]);
  }
  if (ok && (capture.tooLarge || capture.failed || capture.bytes == 0)) {
    LogPrintf("Report spool: the report is not kept (%s)\n",
              capture.tooLarge ? "too large" : capture.failed ? "write failed" : "empty body");
    ok = false;
  }
  if (ok) {
    char digits[kSeqDigits + 1];
    snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(capture.bytes));
    ok = pwrite(fd, digits, kSeqDigits, lengthAt) == static_cast<ssize_t>(kSeqDigits) &&
         fsync(fd) == 0;
  }
  if (close(fd) != 0) ok = false;
  if (ok && rename(temp.c_str(), final.c_str()) != 0) ok = false;
  if (!ok) {
    unlink(temp.c_str());
    return;
  }
  SyncDir(s.dir);
  uint64_t fileBytes = header.size() + capture.bytes;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.files[seq] = fileBytes;
    s.bytes += fileBytes;
    EnforceBoundsLocked(s);
  }
  LogPrintf("Report kept for sending later (%s, port %d, %llu bytes, status %d)\n",
            CleanName(r->testName).c_str(), r->port,
            static_cast<unsigned long long>(capture.bytes), r->status);
}

// ---- Reading and resending ----

struct Entry {
  std::string host, path, name;
  uint16_t port = 0;
  uint64_t bodyAt = 0, length = 0;
};

bool TakeLine(const std::string& text, size_t* at, const char* key, std::string* value) {
  size_t end = text.find('\n', *at);
  if (end == std::string::npos) return false;
  size_t keyLength = strlen(key);
  if (text.compare(*at, keyLength, key) != 0) return false;
  *value = text.substr(*at + keyLength, end - *at - keyLength);
  *at = end + 1;
  return true;
}

bool ParseEntry(int fd, Entry* e) {
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char buffer[kHeaderMax];
  ssize_t n = pread(fd, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  std::string text(buffer, static_cast<size_t>(n));
  size_t magic = strlen(kMagic);
  if (text.compare(0, magic, kMagic) != 0) return false;
  size_t at = magic;
  std::string port, length;
  if (!TakeLine(text, &at, "host=", &e->host) || !TakeLine(text, &at, "port=", &port) ||
      !TakeLine(text, &at, "path=", &e->path) || !TakeLine(text, &at, "name=", &e->name) ||
      !TakeLine(text, &at, "length=", &length)) {
    return false;
  }
  if (at >= text.size() || text[at] != '\n') return false;
  ++at;
  if (!IsPlainText(e->host) || !IsPlainText(e->path)) return false;
  if (port.empty() || port.size() > 5 || length.size() != kSeqDigits) return false;
  long portValue = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    portValue = portValue * 10 + (c - '0');
  }
  if (portValue < 1 || portValue > 65535) return false;
  uint64_t bodyLength = 0;
  for (char c : length) {
    if (c < '0' || c > '9') return false;
    if (bodyLength > (UINT64_MAX - 9) / 10) return false;
    bodyLength = bodyLength * 10 + static_cast<uint64_t>(c - '0');
  }
  if (bodyLength == 0 || bodyLength > static_cast<uint64_t>(INT32_MAX)) return false;
  // A torn or padded file: the body must be exactly what the header says.
  if (static_cast<uint64_t>(st.st_size) != at + bodyLength) return false;
  e->port = static_cast<uint16_t>(portValue);
  e->bodyAt = at;
  e->length = bodyLength;
  return true;
}

struct Resend {
  Spool* spool;
  int fd;
  const Entry* entry;
};

// The stored body as the resend's content: its length to count, the bytes to send.
int32_t ResendContent(SocketRecord* connection, void* argument) {
  Resend* r = static_cast<Resend*>(argument);
  if (connection == nullptr) return static_cast<int32_t>(r->entry->length);
  {
    std::lock_guard<std::mutex> guard(r->spool->postLock);
    if (r->spool->activeFd < 0) r->spool->activeFd = dup(connection->descriptor);
    if (r->spool->activeFd >= 0 && IsStopping(*r->spool)) shutdown(r->spool->activeFd, SHUT_RDWR);
  }
  std::vector<char> buffer(kChunk);
  uint64_t sent = 0;
  while (sent < r->entry->length) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, r->entry->length - sent));
    ssize_t n = pread(r->fd, buffer.data(), want, static_cast<off_t>(r->entry->bodyAt + sent));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    int32_t out = SocketSend(connection, buffer.data(), static_cast<int32_t>(n));
    if (out > 0) sent += static_cast<uint64_t>(out);
    if (out != n) break;
  }
  return static_cast<int32_t>(sent);
}

int32_t IgnoreReply(const char*, int32_t, void*, HttpRequest*) { return 0; }

int32_t Round(Spool& s) {
  std::lock_guard<std::mutex> round(s.roundLock);
  std::vector<uint64_t> order;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    for (const auto& file : s.files) order.push_back(file.first);
  }
  std::set<std::string> down;  // destinations that gave no reply in this round
  int32_t sent = 0;
  for (uint64_t seq : order) {
    if (IsStopping(s)) break;
    std::string name = s.dir + "/" + SeqName(seq, false);
    int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      std::lock_guard<std::mutex> guard(s.lock);
      auto it = s.files.find(seq);
      if (it != s.files.end()) {
        s.bytes -= std::min(s.bytes, it->second);
        s.files.erase(it);
      }
      continue;
    }
    Entry entry;
    if (!ParseEntry(fd, &entry)) {
      close(fd);
      LogString("Report spool: an unreadable file was removed\n");
      std::lock_guard<std::mutex> guard(s.lock);
      DropLocked(s, seq);
      continue;
    }
    std::string destination = entry.host + ":" + std::to_string(entry.port);
    if (down.count(destination) != 0) {
      close(fd);
      continue;
    }
    Resend resend{&s, fd, &entry};
    int32_t status = HttpPost(entry.host.c_str(), entry.port, entry.path.c_str(), ResendContent,
                              IgnoreReply, &resend, nullptr);
    {
      std::lock_guard<std::mutex> guard(s.postLock);
      if (s.activeFd >= 0) close(s.activeFd);
      s.activeFd = -1;
    }
    close(fd);
    if (status != 0 && status < 500) {
      LogPrintf("Kept %s report sent (status %d)\n", CleanName(entry.name.c_str()).c_str(),
                status);
      std::lock_guard<std::mutex> guard(s.lock);
      DropLocked(s, seq);
      ++sent;
    } else {
      down.insert(destination);
      LogPrintf("Kept reports wait for %s, port %d (status %d)\n", entry.host.c_str(), entry.port,
                status);
    }
  }
  if (sent > 0) SyncDir(s.dir);
  return sent;
}

void Finish(Spool& s) {
  {
    std::lock_guard<std::mutex> guard(s.wakeLock);
    s.finished = true;
  }
  s.wake.notify_all();
}

void ResendThread(std::shared_ptr<Spool> s) {
  Round(*s);
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(s->wakeLock);
      s->wake.wait_for(guard, std::chrono::milliseconds(s->limits.resendMs),
                       [&] { return s->kicked || s->stopping; });
      if (s->stopping) break;
      s->kicked = false;
    }
    bool empty = false;
    {
      std::lock_guard<std::mutex> guard(s->lock);
      empty = s->files.empty();
    }
    if (!empty) Round(*s);
  }
  Finish(*s);
}

void Hook(const ReportSpoolRequest* request) { SpoolReport(request); }

bool MakeDir(const std::string& dir) {
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    std::string part = dir.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st{};
  return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int32_t StartReportSpool(const char* dir, const ReportSpoolLimits* limits) {
  if (dir == nullptr || dir[0] == 0) return 0;
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_spool != nullptr) return 0;
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (!MakeDir(path)) {
    LogPrintf("Report spool: cannot use %s\n", path.c_str());
    return 0;
  }
  auto s = std::make_shared<Spool>();
  s->dir = path;
  if (limits != nullptr) s->limits = *limits;
  if (s->limits.maxReports == 0) s->limits.maxReports = 1;
  if (s->limits.resendMs == 0) s->limits.resendMs = kReportSpoolResendMs;
  Index(*s);
  try {
    s->thread = std::thread(ResendThread, s);
  } catch (...) {
    LogString("Report spool: cannot start the resend thread\n");
    return 0;
  }
  g_spool = s;
  SetReportSpoolHook(Hook);
  return 1;
}

int32_t StopReportSpool(uint32_t waitMs) {
  std::shared_ptr<Spool> s;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    s = std::move(g_spool);
    g_spool.reset();
    if (s != nullptr) SetReportSpoolHook(nullptr);
  }
  if (s == nullptr) return 1;
  {
    std::lock_guard<std::mutex> guard(s->wakeLock);
    s->stopping = true;
  }
  s->wake.notify_all();
  {
    std::lock_guard<std::mutex> guard(s->postLock);
    if (s->activeFd >= 0) shutdown(s->activeFd, SHUT_RDWR);
  }
  bool finished = false;
  {
    std::unique_lock<std::mutex> guard(s->wakeLock);
    finished = s->wake.wait_for(guard, std::chrono::milliseconds(waitMs),
                                [&] { return s->finished; });
  }
  if (!s->thread.joinable()) return 1;
  if (finished) {
    s->thread.join();
    return 1;
  }
  // Still connecting to a server that does not answer: the thread holds its own reference.
  LogString("Report spool: a resend still connecting is left to the exit\n");
  s->thread.detach();
  return 0;
}

void KickReportSpool() {
  std::shared_ptr<Spool> s = Current();
  if (s == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(s->wakeLock);
    s->kicked = true;
  }
  s->wake.notify_all();
}

int32_t IsReportSpoolRunning() { return Current() != nullptr ? 1 : 0; }

void SpoolReport(const ReportSpoolRequest* request) {
  if (request == nullptr || request->contentFn == nullptr) return;
  std::shared_ptr<Spool> s = Current();
  if (s == nullptr) return;
  Write(*s, request);
}

int32_t ResendSpooledReports() {
  std::shared_ptr<Spool> s = Current();
  return s != nullptr ? Round(*s) : 0;
}

uint32_t GetSpooledReportCount() {
  std::shared_ptr<Spool> s = Current();
  if (s == nullptr) return 0;
  std::lock_guard<std::mutex> guard(s->lock);
  return static_cast<uint32_t>(s->files.size());
}

uint64_t GetSpooledReportBytes() {
  std::shared_ptr<Spool> s = Current();
  if (s == nullptr) return 0;
  std::lock_guard<std::mutex> guard(s->lock);
  return s->bytes;
}

std::string GetReportSpoolDir() {
  std::shared_ptr<Spool> s = Current();
  return s != nullptr ? s->dir : std::string();
}
