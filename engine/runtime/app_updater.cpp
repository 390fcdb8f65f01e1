// Application updater thread: periodic version check against the update server and the
// download of the offered application file.
#include "engine/runtime/app_updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "engine/runtime/clock.h"
#include "engine/runtime/http_client.h"
#include "engine/runtime/log.h"
#include "engine/runtime/text.h"

namespace {

std::atomic<AppUpdater*> gUpdater{nullptr};
std::atomic<uint32_t> gStepMs{kAppUpdaterStepMs};
std::atomic<uint32_t> gStepsPerMinute{kAppUpdaterStepsPerMinute};

std::once_flag gExeOnce;
std::string gExeDir = ".";
std::string gExeName;

void FindExecutablePath() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) {
    int error = errno;
    fprintf(stderr, "PID %d: proc_pidpath ();\n", static_cast<int>(getpid()));
    fprintf(stderr, "%s\n", strerror(error));
    return;
  }
  path[n] = '\0';
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) {
    gExeName = path;
    return;
  }
  gExeName = slash + 1;
  gExeDir.assign(path, slash - path);
  if (gExeDir.empty()) gExeDir.assign(1, '/');
}

void FreeUpdater(AppUpdater* updater) {
  if (updater == nullptr) return;
  free(updater->baseDir);
  free(updater->updateServer);
  free(updater->pathRoot);
  free(updater->appName);
  free(updater->platform);
  delete updater;
}

char* DupText(const char* text) { return strdup(text != nullptr ? text : ""); }

std::string ServerPath(const AppUpdater* updater, const char* file) {
  std::string path = updater->pathRoot;
  path += "/";
  path += updater->appName;
  path += "/";
  path += updater->platform;
  path += "/";
  path += file;
  return path;
}

int32_t VersionBodyFn(const char* data, int32_t length, void* argument, HttpRequest*) {
  AppUpdater* updater = static_cast<AppUpdater*>(argument);
  int32_t major = 0;
  int32_t minor = 0;
  uint8_t revision = updater->serverRevision.load();
  if (ParseAppVersionText(data, length, updater->appName, &major, &minor, &revision)) {
    updater->serverMinor.store(minor);
    updater->serverRevision.store(revision);
    updater->serverMajor.store(major);  // last: a reader seeing it sees the minor too
  }
  return 0;
}

// Receives the whole application file and puts it in place as "appupdate".
struct DownloadContext {
  AppUpdater* updater;
  uint8_t written;  // the whole body reached its final name
};

int32_t DownloadBodyFn(const char* data, int32_t length, void* argument, HttpRequest*) {
  DownloadContext* context = static_cast<DownloadContext*>(argument);
  if (data == nullptr || length <= 0) return 0;
  std::string dir = context->updater->baseDir;
  std::string finalPath = dir + "/" + kAppUpdateFileName;
  // A fresh private file first, renamed over the old one only once complete, so that a
  // reader never sees a half-written file and a planted link is never followed.
  std::string temp = dir + "/." + kAppUpdateFileName + ".XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) {
    UpdaterPrintf("App update write error\n");
    return 0;
  }
  int64_t done = 0;
  while (done < length) {
    ssize_t n = write(fd, data + done, static_cast<size_t>(length - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  bool ok = done == length;
  if (ok && fchmod(fd, 0644) != 0) ok = false;  // data, never executable
  if (ok && fsync(fd) != 0) ok = false;
  if (close(fd) != 0) ok = false;
  if (ok && rename(temp.c_str(), finalPath.c_str()) != 0) ok = false;
  if (!ok) {
    unlink(temp.c_str());
    UpdaterPrintf("App update write error\n");
    return 0;
  }
  context->written = 1;
  return 0;
}

// The update server's host (malloc'd, null when it cannot be copied) and port: the number after
// its ':' when it is one, else 80.
char* UpdateServerHost(const AppUpdater* updater, uint16_t* port) {
  *port = 80;
  const char* colon = strchr(updater->updateServer, ':');
  int32_t value = 0;
  if (colon != nullptr && ParseIntInRange(colon + 1, &value, 65535, 1)) {
    *port = static_cast<uint16_t>(value);
  }
  return DupUntilChar(updater->updateServer, ':');
}

void DownloadApplication(AppUpdater* updater) {
  std::string path = ServerPath(updater, kAppApplicationFileName);
  UpdaterPrintf("Downloading %s/%s\n", updater->updateServer, path.c_str());
  DownloadContext context{updater, 0};
  uint16_t port = 80;
  char* host = UpdateServerHost(updater, &port);
  if (host == nullptr) return;
  int32_t status = HttpGetEx(host, port, path.c_str(), DownloadBodyFn, &context, 1, nullptr, 0,
                             kAppUpdateMaxBytes);
  free(host);
  UpdaterPrintf("App download returned %d\n", status);
  if (!context.written) return;
  updater->currentMajor.store(updater->serverMajor.load());
  updater->currentMinor.store(updater->serverMinor.load());
  updater->currentRevision.store(updater->serverRevision.load());
}

bool ServerIsNewer(const AppUpdater* updater) {
  int32_t serverMajor = updater->serverMajor.load();
  int32_t serverMinor = updater->serverMinor.load();
  int32_t major = updater->currentMajor.load();
  int32_t minor = updater->currentMinor.load();
  return serverMajor > major || (serverMajor == major && serverMinor > minor);
}

// The work due before each sleep of the wait.
void BeforeSleep(AppUpdater* updater) {
  if (updater->lastStatus != 200 || updater->serverMajor.load() < 0) return;
  if (updater->forcedDownload.exchange(0)) {
    DownloadApplication(updater);
    return;
  }
  // One automatic attempt per successful check: a download that fails waits for the next
  // check instead of being retried every few seconds.
  if (updater->autoUpdate && !updater->autoTriedThisCheck && ServerIsNewer(updater)) {
    updater->autoTriedThisCheck = 1;
    DownloadApplication(updater);
  }
}

}  // namespace

int32_t UpdaterPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vprintf(format, args);
  va_end(args);
  fflush(stdout);
  return n;
}

