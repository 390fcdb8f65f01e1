// The page-message protocol: a 20-character head followed by a payload. The page sends
// "!!" messages that carry a command code; the agent sends "%%" messages that carry a message
// number. Head positions (from 0): marker 0-1, channel 2-3, version 4-5, kind 6-8, message
// number N 9-11, code 12-13, offset A of field 1 14-16, offset B of field 2 17-19.
//
// Inside the agent a message travels as "Skt=" + connection id + ">" + message; the envelope
// never reaches the page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t kPageHeadLength = 20;
constexpr size_t kPageOffsetLimit = 999;  // A and B have three digits

// ---- Reading a message from the page ----

// The connection id of an envelope: "Skt=" followed by a decimal number that fits 32 bits
// (up to the first non-digit). False when the envelope is shorter than 4 characters, does
// not begin with "Skt=", or carries no such number.
bool ParseEnvelopeSocket(const std::string& envelope, uint32_t* socket);

// One message from the page, cut out of its envelope.
struct PageMessage {
  std::string message;  // from "!!" to the end
  std::string code;     // positions 12-13
  int n = 0;            // positions 9-11
  int a = 0;            // positions 14-16
  int b = 0;            // positions 17-19
  std::string field1;   // from A up to B (to the end when B < A)
  std::string field2;   // from B to the end
};

// Steps after the session lookup: the envelope must hold ">!!" and the 18 characters after
// that "!!" must exist and be digits; false (drop silently) otherwise. Field positions past
// the end give empty fields and the log lines "std::out_of_range thrown" (field 1) and
// "Integer overflow: std::out_of_range thrown" (field 2).
bool ParsePageMessage(const std::string& envelope, PageMessage* out);

// Every character a decimal digit; true for an empty text.
bool IsAllDigits(const std::string& text);
// The 18 characters after the ">!!" that starts at gt (the position of its '>') exist and
// are digits.
bool HasDigitHead(const std::string& envelope, size_t gt);
// text.substr(position, length) that never throws: a position past the end gives "" and
// logs "std::out_of_range thrown".
std::string SafeSubstr(const std::string& text, size_t position, size_t length);
// text.substr(position) that never throws: past the end gives "" and logs
// "Integer overflow: std::out_of_range thrown".
std::string SafeTail(const std::string& text, size_t position);

// A decimal number from the page: optional '-' and 1 to 10 digits within the 32-bit signed
// range, nothing else; an empty text is 0. False for anything else.
bool ParsePageInteger(const std::string& text, int32_t* value);

// ---- Command codes from the page ----
constexpr const char* kCmdStatus = "08";
constexpr const char* kCmdVersion = "09";  // sub-command in N
constexpr const char* kCmdChooseServer = "10";
constexpr const char* kCmdGetRelay = "11";
constexpr const char* kCmdStartTest = "12";
constexpr const char* kCmdTestFile = "13";
constexpr const char* kCmdEcho = "14";
constexpr const char* kCmdEncodedRelay = "16";
constexpr const char* kCmdVersionQuery = "99";
constexpr int kSubAccessCode = 248;
constexpr int kSubVersionCheck = 249;
constexpr int kSubUpdateNow = 250;
constexpr int kSubMayProceed = 550;

// ---- Heads of the messages the agent sends ----
// Each is the whole 20-character head unless named ...Prefix (17 characters; the sender
// adds the three digits of B, see MakeHead).
constexpr const char* kHeadStatus = "%%010100110008020000";          // 100/08 + type + status
constexpr const char* kHeadEcho = "%%010100110014020000";            // 100/14 + number
constexpr const char* kHeadInitialising = "%%010100010100000000";    // 101/00
constexpr const char* kHeadStarted = "%%010100010100020000";         // 101/00 + start text
constexpr const char* kHeadMeasurementEnded = "%%010100010101020000";  // 101/01
constexpr const char* kHeadConnecting = "%%010100010200000000";      // 102/00
constexpr const char* kHeadUnknownTestType = "%%010100010201020000";  // 102/01
constexpr const char* kHeadWaiting = "%%010100010300000000";         // 103/00
constexpr const char* kHeadProgress = "%%010100010401020023";        // 104: pct(3) + detail
constexpr const char* kHeadDirection = "%%010100010401020025";       // 104: "tt=cp" + "d=.."
constexpr const char* kHeadProgressPlain = "%%010100010401020000";   // 104 + "100"
constexpr const char* kHeadReporting = "%%010100010601000000";       // 106
constexpr const char* kHeadResults = "%%010100010701020000";         // 107 + result query
constexpr const char* kHeadNoReport = "%%010100012001020000";        // 120, unknown type
constexpr const char* kHeadReportId = "%%030100012001020000";        // 120 + report id
constexpr const char* kHeadReportIdChannel2 = "%%020100012001020000";  // 120, VoIP and DHCP
constexpr const char* kHeadAudit = "%%010100015001020000";           // 150 + "&ad=" + audit
constexpr const char* kHeadFileDataPrefix = "%%010100020021020";     // 200/21 + B
constexpr const char* kHeadVersionReply = "%%030100024901020000";    // 249 + "5.60"
constexpr const char* kHeadUpdateOffer = "%%010100025001020000";     // 250 + question
constexpr const char* kHeadAccepted = "%%010100025101000000";        // 251, no payload
constexpr const char* kHeadNoUpdateOffered = "%%010100025101020000";  // 251, empty field 1
constexpr const char* kHeadUpdateFetching = "%%010100025201000000";  // 252
constexpr const char* kHeadError = "%%010100040001020000";           // 400 + text
constexpr const char* kHeadFatalError = "%%010100050001020000";      // 500 + text
constexpr const char* kHeadRelayForbidden = "%%010100050401020155";  // 504
constexpr const char* kHeadRelayFailurePrefix = "%%010100051001020";  // 510 + B
constexpr const char* kHeadCannotProceed = "%%010100055101020095";   // 551 (09/550)
constexpr const char* kHeadUpdateRequired = "%%010100055101020093";  // 551 (version check)
constexpr const char* kHeadNotCompatible = "%%010100055101020112";   // 551 (version check)
constexpr const char* kHeadRefused = "%%010100055201000000";         // 552
constexpr const char* kHeadVersion = "%%010100099901020000";         // 999 + "5.60"

// Field-1 texts of the fixed-offset heads (their lengths are B - 20).
constexpr const char* kTextCannotProceed =
    "The test cannot proceed without an update. For more information click here.";
constexpr const char* kTextUpdateRequired =
    "An update to the test environment is required. Click here for information";
constexpr const char* kTextNotCompatible =
    "An update to the test environment is necessary. The version on the server is not "
    "compatible.";
constexpr const char* kTextRelayForbidden =
    "Web tests for public users have not been permitted. To learn why please contact the "
    "test provider. To learn more about this click here.";

// A 17-character head prefix followed by B = 20 + field1Length in three digits. False (head
// left empty) when B would not fit three digits: the page would misread a longer head.
bool MakeHead(const char* prefix17, size_t field1Length, std::string* head);
