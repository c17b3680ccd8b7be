// libFuzzer target for the text readers of the daemon that take settings from
// files and the command line: the hexadecimal readers, UID text, trimming
// and replacement. Every output buffer is exactly as large as its contract
// says, so an overrun shows at once under ASan.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/hex.h"
#include "base/strings.h"
#include "base/uid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> text(size + 1);
  if (size > 0) std::memcpy(text.data(), data, size);
  text[size] = '\0';
  const int n = size > 0 ? data[0] % 48 : 0;

  auto bytes = std::make_unique<uint8_t[]>(static_cast<size_t>(n) + 1);
  hex_to_bytes(text.data(), bytes.get(), n);
  hex_pairs_to_bytes(bytes.get(), n, text.data());

  uint8_t uid[kUidSize] = {};
  UID_Extract(uid, text.data());
  char uid_text[kUidTextSize];
  uid_format(uid_text, uid);

  std::vector<char> trimmed(text);
  trim_spaces(trimmed.data());

  // Split the input into source, pattern and replacement at the first two NULs
  // of a copy in which byte values 1 act as separators.
  std::vector<char> parts(text);
  char* fields[3] = {parts.data(), nullptr, nullptr};
  int found = 1;
  for (size_t k = 0; k < size && found < 3; ++k) {
    if (parts[k] == '\x01') {
      parts[k] = '\0';
      fields[found++] = &parts[k + 1];
    }
  }
  if (found == 3) std::free(replace_all(fields[0], fields[1], fields[2]));
  return 0;
}
