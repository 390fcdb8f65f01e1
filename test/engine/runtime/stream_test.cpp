#include "engine/runtime/stream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

std::vector<uint8_t> Bytes(const DataOutputStream& s) { return {s.data, s.data + s.position}; }

TEST(DataOutputStream, DefaultSizeIsZeroFilled) {
    DataOutputStream* s = CreateDataOutputStream(0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->capacity, 1024);
    EXPECT_EQ(s->position, 0);
    for (int i = 0; i < s->capacity; i++) ASSERT_EQ(s->data[i], 0) << i;
    DeleteDataOutputStream(s);
    DeleteDataOutputStream(nullptr);
    EXPECT_EQ(CreateDataOutputStream(-5), nullptr);

    DataOutputStream own;
    ASSERT_NE(InitDataOutputStream(&own, 16), nullptr);
    EXPECT_EQ(own.capacity, 16);
    EXPECT_EQ(own.position, 0);
    free(own.data);
    EXPECT_EQ(InitDataOutputStream(&own, -1), nullptr);
    EXPECT_EQ(own.capacity, 0);
    DataOutWriteUInt32(&own, 7);  // no buffer: silently nothing
    EXPECT_EQ(own.position, 0);
}

TEST(DataOutputStream, BigEndianAndLowWordFirst) {
    DataOutputStream* s = CreateDataOutputStream(64);
    ASSERT_NE(s, nullptr);
    DataOutWriteUInt8(s, 0xAB);
    DataOutWriteInt16(s, -2);          // low 16 bits only
    DataOutWriteInt16(s, 0x12345678);  // -> 56 78
    DataOutWriteUInt32(s, 0x01020304);
    DataOutWriteUInt64(s, 0x0000000100000002ull);
    DataOutWriteUInt64(s, static_cast<uint64_t>(77) << 32);  // a 32-bit count sent as the high word
    DataOutWriteString(s, "hi");
    DataOutWriteBytes(s, "\0\1", 2);
    std::vector<uint8_t> want = {0xAB, 0xFF, 0xFE, 0x56, 0x78, 1, 2, 3, 4, 0, 0, 0, 2, 0, 0, 0, 1,
                                 0, 0, 0, 0, 0, 0, 0, 77, 'h', 'i', 0, 1};
    EXPECT_EQ(Bytes(*s), want);
    DeleteDataOutputStream(s);
}

