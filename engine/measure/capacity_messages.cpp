#include "engine/measure/capacity_messages.h"

#include <cstring>

#include "engine/runtime/stream.h"

namespace {

// A stream over the caller's buffer (never freed here).
DataOutputStream Over(uint8_t* out, int32_t room) {
  DataOutputStream s{};
  s.data = out;
  s.position = 0;
  s.capacity = out != nullptr && room > 0 ? room : 0;
  return s;
}

int32_t Finish(const DataOutputStream& s, int32_t expected) {
  return s.position == expected ? s.position : 0;
}

void Head(DataOutputStream* s, uint16_t type, uint64_t key, const uint8_t* token) {
  DataOutWriteUInt16(s, type);
  DataOutWriteUInt64(s, key);
  if (token != nullptr) DataOutWriteBytes(s, token, kCapacityTokenBytes);
}

// An 8-byte quantity: u32 0, then the number.
void Quantity(DataOutputStream* s, uint32_t value) {
  DataOutWriteUInt32(s, 0);
  DataOutWriteUInt32(s, value);
}

bool ReadQuantity(DataInputStream* in, uint32_t* value) {
  uint32_t high = 0;
  return DataInReadUInt32(in, &high) && DataInReadUInt32(in, value);
}

bool Open(DataInputStream* in, const uint8_t* data, size_t length) {
  if (data == nullptr || length < static_cast<size_t>(kCapacityHeadBytes)) return false;
  // Datagrams are far below 4 GiB; a longer length is cut, never wrapped.
  InitDataInputStream(in, data, length > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<uint32_t>(length));
  in->position = kCapacityHeadBytes;
  return true;
}

uint32_t ReadBe32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

void WriteBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

// ---- Writers ---------------------------------------------------------------------------------

int32_t WriteCapacityHead(uint8_t* out, int32_t room, uint16_t type, uint64_t key,
                          const uint8_t* token) {
  DataOutputStream s = Over(out, room);
  Head(&s, type, key, token);
  return Finish(s, token != nullptr ? kCapacityHeadBytes + kCapacityTokenBytes : kCapacityHeadBytes);
}

int32_t WriteCapacityBeginDownload(uint8_t* out, int32_t room, uint64_t key, const uint8_t* token,
                                   uint32_t packetSize, uint32_t packetRate, uint32_t packetCount) {
  uint8_t none[kCapacityTokenBytes] = {};
  DataOutputStream s = Over(out, room);
  Head(&s, CAP_MSG_BEGIN_DOWNLOAD, key, token != nullptr ? token : none);
  DataOutWriteUInt32(&s, packetSize);
  DataOutWriteUInt16(&s, packetRate > 65535 ? 65535 : static_cast<uint16_t>(packetRate));
  DataOutWriteUInt32(&s, packetCount);
  DataOutWriteUInt32(&s, packetRate);
  return Finish(s, kCapacityBeginDownloadBytes);
}

int32_t WriteCapacityBeginUpload(uint8_t* out, int32_t room, uint64_t key, const uint8_t* token,
                                 uint32_t packetSize, uint32_t packetRate, uint32_t packetCount,
                                 uint8_t recordFlag) {
  uint8_t none[kCapacityTokenBytes] = {};
  DataOutputStream s = Over(out, room);
  Head(&s, CAP_MSG_BEGIN_UPLOAD, key, token != nullptr ? token : none);
  DataOutWriteUInt32(&s, packetSize);
  DataOutWriteUInt16(&s, packetRate > 65535 ? 65535 : static_cast<uint16_t>(packetRate));
  DataOutWriteUInt32(&s, packetCount);
  DataOutWriteUInt8(&s, recordFlag);
  DataOutWriteUInt32(&s, packetRate);
  return Finish(s, kCapacityBeginUploadBytes);
}

int32_t WriteCapacityInfoReply(uint8_t* out, int32_t room, uint64_t key, const uint8_t* token,
                               uint32_t maxTransfer, uint32_t maxBandwidth, uint32_t maxPacketRate) {
  uint8_t none[kCapacityTokenBytes] = {};
  DataOutputStream s = Over(out, room);
  Head(&s, CAP_MSG_INFO_REPLY, key, token != nullptr ? token : none);
  Quantity(&s, maxTransfer);
  Quantity(&s, maxBandwidth);
  DataOutWriteUInt32(&s, maxPacketRate);
  return Finish(s, kCapacityInfoReplyBytes);
}

int32_t WriteCapacityError(uint8_t* out, int32_t room, uint64_t key, uint32_t code) {
  DataOutputStream s = Over(out, room);
  Head(&s, CAP_MSG_ERROR, key, nullptr);
  DataOutWriteUInt32(&s, code);
  return Finish(s, kCapacityErrorBytes);
}

int32_t WriteCapacityUploadAccepted(uint8_t* out, int32_t room, uint64_t key, uint64_t uploadId) {
  DataOutputStream s = Over(out, room);
  Head(&s, CAP_MSG_UPLOAD_ACCEPTED, key, nullptr);
  DataOutWriteUInt64(&s, uploadId);
  return Finish(s, kCapacityUploadAcceptedBytes);
}

int32_t WriteCapacityUploadHead(uint8_t* out, int32_t room, uint64_t key, const uint8_t* token,
                                uint64_t uploadId) {
  uint8_t none[kCapacityTokenBytes] = {};
  DataOutputStream s = Over(out, room);
  Head(&s, CAP_MSG_UPLOAD_DATA, key, token != nullptr ? token : none);
  DataOutWriteUInt64(&s, uploadId);
  DataOutWriteUInt32(&s, kCapacityUploadMagic);
  DataOutWriteUInt32(&s, 0);
  return Finish(s, kCapacityUploadHeadBytes);
}

void SetCapacityUploadSequence(uint8_t* packet, uint32_t sequence) {
  WriteBe32(packet + kCapacityUploadSequenceOffset, sequence);
}

int32_t WriteCapacityDownloadHead(uint8_t* out, int32_t room, uint64_t key, uint32_t sequence) {
  DataOutputStream s = Over(out, room);
  Head(&s, CAP_MSG_DOWNLOAD_DATA, key, nullptr);
  DataOutWriteUInt32(&s, sequence);
  return Finish(s, kCapacityDownloadHeadBytes);
}

void SetCapacityDownloadSequence(uint8_t* packet, uint32_t sequence) {
  WriteBe32(packet + kCapacityHeadBytes, sequence);
}

int32_t WriteCapacityResultRequest(uint8_t* out, int32_t room, uint64_t key, const uint8_t* token,
                                   uint64_t uploadId, uint8_t page) {
  uint8_t none[kCapacityTokenBytes] = {};
  DataOutputStream s = Over(out, room);
  Head(&s, CAP_MSG_RESULT_REQUEST, key, token != nullptr ? token : none);
  DataOutWriteUInt64(&s, uploadId);
  DataOutWriteUInt8(&s, page);
  return Finish(s, kCapacityResultRequestBytes);
}

int32_t WriteCapacityResultPageHead(uint8_t* out, int32_t room, uint64_t key, uint32_t elapsedMs,
                                    uint32_t bytes, int16_t loss, uint8_t page, uint8_t pageCount,
                                    uint32_t entryCount, uint32_t firstIndex) {
  DataOutputStream s = Over(out, room);
  Head(&s, CAP_MSG_RESULT_PAGE, key, nullptr);
  Quantity(&s, elapsedMs);
  Quantity(&s, bytes);
  DataOutWriteInt16(&s, loss);
  DataOutWriteUInt8(&s, page);
  DataOutWriteUInt8(&s, pageCount);
  DataOutWriteUInt32(&s, entryCount);
  DataOutWriteUInt32(&s, firstIndex);
  return Finish(s, kCapacityResultPageHeadBytes);
}

int32_t AppendCapacityResultPair(uint8_t* out, int32_t room, int32_t length, uint32_t ms,
                                 uint32_t bytes) {
  if (out == nullptr || length < 0 || room - length < 8) return length;
  WriteBe32(out + length, ms);
  WriteBe32(out + length + 4, bytes);
  return length + 8;
}

// ---- Parsers ---------------------------------------------------------------------------------

bool ParseCapacityHead(const uint8_t* data, size_t length, CapacityHead* out) {
  if (data == nullptr || out == nullptr || length < static_cast<size_t>(kCapacityHeadBytes))
    return false;
  DataInputStream in;
  InitDataInputStream(&in, data, static_cast<uint32_t>(kCapacityHeadBytes));
  return DataInReadUInt16(&in, &out->type) && DataInReadUInt64(&in, &out->key);
}

bool ParseCapacityBegin(const uint8_t* data, size_t length, bool upload, CapacityBegin* out) {
  DataInputStream in;
  if (out == nullptr || !Open(&in, data, length)) return false;
  *out = CapacityBegin{};
  if (!DataInReadBytes(&in, out->token, kCapacityTokenBytes) ||
      !DataInReadUInt32(&in, &out->packetSize) || !DataInReadUInt16(&in, &out->packetRate16) ||
      !DataInReadUInt32(&in, &out->packetCount))
    return false;
  if (upload && !DataInReadUInt8(&in, &out->recordFlag)) return false;
  uint32_t rate = 0;
  out->hasRate32 = DataInReadUInt32(&in, &rate) != 0;
  out->packetRate = out->hasRate32 ? rate : out->packetRate16;
  return true;
}

bool ParseCapacityInfoReply(const uint8_t* data, size_t length, CapacityInfo* out) {
  DataInputStream in;
  if (out == nullptr || !Open(&in, data, length)) return false;
  return DataInReadBytes(&in, out->token, kCapacityTokenBytes) &&
         ReadQuantity(&in, &out->maxTransfer) && ReadQuantity(&in, &out->maxBandwidth) &&
         DataInReadUInt32(&in, &out->maxPacketRate);
}

bool ParseCapacityError(const uint8_t* data, size_t length, uint32_t* code) {
  DataInputStream in;
  if (code == nullptr || !Open(&in, data, length)) return false;
  return DataInReadUInt32(&in, code) != 0;
}

bool ParseCapacityUploadAccepted(const uint8_t* data, size_t length, uint64_t* uploadId) {
  DataInputStream in;
  if (uploadId == nullptr || !Open(&in, data, length)) return false;
  return DataInReadUInt64(&in, uploadId) != 0;
}

bool ParseCapacityDownloadData(const uint8_t* data, size_t length, uint32_t* sequence) {
  DataInputStream in;
  if (sequence == nullptr || !Open(&in, data, length)) return false;
  return DataInReadUInt32(&in, sequence) != 0;
}

bool ParseCapacityUploadRef(const uint8_t* data, size_t length, bool uploadData,
                            CapacityUploadRef* out) {
  DataInputStream in;
  if (out == nullptr || !Open(&in, data, length)) return false;
  *out = CapacityUploadRef{};
  if (!DataInReadBytes(&in, out->token, kCapacityTokenBytes) ||
      !DataInReadUInt64(&in, &out->uploadId))
    return false;
  if (uploadData) return DataInReadUInt32(&in, &out->magic) && DataInReadUInt32(&in, &out->sequence);
  return DataInReadUInt8(&in, &out->page) != 0;
}

bool ParseCapacityResultPage(const uint8_t* data, size_t length, CapacityResultPage* out) {
  DataInputStream in;
  if (out == nullptr || !Open(&in, data, length)) return false;
  *out = CapacityResultPage{};
  uint16_t loss = 0;
  if (!ReadQuantity(&in, &out->elapsedMs) || !ReadQuantity(&in, &out->bytes) ||
      !DataInReadInt16(&in, &loss) || !DataInReadUInt8(&in, &out->page) ||
      !DataInReadUInt8(&in, &out->pageCount) || !DataInReadUInt32(&in, &out->entryCount) ||
      !DataInReadUInt32(&in, &out->firstIndex))
    return false;
  out->loss = static_cast<int16_t>(loss);
  const size_t room = length - static_cast<size_t>(kCapacityResultPageHeadBytes);
  uint64_t pairs = room / 8;
  if (pairs > static_cast<uint64_t>(kCapacityPagePairs)) pairs = kCapacityPagePairs;
  if (pairs > out->entryCount) pairs = out->entryCount;
  out->pairs = data + kCapacityResultPageHeadBytes;
  out->pairCount = static_cast<uint32_t>(pairs);
  return true;
}

void GetCapacityResultPair(const CapacityResultPage& page, uint32_t i, uint32_t* ms,
                           uint32_t* bytes) {
  const uint8_t* p = page.pairs + static_cast<size_t>(i) * 8;
  *ms = ReadBe32(p);
  *bytes = ReadBe32(p + 4);
}
