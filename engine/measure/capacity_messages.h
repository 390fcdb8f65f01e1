// The messages of the UDP capacity service (types 513 to 522), shared by the capacity test
// (engine/measure/capacity_test.h) and the capacity server (engine/agent/servers/
// udp_capacity_server.h). Every message is one datagram, big-endian, opening with a 10-byte
// head: u16 type and the 64-bit session key (low word first). An "8-byte quantity" is a 32-bit
// number sent as u32 0 followed by u32 number.
//
// The writers fill a caller's buffer and return the message length (0 when the buffer is too
// small). The parsers read a received datagram of any length with bounds checks and never read
// past it; they return false for a datagram too short for the fixed fields.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint16_t CAP_MSG_BEGIN_DOWNLOAD = 513;
constexpr uint16_t CAP_MSG_DOWNLOAD_DATA = 514;
constexpr uint16_t CAP_MSG_ERROR = 515;
constexpr uint16_t CAP_MSG_INFO_REQUEST = 516;
constexpr uint16_t CAP_MSG_INFO_REPLY = 517;
constexpr uint16_t CAP_MSG_BEGIN_UPLOAD = 518;
constexpr uint16_t CAP_MSG_UPLOAD_ACCEPTED = 519;
constexpr uint16_t CAP_MSG_UPLOAD_DATA = 520;
constexpr uint16_t CAP_MSG_RESULT_REQUEST = 521;
constexpr uint16_t CAP_MSG_RESULT_PAGE = 522;

constexpr int32_t kCapacityHeadBytes = 10;
constexpr int32_t kCapacityTokenBytes = 20;
constexpr uint32_t kCapacityUploadMagic = 0x504B4958;
constexpr int32_t kCapacityPagePairs = 125;
constexpr int32_t kCapacityReadMax = 2000;           // largest datagram the test reads
constexpr int32_t kCapacityServerDatagramMax = 1500;  // largest datagram the server sends or reads
constexpr uint32_t kCapacityRefusedCode = 4096;       // 515: the request is beyond the limits
// Offset of the sequence number in a 520; a data packet holds at least the whole data head.
constexpr int32_t kCapacityUploadSequenceOffset = 42;
constexpr int32_t kCapacityUploadHeadBytes = 46;
constexpr int32_t kCapacityDownloadHeadBytes = 14;
// Fixed lengths.
constexpr int32_t kCapacityBeginDownloadBytes = 44;
constexpr int32_t kCapacityErrorBytes = 14;
constexpr int32_t kCapacityInfoReplyBytes = 50;
constexpr int32_t kCapacityBeginUploadBytes = 45;
constexpr int32_t kCapacityUploadAcceptedBytes = 18;
constexpr int32_t kCapacityResultRequestBytes = 39;
constexpr int32_t kCapacityResultPageHeadBytes = 38;
constexpr int32_t kCapacityResultPageMax = kCapacityResultPageHeadBytes + 8 * kCapacityPagePairs;

struct CapacityHead {
  uint16_t type;
  uint64_t key;
};

// 513 and 518. hasRate32: the request carried the u32 packet rate after its fixed fields.
struct CapacityBegin {
  uint8_t token[kCapacityTokenBytes];
  uint32_t packetSize;
  uint16_t packetRate16;  // 65535 when the rate is higher
  uint32_t packetCount;
  uint8_t recordFlag;     // 518 only
  uint32_t packetRate;    // the u32 rate; packetRate16 when the request ends before it
  bool hasRate32;
};

// 517.
struct CapacityInfo {
  uint8_t token[kCapacityTokenBytes];
  uint32_t maxTransfer;    // bytes per stream
  uint32_t maxBandwidth;   // bytes per second
  uint32_t maxPacketRate;  // packets per second
};

// 520 and 521 (the fields after the head).
struct CapacityUploadRef {
  uint8_t token[kCapacityTokenBytes];
  uint64_t uploadId;
  uint32_t magic;     // 520
  uint32_t sequence;  // 520
  uint8_t page;       // 521
};