TEST(DataOutputStream, DropsWhatDoesNotFit) {
    DataOutputStream* s = CreateDataOutputStream(6);
    ASSERT_NE(s, nullptr);
    DataOutWriteUInt32(s, 0x11223344);
    DataOutWriteUInt32(s, 0x55667788);
    EXPECT_EQ(s->position, 6);
    EXPECT_EQ(Bytes(*s), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
    DataOutWriteBytes(s, "xyz", 3);
    DataOutWriteString(s, "more");
    DataOutWriteUInt8(s, 1);
    EXPECT_EQ(s->position, 6);
    DeleteDataOutputStream(s);
}

// Writes one of each kind into every capacity from 0 to the full length and reads it back: every
// value that fit reads exactly, the first cut one reports 0 and nothing is read past the end.
TEST(DataStreams, RoundTripAtEveryCapacity) {
    const uint64_t big = 0xFEDCBA9876543210ull;
    const char text[] = "hello";
    const uint8_t block[] = {9, 8, 7};
    // Sizes of the fields in write order.
    const int sizes[] = {1, 2, 4, 8, 2 + 5, 4 + 3};
    int full = 0;
    for (int n : sizes) full += n;

    for (int capacity = 1; capacity <= full + 2; capacity++) {
        SCOPED_TRACE(capacity);
        DataOutputStream* out = CreateDataOutputStream(capacity);
        ASSERT_NE(out, nullptr);
        DataOutWriteUInt8(out, 0xC3);
        DataOutWriteUInt16(out, 0xBEEF);
        DataOutWriteUInt32(out, 0xDEADBEEF);
        DataOutWriteUInt64(out, big);
        DataOutWriteUInt16(out, 5);
        DataOutWriteString(out, text);
        DataOutWriteUInt32(out, 3);
        DataOutWriteBytes(out, block, 3);
        ASSERT_EQ(out->position, capacity < full ? capacity : full);

        // The reader gets its own exact-size copy so that ASan sees any overread.
        std::vector<uint8_t> wire(out->data, out->data + out->position);
        DeleteDataOutputStream(out);
        auto* copy = static_cast<uint8_t*>(malloc(wire.size() ? wire.size() : 1));
        memcpy(copy, wire.data(), wire.size());
        DataInputStream in;
        InitDataInputStream(&in, copy, static_cast<uint32_t>(wire.size()));

        int avail = static_cast<int>(wire.size());
        int offset = 0;
        auto fits = [&](int field) { return offset + sizes[field] <= avail; };
        uint8_t u8 = 0;
        uint16_t u16 = 0;
        uint32_t u32 = 0;
        uint64_t u64 = 0;
        char str[16];
        uint8_t blk[8] = {};

        EXPECT_EQ(DataInReadUInt8(&in, &u8), fits(0) ? 1 : 0);
        if (fits(0)) {
            EXPECT_EQ(u8, 0xC3);
        }
        offset += sizes[0];
        EXPECT_EQ(DataInReadUInt16(&in, &u16), fits(1) ? 1 : 0);
        if (fits(1)) {
            EXPECT_EQ(u16, 0xBEEF);
        }
        offset += sizes[1];
        EXPECT_EQ(DataInReadUInt32(&in, &u32), fits(2) ? 1 : 0);
        if (fits(2)) {
            EXPECT_EQ(u32, 0xDEADBEEFu);
        }
        offset += sizes[2];
        EXPECT_EQ(DataInReadUInt64(&in, &u64), fits(3) ? 1 : 0);
        if (fits(3)) {
            EXPECT_EQ(u64, big);
        }
        offset += sizes[3];
        int r = DataInReadString16(&in, str, sizeof(str));
        if (fits(4)) {
            EXPECT_EQ(r, 1);
            EXPECT_STREQ(str, text);
        } else if (avail < offset + 2) {
            EXPECT_EQ(r, 1);  // ended inside the length: empty text, reported as read
            EXPECT_STREQ(str, "");
        } else {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(std::string(str), std::string(text, static_cast<size_t>(avail - offset - 2)));
        }
        offset += sizes[4];
        r = DataInReadBlock32(&in, blk, sizeof(blk));
        EXPECT_EQ(r, (fits(5) || avail < offset + 4) ? 1 : 0);
        if (fits(5)) {
            EXPECT_EQ(memcmp(blk, block, 3), 0);
        }
        EXPECT_EQ(in.position, avail);  // everything consumed, nothing beyond
        EXPECT_EQ(DataInReadUInt8(&in, &u8), 0);
        free(copy);
    }
}

TEST(DataInputStream, ShortReadsConsume) {
    const uint8_t three[] = {1, 2, 3};
    DataInputStream in;
    InitDataInputStream(&in, three, 3);
    uint32_t v = 0;
    EXPECT_EQ(DataInReadUInt32(&in, &v), 0);
    EXPECT_EQ(in.position, 3);

    InitDataInputStream(&in, three, 3);
    uint8_t out[8] = {};
    EXPECT_EQ(DataInReadBytes(&in, out, 0), 1);
    EXPECT_EQ(DataInReadBytes(&in, out, 5), 0);
    EXPECT_EQ(in.position, 3);
    EXPECT_EQ(memcmp(out, three, 3), 0);

    // 64-bit: the first word goes into the low half.
    const uint8_t w[] = {0, 0, 0, 2, 0, 0, 0, 1};
    InitDataInputStream(&in, w, 8);
    uint64_t u64 = 0;
    EXPECT_EQ(DataInReadUInt64(&in, &u64), 1);
    EXPECT_EQ(u64, 0x0000000100000002ull);

    InitDataInputStream(&in, nullptr, 100);  // no data: nothing to read
    EXPECT_EQ(DataInReadUInt32(&in, &v), 0);
    EXPECT_EQ(in.position, 0);
}

TEST(DataInputStream, String16Bounds) {
    struct Case {
        std::vector<uint8_t> wire;
        int size;
        int result;
        const char* text;
        int position;
    };
    const Case cases[] = {
        {{0, 5, 'a', 'b', 'c', 'd', 'e'}, 4, 1, "abc", 7},  // cut to the buffer, all consumed
        {{0, 5, 'a', 'b', 'c', 'd', 'e'}, 6, 1, "abcde", 7},
        {{0, 5, 'a', 'b'}, 8, 0, "ab", 4},                  // ends inside the text
        {{0}, 8, 1, "", 1},                                 // ends inside the length
        {{}, 8, 1, "", 0},
        {{0, 0}, 1, 1, "", 2},
        {{0, 3, 'x', 'y', 'z'}, 1, 1, "", 5},               // room for the NUL only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        DataInputStream in;
        InitDataInputStream(&in, c.wire.data(), static_cast<uint32_t>(c.wire.size()));
        std::vector<char> out(static_cast<size_t>(c.size), '#');
        EXPECT_EQ(DataInReadString16(&in, out.data(), c.size), c.result);
        EXPECT_STREQ(out.data(), c.text);
        EXPECT_EQ(in.position, c.position);
    }
    // No room at all: nothing is written, not even a NUL before the buffer.
    const uint8_t wire[] = {0, 2, 'q', 'r'};
    char guard[3] = {'#', '#', '#'};
    DataInputStream in;
    InitDataInputStream(&in, wire, 4);
    EXPECT_EQ(DataInReadString16(&in, guard + 1, 0), 1);
    EXPECT_EQ(guard[0], '#');
    EXPECT_EQ(guard[1], '#');
    EXPECT_EQ(in.position, 4);
}

TEST(DataInputStream, Block32Bounds) {
    struct Case {
        std::vector<uint8_t> wire;
        int size;
        int result;
        int stored;
        int position;
    };
    const Case cases[] = {
        {{}, 4, 1, 0, 0},                            // empty stream
        {{0, 0}, 4, 1, 0, 2},                        // ends inside the length
        {{0, 0, 0, 0}, 4, 1, 0, 4},                  // L = 0
        {{0, 0, 0, 3, 1, 2, 3}, 2, 1, 2, 7},         // cut to the buffer, all consumed
        {{0, 0, 0, 3, 1, 2, 3}, 8, 1, 3, 7},
        {{0, 0, 0, 9, 1, 2}, 8, 0, 2, 6},            // ends inside the bytes
        {{0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3}, 8, 0, 3, 7},  // a hostile length never moves past the end
        {{0x80, 0, 0, 0, 1}, 0, 0, 0, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.wire));
        DataInputStream in;
        InitDataInputStream(&in, c.wire.data(), static_cast<uint32_t>(c.wire.size()));
        std::vector<uint8_t> out(static_cast<size_t>(c.size) + 1, 0xEE);
        EXPECT_EQ(DataInReadBlock32(&in, out.data(), c.size), c.result);
        EXPECT_EQ(in.position, c.position);
        for (int i = 0; i < c.stored; i++) EXPECT_EQ(out[static_cast<size_t>(i)], c.wire[static_cast<size_t>(4 + i)]);
        EXPECT_EQ(out[static_cast<size_t>(c.stored)], 0xEE);  // no terminator, nothing beyond
    }
}

