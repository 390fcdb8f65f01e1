// The remote agent's results spool: a report post that got no reply, or a 5xx, is kept in a
// file of the spool directory (under the state directory) and sent again later, so results
// survive a report server that is down and a restart of the agent.
//
// A file is written from the post's own snapshot (the body fn runs once more, into a local
// socket pair drained into the file), to a temporary name with mode 0600, fsynced and renamed
// into place. Its format:
//
//   LPA-REPORT-SPOOL 1\n
//   host=<host>\n port=<port>\n path=<path>\n name=<test name>\n length=<20 digits>\n
//   \n
//   <length body bytes, as posted>
//
// Names are "<20-digit sequence>.rpt" (oldest = lowest); they carry nothing but the sequence.
// One thread resends, oldest first, every 30 s and when kicked (after a good exchange with the
// managing server); a file goes only once a reply came (any status but 0 and 5xx). A file that
// cannot be read as above is removed with a log line. The spool holds at most 1000 reports and
// 256 MiB; beyond that the oldest goes, with a log line. A resend is never kept again.
#pragma once

#include <cstdint>
#include <string>

struct ReportSpoolRequest;  // engine/runtime/report.h

constexpr uint32_t kReportSpoolMaxReports = 1000;
constexpr uint64_t kReportSpoolMaxBytes = 256ull * 1024 * 1024;
constexpr uint32_t kReportSpoolResendMs = 30000;
constexpr const char* kReportSpoolFolder = "spool";  // under the state directory

struct ReportSpoolLimits {
  uint32_t maxReports = kReportSpoolMaxReports;
  uint64_t maxBytes = kReportSpoolMaxBytes;  // file bytes, headers included
  uint32_t resendMs = kReportSpoolResendMs;
};

// Makes dir (0700) when missing, indexes the files an earlier run left there (removing
// unfinished temporaries), registers the report spool hook and starts the resend thread, which
// makes a first round at once. 1 started; 0 when dir cannot be used, the thread cannot start or
// a spool already runs. limits null: the defaults.
int32_t StartReportSpool(const char* dir, const ReportSpoolLimits* limits = nullptr);
// Unregisters the hook, ends the resend thread and joins it. A resend in progress is cut at
// once (its connection is shut down); one still connecting (up to the 10 s connect time-out)
// is waited for at most waitMs, then left running on its own: 0 then, and the caller should
// leave the process with _exit. 1 otherwise (also when no spool runs).
int32_t StopReportSpool(uint32_t waitMs = 5000);
// Asks the resend thread for a round now (no effect without a spool).
void KickReportSpool();
int32_t IsReportSpoolRunning();

// The hook itself (called by report posts on their own thread, the snapshot held).
void SpoolReport(const ReportSpoolRequest* request);
// One resend round on the caller's thread, as the thread makes it: the number of files sent and
// removed. 0 without a spool.
int32_t ResendSpooledReports();
// What the spool holds now (its index).
uint32_t GetSpooledReportCount();
uint64_t GetSpooledReportBytes();
// The spool directory ("" without a spool).
std::string GetReportSpoolDir();
