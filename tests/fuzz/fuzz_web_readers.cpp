// libFuzzer target for the readers of web replies: the JSON member and XML
// element readers, the base64 decoder and the header value lookup, all fed
// one NUL-terminated copy of the input. The first input byte picks a name
// from a short list so that matches are reached, not only misses. The raw
// bytes also go, as a whole reply, through a local socket pair whose writer
// is closed, into web_read_head and web_read_all (no waits: every read ends
// in data or end of stream).
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "web/encoding.h"
#include "web/http_client.h"
#include "web/reply_readers.h"

namespace {
const char* const kNames[] = {"token", "deviceaddress", "status", "code", "", "a"};
const char* const kHeaders[] = {"CONTENT-LENGTH:", "Location:", "X", ":"};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> text(size + 1);
  if (size > 0) std::memcpy(text.data(), data, size);
  text[size] = '\0';
  uint8_t pick = size > 0 ? data[0] : 0;
  const char* name = kNames[pick % (sizeof(kNames) / sizeof(kNames[0]))];
  const char* header = kHeaders[(pick >> 4) % (sizeof(kHeaders) / sizeof(kHeaders[0]))];

  // Exact-size buffers so that any write past them is caught.
  std::vector<char> json_out(1 + pick % 32);
  json_value(text.data(), name, json_out.data(), json_out.size());

  int xml_size = 1 + pick % 32;
  std::vector<char> xml_out(static_cast<size_t>(xml_size));
  xml_value(text.data(), name, xml_out.data(), xml_size);

  std::vector<uint8_t> decoded(size * 3 / 4 + 2);
  base64_decode(decoded.data(), text.data());
  std::vector<uint8_t> bounded(1 + pick % 16);
  base64_decode_bounded(bounded.data(), bounded.size(), text.data());

  std::free(web_header_value(text.data(), header));

  int fds[2];
  if (size <= 65536 && socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
    ssize_t written = size > 0 ? write(fds[1], data, size) : 0;
    close(fds[1]);
    if (written == static_cast<ssize_t>(size)) {
      WebReply* reply = web_read_head(fds[0], 0);
      if (reply != nullptr && reply->status >= 0 && reply->length > 0) {
        int n = reply->length > kWebBodyMaxBytes ? kWebBodyMaxBytes : reply->length;
        std::vector<char> body(static_cast<size_t>(n) + 1);
        web_read_all(fds[0], body.data(), n);
      }
      web_reply_free(reply);
    }
    close(fds[0]);
  }
  return 0;
}
