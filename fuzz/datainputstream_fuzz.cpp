// Drives every DataInputStream reader over peer-like bytes. The input's first byte gives the
// number of steps; each step takes one control byte (which reader) and, for the sized readers,
// one more (the out buffer size). The rest is the stream. Buffers are exact-size heap copies so
// that any read or write past them is caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/runtime/stream.h"

namespace {

void Check(bool ok) {
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size < 1) return 0;
    size_t steps = input[0] % 64;
    size_t control = 1;
    size_t controlEnd = 1 + steps * 2 < size ? 1 + steps * 2 : size;
    size_t dataLength = size - controlEnd;

    uint8_t* data = static_cast<uint8_t*>(malloc(dataLength ? dataLength : 1));
    if (dataLength) memcpy(data, input + controlEnd, dataLength);
    DataInputStream in;
    InitDataInputStream(&in, data, static_cast<uint32_t>(dataLength));

    while (control < controlEnd) {
        uint8_t op = input[control++];
        int32_t n = control < controlEnd ? input[control++] : 0;
        // Sizes 0..255, with a few negative ones to probe the guards.
        if (op & 0x80) n = -n;
        int32_t before = in.position;
        int32_t r = 1;
        switch ((op & 0x7F) % 10) {
            case 0: { uint8_t v; r = DataInReadUInt8(&in, &v); break; }
            case 1: { uint16_t v; r = DataInReadInt16(&in, &v); break; }
            case 2: { uint16_t v; r = DataInReadUInt16(&in, &v); break; }
            case 3: { uint32_t v; r = DataInReadInt32(&in, &v); break; }
            case 4: { uint32_t v; r = DataInReadUInt32(&in, &v); break; }
            case 5: { uint64_t v; r = DataInReadUInt64(&in, &v); break; }
            case 6: {
                std::vector<uint8_t> out(n > 0 ? static_cast<size_t>(n) : 0);
                r = DataInReadBytes(&in, out.empty() ? nullptr : out.data(), n);
                break;
            }
            case 7: {
                char* out = static_cast<char*>(malloc(n > 0 ? static_cast<size_t>(n) : 1));
                r = DataInReadString16(&in, n > 0 ? out : nullptr, n);
                if (n > 0) Check(strlen(out) < static_cast<size_t>(n));
                free(out);
                break;
            }
            case 8: {
                uint8_t* out = static_cast<uint8_t*>(malloc(n > 0 ? static_cast<size_t>(n) : 1));
                r = DataInReadBlock32(&in, n > 0 ? out : nullptr, n);
                free(out);
                break;
            }
            case 9: {
                // A caller's buffer given with a size of 0 or less must not be written at all.
                char guard[2] = {'#', '#'};
                r = DataInReadString16(&in, guard + 1, n > 0 ? 0 : n);
                Check(guard[0] == '#' && guard[1] == '#');
                break;
            }
        }
        Check(r == 0 || r == 1);
        Check(in.position >= before && in.position <= in.length);
        Check(in.length == static_cast<int32_t>(dataLength));
    }
    free(data);
    return 0;
}
