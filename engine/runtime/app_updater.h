// The application updater: one background thread that asks the update server which version
// of the application it offers and, when asked (or by itself with automatic updating on and
// a newer offer), downloads the application file as "appupdate" beside the executable.
// The file is only written, never run: whatever installs it is outside this process.
#pragma once

#include <atomic>
#include <cstdint>

constexpr int32_t kAppUpdaterDefaultIntervalMinutes = 1440;  // one check a day
constexpr int32_t kAppUpdaterMaxFailureWait = 3;             // minutes: 1, 2, 3, then the interval
constexpr uint32_t kAppUpdaterStepMs = 5000;                 // one sleep of the wait
constexpr uint32_t kAppUpdaterStepsPerMinute = 12;
constexpr const char* kAppVersionFileName = "version.txt";
constexpr const char* kAppApplicationFileName = "application";
constexpr const char* kAppUpdateFileName = "appupdate";
// Largest version file and application file taken from the update server.
constexpr uint32_t kAppVersionFileMaxBytes = 64u * 1024u;
constexpr uint32_t kAppUpdateMaxBytes = 256u * 1024u * 1024u;
// Largest major or minor version accepted from the version file.
constexpr int32_t kAppVersionPartMax = 99999;

// One per process, made by StartAppUpdater and owned by its thread. The texts are owned
// (malloc'd); the fields other threads touch are atomics, read and written whole.
struct AppUpdater {
  char* baseDir;       // where "appupdate" is written
  char* updateServer;  // host with optional ":port"
  char* pathRoot;
  char* appName;
  char* platform;
  std::atomic<int32_t> currentMajor;
  std::atomic<int32_t> currentMinor;
  std::atomic<uint8_t> currentRevision;
  uint8_t autoUpdate;
  std::atomic<int32_t> serverMajor;  // -1 until the server's version is known
  std::atomic<int32_t> serverMinor;
  std::atomic<uint8_t> serverRevision;
  std::atomic<uint8_t> forcedDownload;
  int32_t intervalMinutes;
  int32_t failedChecks;  // checks in a row without any response
  // Thread-private bookkeeping.
  int32_t lastStatus;         // status of the latest version check
  uint8_t autoTriedThisCheck;  // one automatic attempt per successful check
  std::atomic<uint8_t> stop;  // tests only: ends the thread at its next step
  std::atomic<uint8_t> running;
};

// Fills the record and starts AppUpdaterThread. baseDir null: the executable's directory;
// appName null: the executable's name. The name loses any path before its last '/' or '\\',
// its leading '.' characters and the extension after its last '.'. intervalMinutes 0 or
// less: 1440. 0, or -1 when the record or the thread cannot be made (or one already runs).
int32_t StartAppUpdater(const char* baseDir, const char* updateServer, const char* pathRoot,
                        const char* appName, const char* platform, int32_t major,
                        int32_t minor, uint8_t revision, uint8_t autoUpdate,
                        int32_t intervalMinutes);

// The update-server setting: the environment variable LPA_UPDATE_SERVER when it holds a
// plain host[:port] (letters, digits, '.', '-', ':'), otherwise builtIn.
const char* UpdateServerSetting(const char* builtIn);

// 0 with the server's version; -1 when no updater runs or the server's version is not known.
int32_t GetAppServerVersion(int32_t* major, int32_t* minor, uint8_t* revision);

// Asks for a download of the server's application, made within one wait step after a
// successful check. 0, or -1 when no updater runs or the server's version is not known.
int32_t RequestAppUpdate();

// The executable's directory (the process path cut at its last '/'), found once; "." when
// the path cannot be had, after a line on standard error.
const char* GetExecutableDir();
// The name after the last '/' of the process path ("" when it cannot be had).
const char* GetExecutableName();

// printf to standard output.
int32_t UpdaterPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The updater's thread body (argument: the AppUpdater record); runs for the life of the
// process.
void* AppUpdaterThread(void* argument);

// Reads a version file into major, minor and revision (revision is left alone when the file
// has none). A file whose "appname" does not begin with appName (ignoring case), or that has
// none, gives 0.0. Returns 1 when the file parsed, 0 for an empty text.
int32_t ParseAppVersionText(const char* text, int32_t length, const char* appName,
                            int32_t* major, int32_t* minor, uint8_t* revision);

// Applies the application-name rules of StartAppUpdater to name (malloc'd result).
char* MakeAppUpdaterName(const char* name);

// ---- Tests ----
// The wait's sleep step and the number of steps that make a minute (0 keeps a value).
void SetAppUpdaterTimingForTest(uint32_t stepMs, uint32_t stepsPerMinute);
// Ends the updater thread (bounded wait) and frees the record, so a new one can start.
// 1 when it stopped (or none ran), 0 when the thread did not end in time.
int32_t StopAppUpdaterForTest(uint32_t waitMs);
// The interval the running updater uses (-1 when none runs).
int32_t GetAppUpdaterIntervalForTest();
// The running updater's current version (-1 when none runs).
int32_t GetAppCurrentVersionForTest(int32_t* major, int32_t* minor, uint8_t* revision);
