#include "engine/runtime/stream.h"

#include <cstdlib>
#include <cstring>

#include "engine/runtime/log.h"

namespace {

constexpr int32_t kDefaultOutputSize = 1024;
constexpr int32_t kDefaultLineSize = 512;
constexpr uint32_t kLineSpare = 4;

int32_t Remaining(const DataInputStream* s) {
    if (s == nullptr || s->data == nullptr || s->position < 0 || s->length <= s->position) return 0;
    return s->length - s->position;
}

// Shifts up to `bytes` big-endian bytes into *out; 1 when all were there.
int32_t ReadBigEndian(DataInputStream* s, int32_t bytes, uint64_t* out) {
    uint64_t value = 0;
    int32_t avail = Remaining(s);
    int32_t take = avail < bytes ? avail : bytes;
    for (int32_t i = 0; i < take; i++) value = (value << 8) | s->data[s->position++];
    *out = value;
    return take == bytes ? 1 : 0;
}

// ReadBigEndian into the reader's own type (the value is stored even when bytes were missing).
template <typename T>
int32_t ReadBigEndianAs(DataInputStream* s, int32_t bytes, T* out) {
    uint64_t v;
    int32_t ok = ReadBigEndian(s, bytes, &v);
    if (out != nullptr) *out = static_cast<T>(v);
    return ok;
}

// Consumes up to `want` bytes (as many as are left) and copies the first `room` of them to out.
// The count consumed; a peer's length is checked against what is left, never added to the position.
int32_t TakeBytes(DataInputStream* s, uint64_t want, void* out, int32_t room) {
    int32_t avail = Remaining(s);
    int32_t take = want < static_cast<uint64_t>(avail) ? static_cast<int32_t>(want) : avail;
    int32_t store = take < room ? take : room;
    if (store > 0 && out != nullptr) memcpy(out, s->data + s->position, static_cast<size_t>(store));
    if (take > 0) s->position += take;
    return take;
}

}  // namespace

uint8_t* InitDataOutputStream(DataOutputStream* stream, int32_t size) {
    if (stream == nullptr) return nullptr;
    if (size == 0) size = kDefaultOutputSize;
    stream->position = 0;
    stream->data = size > 0 ? static_cast<uint8_t*>(calloc(static_cast<size_t>(size), 1)) : nullptr;
    stream->capacity = stream->data != nullptr ? size : 0;
    if (stream->data == nullptr) LogPrintf("Error creating DataOutputStream\n");
    return stream->data;
}

DataOutputStream* CreateDataOutputStream(int32_t size) {
    if (size == 0) size = kDefaultOutputSize;
    auto* stream = static_cast<DataOutputStream*>(calloc(1, sizeof(DataOutputStream)));
    uint8_t* data = size > 0 ? static_cast<uint8_t*>(calloc(static_cast<size_t>(size), 1)) : nullptr;
    if (stream == nullptr || data == nullptr) {
        free(data);
        free(stream);
        LogPrintf("Error creating DataOutputStream\n");
        return nullptr;
    }
    stream->data = data;
    stream->position = 0;
    stream->capacity = size;
    return stream;
}

void DeleteDataOutputStream(DataOutputStream* stream) {
    if (stream == nullptr) return;
    free(stream->data);
    free(stream);
}

void DataOutWriteUInt8(DataOutputStream* stream, uint8_t value) {
    if (stream == nullptr || stream->data == nullptr) return;
    if (stream->position >= 0 && stream->position < stream->capacity) stream->data[stream->position++] = value;
}

void DataOutWriteInt16(DataOutputStream* stream, int32_t value) {
    DataOutWriteUInt8(stream, static_cast<uint8_t>(value >> 8));
    DataOutWriteUInt8(stream, static_cast<uint8_t>(value));
}

void DataOutWriteUInt16(DataOutputStream* stream, uint16_t value) { DataOutWriteInt16(stream, value); }

void DataOutWriteInt32(DataOutputStream* stream, uint32_t value) {
    DataOutWriteUInt8(stream, static_cast<uint8_t>(value >> 24));
    DataOutWriteUInt8(stream, static_cast<uint8_t>(value >> 16));
    DataOutWriteUInt8(stream, static_cast<uint8_t>(value >> 8));
    DataOutWriteUInt8(stream, static_cast<uint8_t>(value));
}

void DataOutWriteUInt32(DataOutputStream* stream, uint32_t value) { DataOutWriteInt32(stream, value); }

void DataOutWriteUInt64(DataOutputStream* stream, uint64_t value) {
    DataOutWriteInt32(stream, static_cast<uint32_t>(value));
    DataOutWriteInt32(stream, static_cast<uint32_t>(value >> 32));
}

void DataOutWriteBytes(DataOutputStream* stream, const void* bytes, int32_t n) {
    if (stream == nullptr || stream->data == nullptr || bytes == nullptr || n <= 0) return;
    if (stream->position < 0 || stream->position >= stream->capacity) return;
    int32_t room = stream->capacity - stream->position;
    int32_t take = n < room ? n : room;
    memcpy(stream->data + stream->position, bytes, static_cast<size_t>(take));
    stream->position += take;
}