// 522. pairs points into the parsed datagram: pairCount pairs of (u32 ms, u32 bytes), big-endian.
struct CapacityResultPage {
  uint32_t elapsedMs;
  uint32_t bytes;
  int16_t loss;
  uint8_t page;
  uint8_t pageCount;
  uint32_t entryCount;
  uint32_t firstIndex;
  const uint8_t* pairs;
  uint32_t pairCount;
};

// ---- Writers ---------------------------------------------------------------------------------

// The head, with the token after it when one is given (10 or 30 bytes).
int32_t WriteCapacityHead(uint8_t* out, int32_t room, uint16_t type, uint64_t key,
                          const uint8_t* token);
int32_t WriteCapacityBeginDownload(uint8_t* out, int32_t room, uint64_t key, const uint8_t* token,
                                   uint32_t packetSize, uint32_t packetRate, uint32_t packetCount);
int32_t WriteCapacityBeginUpload(uint8_t* out, int32_t room, uint64_t key, const uint8_t* token,
                                 uint32_t packetSize, uint32_t packetRate, uint32_t packetCount,
                                 uint8_t recordFlag);
int32_t WriteCapacityInfoReply(uint8_t* out, int32_t room, uint64_t key, const uint8_t* token,
                               uint32_t maxTransfer, uint32_t maxBandwidth, uint32_t maxPacketRate);
int32_t WriteCapacityError(uint8_t* out, int32_t room, uint64_t key, uint32_t code);
int32_t WriteCapacityUploadAccepted(uint8_t* out, int32_t room, uint64_t key, uint64_t uploadId);
// A 520 head (46 bytes) with sequence 0; the rest of the packet up to its size stays as it is.
int32_t WriteCapacityUploadHead(uint8_t* out, int32_t room, uint64_t key, const uint8_t* token,
                                uint64_t uploadId);
void SetCapacityUploadSequence(uint8_t* packet, uint32_t sequence);
// A 514 head (14 bytes).
int32_t WriteCapacityDownloadHead(uint8_t* out, int32_t room, uint64_t key, uint32_t sequence);
void SetCapacityDownloadSequence(uint8_t* packet, uint32_t sequence);
int32_t WriteCapacityResultRequest(uint8_t* out, int32_t room, uint64_t key, const uint8_t* token,
                                   uint64_t uploadId, uint8_t page);
// The fixed part of a 522; the pairs follow with AppendCapacityResultPair.
int32_t WriteCapacityResultPageHead(uint8_t* out, int32_t room, uint64_t key, uint32_t elapsedMs,
                                    uint32_t bytes, int16_t loss, uint8_t page, uint8_t pageCount,
                                    uint32_t entryCount, uint32_t firstIndex);
// Appends one pair at out + length when it fits room; the new length.
int32_t AppendCapacityResultPair(uint8_t* out, int32_t room, int32_t length, uint32_t ms,
                                 uint32_t bytes);

// ---- Parsers ---------------------------------------------------------------------------------

bool ParseCapacityHead(const uint8_t* data, size_t length, CapacityHead* out);
// upload: a 518 (record flag at 40, u32 rate at 41), else a 513 (u32 rate at 40).
bool ParseCapacityBegin(const uint8_t* data, size_t length, bool upload, CapacityBegin* out);
bool ParseCapacityInfoReply(const uint8_t* data, size_t length, CapacityInfo* out);
bool ParseCapacityError(const uint8_t* data, size_t length, uint32_t* code);
bool ParseCapacityUploadAccepted(const uint8_t* data, size_t length, uint64_t* uploadId);
bool ParseCapacityDownloadData(const uint8_t* data, size_t length, uint32_t* sequence);
// upload data: a 520 (magic and sequence), else a 521 (page).
bool ParseCapacityUploadRef(const uint8_t* data, size_t length, bool uploadData,
                            CapacityUploadRef* out);
// The pairs are those the datagram holds whole, at most entryCount and at most 125.
bool ParseCapacityResultPage(const uint8_t* data, size_t length, CapacityResultPage* out);
// Pair i of a parsed page (i below pairCount).
void GetCapacityResultPair(const CapacityResultPage& page, uint32_t i, uint32_t* ms,
                           uint32_t* bytes);
