// libFuzzer target: the simulated instance's TDS request readers (LOGIN7,
// SQL batch, RPC), which read whatever a client sends. Built and run by
// scripts/fuzz. The first byte picks the reader.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "simsql/tds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvane::simsql;
  if (size == 0) return 0;
  const std::vector<uint8_t> payload(data + 1, data + size);
  switch (data[0] % 3) {
    case 0:
      (void)tds::parseLogin7(payload);
      break;
    case 1:
      (void)tds::parseSqlBatch(payload);
      break;
    default:
      (void)tds::parseRpc(payload);
  }
  return 0;
}