const char* GetExecutableDir() {
  std::call_once(gExeOnce, FindExecutablePath);
  return gExeDir.c_str();
}

const char* GetExecutableName() {
  std::call_once(gExeOnce, FindExecutablePath);
  return gExeName.c_str();
}

char* MakeAppUpdaterName(const char* name) {
  if (name == nullptr) return strdup("");
  const char* start = name;
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') start = p + 1;
  }
  while (*start == '.') ++start;
  const char* dot = strrchr(start, '.');
  size_t n = dot != nullptr ? static_cast<size_t>(dot - start) : strlen(start);
  char* out = static_cast<char*>(malloc(n + 1));
  if (out == nullptr) return nullptr;
  memcpy(out, start, n);
  out[n] = '\0';
  return out;
}

int32_t ParseAppVersionText(const char* text, int32_t length, const char* appName,
                            int32_t* major, int32_t* minor, uint8_t* revision) {
  if (text == nullptr || length <= 0) return 0;
  // A private NUL-terminated copy: the line reader cuts it in place.
  char* copy = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
  if (copy == nullptr) return 0;
  memcpy(copy, text, static_cast<size_t>(length));
  copy[length] = '\0';
  bool nameMatches = false;
  int32_t foundMajor = 0;
  int32_t foundMinor = 0;
  char* cursor = copy;
  uint32_t remaining = static_cast<uint32_t>(length);
  const char* name = appName != nullptr ? appName : "";
  while (char* line = NextLine(&cursor, &remaining)) {
    char* p = SkipWhite(line);
    int32_t value = 0;
    if (SkipPrefixNoCase(&p, "appname=")) {
      nameMatches = StartsWithNoCase(p, name) != 0;
    } else if (SkipPrefixNoCase(&p, "majorversion=")) {
      if (ParseIntInRange(p, &value, kAppVersionPartMax, 0)) foundMajor = value;
    } else if (SkipPrefixNoCase(&p, "minorversion=")) {
      if (ParseIntInRange(p, &value, kAppVersionPartMax, 0)) foundMinor = value;
    } else if (SkipPrefixNoCase(&p, "revision=")) {
      char c = *p;
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) *revision = static_cast<uint8_t>(c);
    }
    if (cursor == nullptr) break;
  }
  free(copy);
  *major = nameMatches ? foundMajor : 0;
  *minor = nameMatches ? foundMinor : 0;
  return 1;
}

void* AppUpdaterThread(void* argument) {
  AppUpdater* updater = static_cast<AppUpdater*>(argument);
  std::string versionPath = ServerPath(updater, kAppVersionFileName);
  UpdaterPrintf("AppUpdaterThread running\nCurrent version of app is %d.%d\n",
                updater->currentMajor.load(), updater->currentMinor.load());
  while (!updater->stop.load()) {
    UpdaterPrintf("Checking version on server. %s/%s\n", updater->updateServer,
                  versionPath.c_str());
    uint16_t port = 80;
    char* host = UpdateServerHost(updater, &port);
    int32_t status = 0;
    if (host != nullptr) {
      status = HttpGetEx(host, port, versionPath.c_str(), VersionBodyFn, updater, 1, nullptr, 0,
                         kAppVersionFileMaxBytes);
    }
    free(host);
    updater->lastStatus = status;
    updater->autoTriedThisCheck = 0;
    UpdaterPrintf("HttpGet returned %d. Version on server is %d.%d\n", status,
                  updater->serverMajor.load(), updater->serverMinor.load());
    int32_t minutes = updater->intervalMinutes;
    if (status == 0) {
      if (updater->failedChecks < kAppUpdaterMaxFailureWait) {
        updater->failedChecks++;
        minutes = updater->failedChecks;
      }
    } else {
      updater->failedChecks = 0;
    }
    uint64_t steps = static_cast<uint64_t>(minutes) * gStepsPerMinute.load();
    for (uint64_t i = 0; i < steps && !updater->stop.load(); ++i) {
      BeforeSleep(updater);
      SleepMs(gStepMs.load());
    }
  }
  UnregisterThreadLog();
  updater->running.store(0);
  return nullptr;
}

