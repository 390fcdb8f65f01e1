// Frames from a page, fed to the frame reader the way the session feeds it: arbitrary chunks
// into a bounded buffer, consumed bytes removed, fragments carried between reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "desktop/server/websocket_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kCapacity = HttpServerSession::kBufferCapacity;
  constexpr size_t kMaxFrame = kCapacity - 1;
  constexpr size_t kMaxMessage = HttpServerSession::kMaxMessageBytes;
  if (size < 1) return 0;
  // The first byte picks the chunk size, so reads split frames at every place.
  const size_t chunk = 1 + data[0] % 97;
  ++data;
  --size;
  char buffer[kCapacity];
  size_t buffered = 0, pos = 0;
  FragmentState fragment;
  bool closed = false;
  const FrameHandler handler = [&](unsigned opcode, const char* bytes, size_t length) {
    if (opcode == kOpContinuation || opcode > 15) abort();
    if (length > kMaxMessage) abort();
    if (length > 0) {
      volatile char touch = bytes[0] ^ bytes[length - 1];  // the whole payload is readable
      (void)touch;
    }
    return opcode != kOpClose;
  };
  while (pos < size && !closed) {
    const size_t room = kCapacity - 1 - buffered;
    if (room < 1) break;  // the session ends here
    size_t n = size - pos < chunk ? size - pos : chunk;
    if (n > room) n = room;
    std::memcpy(buffer + buffered, data + pos, n);
    buffered += n;
    pos += n;
    const FrameReadResult r =
        ReadFrames(buffer, buffered, fragment, kMaxFrame, kMaxMessage, handler);
    if (r.consumed > buffered) abort();
    if (fragment.bytes.size() > kMaxMessage) abort();
    std::memmove(buffer, buffer + r.consumed, buffered - r.consumed);
    buffered -= r.consumed;
    if (r.closeCode != 0 || r.stopped) closed = true;
  }
  // The writer's side: any bytes as a text frame, and the length field matches.
  const std::string frame = BuildFrame(kOpText, reinterpret_cast<const char*>(data), size);
  if (frame.size() < 2 + size) abort();
  return 0;
}