TEST(LineBuffer, KeepsOneByteFree) {
    LineBuffer* b = CreateLineBuffer(4);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->capacity, 8u);
    EXPECT_EQ(AppendLineBuffer(b, "abcde", 5), 5);
    EXPECT_EQ(AppendLineBuffer(b, "fghij", 5), 2);  // 3 free: 2 taken, 1 kept
    EXPECT_EQ(b->length, 7);
    EXPECT_EQ(PutLineBufferByte(b, 'z'), 0);
    EXPECT_EQ(AppendLineBuffer(b, "k", 1), 0);
    TerminateLineBuffer(b);
    EXPECT_STREQ(b->data, "abcdefg");

    ResetLineBuffer(b);
    EXPECT_EQ(AppendLineBuffer(b, "abcdefg", 7), 7);  // exactly n+1 free: all taken
    ResetLineBuffer(b);
    int taken = 0;
    for (int i = 0; i < 20; i++) taken += PutLineBufferByte(b, static_cast<uint8_t>('0' + i));
    EXPECT_EQ(taken, 7);
    TerminateLineBuffer(b);
    EXPECT_STREQ(b->data, "0123456");
    FreeLineBuffer(&b);
    EXPECT_EQ(b, nullptr);
    FreeLineBuffer(&b);

    LineBuffer* d = CreateLineBuffer(0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->capacity, 516u);
    EXPECT_EQ(d->data[0], 0);
    FreeLineBuffer(&d);
}

}  // namespace