int32_t StartAppUpdater(const char* baseDir, const char* updateServer, const char* pathRoot,
                        const char* appName, const char* platform, int32_t major,
                        int32_t minor, uint8_t revision, uint8_t autoUpdate,
                        int32_t intervalMinutes) {
  if (gUpdater.load() != nullptr) return -1;
  AppUpdater* updater = new (std::nothrow) AppUpdater();
  if (updater == nullptr) return -1;
  updater->baseDir = DupText(baseDir != nullptr ? baseDir : GetExecutableDir());
  updater->updateServer = DupText(updateServer);
  updater->pathRoot = DupText(pathRoot);
  updater->appName = MakeAppUpdaterName(appName != nullptr ? appName : GetExecutableName());
  updater->platform = DupText(platform);
  updater->currentMajor.store(major);
  updater->currentMinor.store(minor);
  updater->currentRevision.store(revision);
  updater->autoUpdate = autoUpdate ? 1 : 0;
  updater->serverMajor.store(-1);
  updater->serverMinor.store(0);
  updater->serverRevision.store(0);
  updater->forcedDownload.store(0);
  updater->intervalMinutes = intervalMinutes > 0 ? intervalMinutes
                                                 : kAppUpdaterDefaultIntervalMinutes;
  if (updater->baseDir == nullptr || updater->updateServer == nullptr ||
      updater->pathRoot == nullptr || updater->appName == nullptr ||
      updater->platform == nullptr) {
    FreeUpdater(updater);
    return -1;
  }
  AppUpdater* expected = nullptr;
  if (!gUpdater.compare_exchange_strong(expected, updater)) {
    FreeUpdater(updater);
    return -1;
  }
  if (!StartEngineThread(AppUpdaterThread, updater, 0, &updater->running)) {
    gUpdater.store(nullptr);
    FreeUpdater(updater);
    return -1;
  }
  return 0;
}

const char* UpdateServerSetting(const char* builtIn) {
  const char* value = getenv("LPA_UPDATE_SERVER");
  if (value == nullptr || value[0] == '\0' || strlen(value) > 255) return builtIn;
  for (const char* p = value; *p != '\0'; ++p) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == ':';
    if (!ok) return builtIn;
  }
  return value;
}

int32_t GetAppServerVersion(int32_t* major, int32_t* minor, uint8_t* revision) {
  AppUpdater* updater = gUpdater.load();
  if (updater == nullptr) return -1;
  int32_t serverMajor = updater->serverMajor.load();
  if (serverMajor < 0) return -1;
  if (major != nullptr) *major = serverMajor;
  if (minor != nullptr) *minor = updater->serverMinor.load();
  if (revision != nullptr) *revision = updater->serverRevision.load();
  return 0;
}

int32_t RequestAppUpdate() {
  AppUpdater* updater = gUpdater.load();
  if (updater == nullptr || updater->serverMajor.load() < 0) return -1;
  updater->forcedDownload.store(1);
  return 0;
}

void SetAppUpdaterTimingForTest(uint32_t stepMs, uint32_t stepsPerMinute) {
  if (stepMs != 0) gStepMs.store(stepMs);
  if (stepsPerMinute != 0) gStepsPerMinute.store(stepsPerMinute);
}

int32_t StopAppUpdaterForTest(uint32_t waitMs) {
  AppUpdater* updater = gUpdater.load();
  if (updater == nullptr) return 1;
  updater->stop.store(1);
  uint32_t start = GetMsClock();
  while (updater->running.load() && GetMsClock() - start < waitMs) SleepMs(5);
  if (updater->running.load()) return 0;
  gUpdater.store(nullptr);
  FreeUpdater(updater);
  return 1;
}

int32_t GetAppUpdaterIntervalForTest() {
  AppUpdater* updater = gUpdater.load();
  return updater != nullptr ? updater->intervalMinutes : -1;
}

int32_t GetAppCurrentVersionForTest(int32_t* major, int32_t* minor, uint8_t* revision) {
  AppUpdater* updater = gUpdater.load();
  if (updater == nullptr) return -1;
  if (major != nullptr) *major = updater->currentMajor.load();
  if (minor != nullptr) *minor = updater->currentMinor.load();
  if (revision != nullptr) *revision = updater->currentRevision.load();
  return 0;
}
