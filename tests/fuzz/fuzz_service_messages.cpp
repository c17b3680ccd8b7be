// Fuzz target for the service link's way in: whole datagrams through the
// router (plaintext, under the service key, from the service and from a
// stranger) and raw bodies through every service message handler.
//
// The first input byte picks the link's state so that the handlers run in
// each state; the link has no socket, so nothing is sent. Every buffer is
// exactly as long as the input, so a read past it is caught by ASan.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "crypto/xxtea.h"
#include "daemon/dispatch.h"
#include "pool/pool.h"
#include "service/handlers.h"
#include "service/link_state.h"
#include "service/service.h"

namespace {

int16_t answer_event(int, int32_t, uint8_t*, int) { return 0; }

uint8_t g_uid[8] = {1, 2, 3, 4, 5, 6, 7, 8};
uint8_t g_secret[20] = {9};
ServiceConfig g_config{};

void prepare(uint8_t selector) {
  dispatch_reset_for_tests();
  ServiceLink& link = svc_link();
  link.config = &g_config;
  link.callback = answer_event;
  link.uid = {1, 2, 3, 4, 5, 6, 7, 8};
  link.state = static_cast<ServerState>(selector % 6);
  link.logged_in = (selector & 0x08) != 0;
  link.account_mode = (selector & 0x10) != 0;
  link.password_login = link.account_mode;
  link.password_wide_length = 4;
  link.service.ip = htonl(INADDR_LOOPBACK);
  link.service.port = 5959;
  for (size_t i = 0; i < link.key_block.size(); ++i) link.key_block[i] = static_cast<uint8_t>(i + 1);
}

sockaddr_in sender(bool service) {
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = service ? htonl(INADDR_LOOPBACK) : htonl(0x0a000001);
  from.sin_port = htons(service ? 5959 : 4000);
  return from;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pool_create();
  clock_fake_start(6550ull * 1000000ull);
  g_config.uid = g_uid;
  g_config.secret = g_secret;
  g_config.service_flags = kServiceFlagDeviceMode;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  LogCapture quiet;
  uint8_t selector = data[0];
  const uint8_t* rest = data + 1;
  size_t length = size - 1;

  // Raw bodies through every handler.
  using Handler = void (*)(const uint8_t*, int);
  const Handler handlers[] = {svc_on_auth_challenge, svc_on_status, svc_on_keepalive,
                              svc_on_session_grant,  svc_on_command, svc_on_shutdown};
  for (Handler handler : handlers) {
    prepare(selector);
    std::vector<uint8_t> body(rest, rest + length);
    handler(body.empty() ? nullptr : body.data(), static_cast<int>(body.size()));
  }

  // The whole input as a datagram, as it came and from either sender.
  for (bool from_service : {true, false}) {
    prepare(selector);
    std::vector<uint8_t> datagram(rest, rest + length);
    dispatch_datagram(datagram.data(), static_cast<int>(datagram.size()), sender(from_service));
  }

  // The input as the body of a service message under the service key, so
  // that the handlers behind the decipher are reached too.
  if (length <= 1500) {
    prepare(selector);
    const ServiceLink& link = svc_link();
    std::vector<uint8_t> datagram(12 + length + 8, 0);
    std::memcpy(datagram.data(), link.key_block.data() + 16, 4);
    datagram[9] = static_cast<uint8_t>(selector >> 5);  // types 0..7: every handled one but 9 and 12
    if ((selector & 0xe0) == 0xe0) datagram[9] = MSG_COMMAND;
    if (length > 0) std::memcpy(datagram.data() + 12, rest, length);
    int enciphered = xxtea_encrypt(datagram.data() + 4, static_cast<int>(8 + length), link.key_block.data());
    datagram.resize(static_cast<size_t>(enciphered) + 4);
    dispatch_datagram(datagram.data(), static_cast<int>(datagram.size()), sender(true));
  }
  dispatch_reset_for_tests();
  return 0;
}