void DataOutWriteString(DataOutputStream* stream, const char* text) {
    if (text == nullptr) return;
    size_t len = strlen(text);
    while (len > 0) {  // texts beyond 2 GB go in pieces; the stream drops them anyway
        int32_t piece = len > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(len);
        DataOutWriteBytes(stream, text, piece);
        text += piece;
        len -= static_cast<size_t>(piece);
    }
}

void InitDataInputStream(DataInputStream* stream, const void* data, uint32_t length) {
    if (stream == nullptr) return;
    stream->data = static_cast<const uint8_t*>(data);
    stream->position = 0;
    stream->length = data == nullptr ? 0 : (length > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(length));
}

int32_t DataInReadUInt8(DataInputStream* stream, uint8_t* out) { return ReadBigEndianAs(stream, 1, out); }

int32_t DataInReadInt16(DataInputStream* stream, uint16_t* out) { return ReadBigEndianAs(stream, 2, out); }

int32_t DataInReadUInt16(DataInputStream* stream, uint16_t* out) { return DataInReadInt16(stream, out); }

int32_t DataInReadInt32(DataInputStream* stream, uint32_t* out) { return ReadBigEndianAs(stream, 4, out); }

int32_t DataInReadUInt32(DataInputStream* stream, uint32_t* out) { return DataInReadInt32(stream, out); }

int32_t DataInReadUInt64(DataInputStream* stream, uint64_t* out) {
    uint64_t low = 0, high = 0;
    int32_t ok = ReadBigEndian(stream, 4, &low);
    if (ok) ok = ReadBigEndian(stream, 4, &high);
    if (out != nullptr) *out = (high << 32) | low;
    return ok;
}

int32_t DataInReadBytes(DataInputStream* stream, void* out, int32_t n) {
    if (n <= 0) return 1;
    return TakeBytes(stream, static_cast<uint64_t>(n), out, out != nullptr ? n : 0) == n ? 1 : 0;
}

int32_t DataInReadString16(DataInputStream* stream, char* out, int32_t size) {
    // Without room for the NUL nothing can be stored; the bytes are still consumed.
    int32_t room = (out != nullptr && size > 0) ? size - 1 : -1;
    if (room >= 0) out[0] = '\0';
    uint64_t len;
    if (!ReadBigEndian(stream, 2, &len)) return 1;
    int32_t take = TakeBytes(stream, len, out, room < 0 ? 0 : room);
    if (room >= 0) out[take < room ? take : room] = '\0';
    return static_cast<uint64_t>(take) == len ? 1 : 0;
}

int32_t DataInReadBlock32(DataInputStream* stream, void* out, int32_t size) {
    uint64_t len;
    if (!ReadBigEndian(stream, 4, &len)) return 1;
    int32_t take = TakeBytes(stream, len, out, (out != nullptr && size > 0) ? size : 0);
    return static_cast<uint64_t>(take) == len ? 1 : 0;
}

LineBuffer* CreateLineBuffer(int32_t size) {
    if (size == 0) size = kDefaultLineSize;
    if (size < 0 || static_cast<uint64_t>(size) + kLineSpare > 0x7FFFFFFFu) return nullptr;
    uint32_t capacity = static_cast<uint32_t>(size) + kLineSpare;
    auto* buffer = static_cast<LineBuffer*>(calloc(1, sizeof(LineBuffer) + capacity));
    if (buffer == nullptr) return nullptr;
    buffer->data = reinterpret_cast<char*>(buffer + 1);
    buffer->length = 0;
    buffer->capacity = capacity;
    return buffer;
}

int32_t AppendLineBuffer(LineBuffer* buffer, const void* bytes, int32_t n) {
    if (buffer == nullptr || bytes == nullptr || n <= 0) return 0;
    int64_t free = static_cast<int64_t>(buffer->capacity) - buffer->length;
    if (free <= 1) return 0;
    int32_t take = free > n ? n : static_cast<int32_t>(free - 1);
    memcpy(buffer->data + buffer->length, bytes, static_cast<size_t>(take));
    buffer->length += take;
    return take;
}

int32_t PutLineBufferByte(LineBuffer* buffer, uint8_t byte) {
    if (buffer == nullptr) return 0;
    if (static_cast<int64_t>(buffer->length) + 1 >= static_cast<int64_t>(buffer->capacity)) return 0;
    buffer->data[buffer->length++] = static_cast<char>(byte);
    return 1;
}

void TerminateLineBuffer(LineBuffer* buffer) {
    if (buffer == nullptr || buffer->length < 0 || static_cast<uint32_t>(buffer->length) >= buffer->capacity) return;
    buffer->data[buffer->length] = '\0';
}

void ResetLineBuffer(LineBuffer* buffer) {
    if (buffer != nullptr) buffer->length = 0;
}

void FreeLineBuffer(LineBuffer** buffer) {
    if (buffer == nullptr) return;
    free(*buffer);
    *buffer = nullptr;
}
