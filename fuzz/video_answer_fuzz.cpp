// An RTSP answer as the video client reads it, in pieces of any split.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/agent/measure/video_test.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 70000) return 0;
  const size_t piece = 1 + data[0] % 64;
  RtspAnswer a;
  std::string pending;
  const char* text = reinterpret_cast<const char*>(data + 1);
  const size_t n = size - 1;
  for (size_t at = 0; at < n; at += piece) {
    if (FeedRtspAnswer(&a, &pending, text + at, n - at < piece ? n - at : piece)) break;
  }
  if (pending.size() > static_cast<size_t>(kVideoAnswerLineKeep)) abort();
  if (a.contentLength < 0 || a.contentLength > kVideoAnswerBodyMax) abort();
  if (static_cast<int64_t>(a.body.size()) > a.contentLength + 1 && a.contentLength > 0) abort();
  if (a.audioChannel > 255 || a.videoChannel > 255) abort();
  return 0;
}
