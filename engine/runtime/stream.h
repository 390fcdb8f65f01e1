// Bounded big-endian byte streams and a text line accumulator.
//
// Wire rule shared by every binary message: numbers are big-endian, and a 64-bit value travels as
// two 32-bit words with the LOW word first.
#pragma once

#include <cstdint>

// Owns its buffer (malloc'd; free() it yourself after InitDataOutputStream). Never grows: a byte
// that does not fit is dropped and the position stays, so a truncated message is simply shorter.
struct DataOutputStream {
    uint8_t* data;     // zero-filled, capacity bytes
    int32_t position;  // bytes written so far: the message length
    int32_t capacity;  // 0 when no buffer could be had
};

// Does not own its data.
struct DataInputStream {
    const uint8_t* data;
    int32_t position;  // next byte to read
    int32_t length;    // bytes available
};

// One allocation: this header followed by `capacity` bytes of storage that `data` points at. One
// byte is always kept free so that TerminateLineBuffer fits.
struct LineBuffer {
    char* data;
    int32_t length;
    uint32_t capacity;  // size asked for (512 for 0) plus 4
};

// Output stream. A size of 0 means 1024.
DataOutputStream* CreateDataOutputStream(int32_t size);
uint8_t* InitDataOutputStream(DataOutputStream* stream, int32_t size);
void DeleteDataOutputStream(DataOutputStream* stream);
void DataOutWriteUInt8(DataOutputStream* stream, uint8_t value);
void DataOutWriteInt16(DataOutputStream* stream, int32_t value);  // low 16 bits
void DataOutWriteUInt16(DataOutputStream* stream, uint16_t value);
void DataOutWriteInt32(DataOutputStream* stream, uint32_t value);
void DataOutWriteUInt32(DataOutputStream* stream, uint32_t value);
void DataOutWriteUInt64(DataOutputStream* stream, uint64_t value);  // low word, then high word
void DataOutWriteBytes(DataOutputStream* stream, const void* bytes, int32_t n);
void DataOutWriteString(DataOutputStream* stream, const char* text);  // no NUL, no length prefix

// Input stream. Readers return 1 when the whole value was read, 0 when the data ran out first;
// bytes read before running out are consumed. After a 0 the out value is undefined.
void InitDataInputStream(DataInputStream* stream, const void* data, uint32_t length);
int32_t DataInReadUInt8(DataInputStream* stream, uint8_t* out);
int32_t DataInReadInt16(DataInputStream* stream, uint16_t* out);
int32_t DataInReadUInt16(DataInputStream* stream, uint16_t* out);
int32_t DataInReadInt32(DataInputStream* stream, uint32_t* out);
int32_t DataInReadUInt32(DataInputStream* stream, uint32_t* out);
int32_t DataInReadUInt64(DataInputStream* stream, uint64_t* out);  // low word, then high word
int32_t DataInReadBytes(DataInputStream* stream, void* out, int32_t n);
// u16 length L, then L bytes: the first size-1 are stored followed by a NUL. Ending inside the
// length gives an empty text and 1; ending inside the L bytes gives what was read and 0.
int32_t DataInReadString16(DataInputStream* stream, char* out, int32_t size);
// u32 length L, then L bytes: the first size are stored, no terminator. 1 when the stream ends
// inside the length, when L is 0 or when all L bytes were consumed; 0 when it ends inside them.
int32_t DataInReadBlock32(DataInputStream* stream, void* out, int32_t size);

// Line buffer. A size of 0 means 512.
LineBuffer* CreateLineBuffer(int32_t size);
int32_t AppendLineBuffer(LineBuffer* buffer, const void* bytes, int32_t n);  // returns count taken
int32_t PutLineBufferByte(LineBuffer* buffer, uint8_t byte);                 // 1 when taken
void TerminateLineBuffer(LineBuffer* buffer);
void ResetLineBuffer(LineBuffer* buffer);
void FreeLineBuffer(LineBuffer** buffer);
