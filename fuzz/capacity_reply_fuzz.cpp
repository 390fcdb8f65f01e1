// The capacity test's reading of server datagrams: every parser, then a result page stored into
// a test whose packet count comes from the input's first two bytes (the packet times sized to
// it, so a store past them is caught).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/measure/capacity_messages.h"
#include "engine/measure/capacity_test.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < 2) return 0;
  const uint32_t count = (static_cast<uint32_t>(input[0]) << 8) | input[1];
  const size_t length = size - 2;
  uint8_t* data = static_cast<uint8_t*>(malloc(length ? length : 1));
  if (length) memcpy(data, input + 2, length);

  CapacityHead head;
  ParseCapacityHead(data, length, &head);
  CapacityInfo info;
  ParseCapacityInfoReply(data, length, &info);
  uint32_t word;
  ParseCapacityError(data, length, &word);
  ParseCapacityDownloadData(data, length, &word);
  uint64_t id;
  ParseCapacityUploadAccepted(data, length, &id);
  CapacityResultPage page;
  if (ParseCapacityResultPage(data, length, &page)) {
    if (page.pairCount > 125 || 38 + static_cast<size_t>(page.pairCount) * 8 > length) abort();
    for (uint32_t i = 0; i < page.pairCount; ++i) {
      uint32_t ms, bytes;
      GetCapacityResultPair(page, i, &ms, &bytes);
    }
  }

  UdpCapacityTest* test = AllocUdpCapacityTest(nullptr);
  if (test != nullptr) {
    test->packetCount = count;
    test->packetTimes = count ? static_cast<DataTimePair*>(calloc(count, sizeof(DataTimePair))) : nullptr;
    test->packetTimesCount = test->packetTimes ? count : 0;
    if (StoreCapacityResultPage(test, data, length)) {
      if (test->loss > 10000) abort();
      if (static_cast<uint64_t>(test->resultPages) > (static_cast<uint64_t>(count) + 124) / 125) abort();
    }
    FreeUdpCapacityTest(test);
  }
  free(data);
  return 0;
}
