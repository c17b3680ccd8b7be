// libFuzzer target for the built-in DNS client's reply handling: the input
// is a reply as received. dns_parse_reply runs on it for a query of a fixed
// name (so that the scan starts where a real one would) and for a query
// length taken from the first input byte (so that the scan also starts
// inside the header, at the end and past it); dns_skip_name runs from every
// position. The fuzzer's sanitizers catch any read past the input.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "diag/dns_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that a read one byte past the reply is caught.
  std::vector<uint8_t> reply(data, data + size);
  uint8_t query[kDnsQueryMax];
  int query_length = dns_build_query(query, sizeof(query), size > 1 ? data[1] : 0, "fe1.tavrin.test");
  uint32_t address = 0;
  uint8_t id = size > 1 ? data[1] : 0;
  if (query_length > 0) {
    dns_parse_reply(reply.data(), reply.size(), id, static_cast<size_t>(query_length), &address);
  }
  size_t start = size > 0 ? data[0] : 0;
  dns_parse_reply(reply.data(), reply.size(), id, start, &address);
  for (size_t pos = 0; pos <= size + 1; ++pos) {
    size_t next = dns_skip_name(reply.data(), pos, reply.size());
    if (next != 0 && (next <= pos || next > size)) __builtin_trap();
  }
  return 0;
}
