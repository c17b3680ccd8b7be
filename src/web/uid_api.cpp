// UID retrieval: the provisioned two-step web API exchange, the plain
// request to the UID service, and the verify check of the -v mode.
//
// Web API paths are built in 512-byte buffers; a path that would not fit
// fails its attempt unsent, so a long token or project identifier never
// overruns a buffer or goes out cut short. The signature is HMAC-SHA1 keyed
// with the project secret's text over the token's text, as 40 upper-case
// hex digits; the tag is wiped once written out. The plain request takes
// one 4,096-byte heap buffer for the request and the reply and reads its
// reply with a single receive (a reply split across segments is not put
// together). Nothing here keeps state but the two test seams.
#include "web/uid_api.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/clock.h"
#include "base/command.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/uid.h"
#include "crypto/hmac.h"
#include "crypto/wipe.h"
#include "web/hosts.h"
#include "web/http_client.h"
#include "web/reply_readers.h"
#include "web/socket.h"

namespace {

constexpr char kTokenPathBase[] = "/api/device/address/get/request/token";
constexpr char kAuthPathBase[] = "/api/device/address/getbyauth";
constexpr size_t kSignatureChars = 40;  // HMAC-SHA1 tag as hex

uint16_t g_web_port = kUidWebPort;
UidCommandRunner g_runner = run_command_line;

const char* text_or_empty(const char* text) { return text != nullptr ? text : ""; }

// "%s%s" of the optional "/<api_version>" and a path base, then the rest:
// false when the whole path does not fit the buffer.
bool build_path(char (&path)[kUidApiPathBytes], const char* version, const char* base,
                const char* first, const char* second) {
  char prefix[kUidApiPathBytes];
  int n = version != nullptr ? snprintf(prefix, sizeof prefix, "/%s%s", version, base)
                             : snprintf(prefix, sizeof prefix, "%s", base);
  if (n < 0 || static_cast<size_t>(n) >= sizeof prefix) return false;
  n = second != nullptr ? snprintf(path, sizeof path, "%s/%s/%s", prefix, first, second)
                        : snprintf(path, sizeof path, "%s/%s/get", prefix, first);
  return n >= 0 && static_cast<size_t>(n) < sizeof path;
}

void sign_token(const char* secret, const char* token, char (&out)[kSignatureChars + 1]) {
  HmacSha1Context ctx;
  hmac_sha1_start(ctx, reinterpret_cast<const uint8_t*>(secret), strlen(secret));
  hmac_sha1_data(ctx, reinterpret_cast<const uint8_t*>(token), strlen(token));
  uint8_t tag[20];
  hmac_sha1_end(tag, ctx);
  bytes_to_hex(tag, out, static_cast<int>(sizeof tag));
  crypto_wipe(tag, sizeof tag);
}

// One attempt of the exchange: 200, -2, or -1 for a failed attempt.
int api_attempt(const ServiceConfig& config, const char* host, uint8_t* uid) {
  const char* version = config.api_version;
  const char* project = text_or_empty(config.project_id);
  char path[kUidApiPathBytes];
  if (!build_path(path, version, kTokenPathBase, project, nullptr)) return -1;
  WebReply* reply = web_get(host, g_web_port, path, nullptr, kUidApiTimeoutMs);
  if (reply == nullptr) return -1;
  char token[kUidApiPathBytes];
  const bool have_token = reply->status == 200 && reply->body != nullptr &&
                          json_value(reply->body, "token", token, sizeof token) == 1;
  web_reply_free(reply);
  if (!have_token) return -1;

  char signature[kSignatureChars + 1];
  sign_token(text_or_empty(config.project_secret), token, signature);
  if (!build_path(path, version, kAuthPathBase, token, signature)) return -1;
  reply = web_get(host, g_web_port, path, nullptr, kUidApiTimeoutMs);
  if (reply == nullptr) return -1;
  int result = -1;
  char value[kUidApiPathBytes];
  if (reply->status == 200 && json_value(reply->body, "deviceaddress", value, sizeof value) == 1) {
    hex_pairs_to_bytes(uid, kUidSize, value);
    result = 200;
  } else if (reply->status == 400 && json_value(reply->body, "reason", value, sizeof value) == 1) {
    result = -2;
  }
  web_reply_free(reply);
  return result;
}

}  // namespace

void uid_api_set_port(uint16_t port) { g_web_port = port != 0 ? port : kUidWebPort; }

void uid_set_command_runner(UidCommandRunner runner) {
  g_runner = runner != nullptr ? runner : run_command_line;
}

int uid_api_request(ServiceConfig* config, uint8_t* uid) {
  if (config == nullptr || uid == nullptr) return -1;
  const char* host = config->api_server != nullptr && config->api_server[0] != '\0'
                         ? config->api_server
                         : web_api_host();
  for (int attempt = 0; attempt < kUidApiAttempts; ++attempt) {
    const int r = api_attempt(*config, host, uid);
    if (r != -1) return r;
  }
  return -1;
}

int uid_fetch_provisioned(ServiceConfig* config, uint8_t* uid) {
  const int r = uid_api_request(config, uid);
  if (r == -2) {
    log_printf("Failed to get UID, project is out of UIDs'\n");
    return -2;
  }
  if (r != -1) return r;
  log_printf("Failed to get UID, try again\n");
  sleep_seconds(kUidApiRetrySleepSeconds);
  log_printf("Failed to get UID, Is network down?\n");
  return -1;
}

int uid_fetch_plain(uint8_t* uid) {
  if (uid == nullptr) return -1;
  if (!uid_is_zero(uid)) return 0;
  for (int attempt = 0; attempt < kUidPlainAttempts; ++attempt) {
    uint32_t local = 0;
    // An answer that left the UID all zero (no blank line, no UID after it)
    // brought nothing: it counts as a failed attempt, so that no zero UID
    // is reported as obtained and written back.
    if (uid_plain_request(web_uid_host(), g_web_port, kUidPlainTimeoutMs, uid, &local) >= 0 &&
        !uid_is_zero(uid)) {
      return 1;
    }
    log_flush();
  }
  return -1;
}

int uid_plain_request(const char* host, uint16_t port, int ms, uint8_t* uid, uint32_t* local) {
  uint32_t local_ip = 0;
  if (local != nullptr) *local = 0;
  char* buf = static_cast<char*>(malloc(kUidPlainBufferBytes));
  if (buf == nullptr) {
    log_printf("fail malloc\r\n");
    log_flush();
    return -1;
  }
  int sock = -1;
  const int connected = tcp_connect_logged(host, port, ms, &sock);
  if (connected != 0) {
    log_printf("fail MCTESTa fpr server %s\r\n", text_or_empty(host));
    log_flush();
    free(buf);
    return connected;
  }
  sockaddr_in own{};
  socklen_t own_len = sizeof own;
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&own), &own_len) == 0 &&
      own.sin_family == AF_INET) {
    local_ip = own.sin_addr.s_addr;
  }
  if (local != nullptr) *local = local_ip;

  int result = 0;
  if (uid != nullptr && local_ip != 0) {
    const int n = snprintf(buf, kUidPlainBufferBytes,
                           "GET /dws/MyDovriHandler.ashx?func=getuid HTTP/1.1\r\n"
                           "User-Agent: Dovri Agent\r\n"
                           "Content-Type: text/xml; charset=utf-8\r\n"
                           "Connection: close\r\n"
                           "Host: %s\r\n"
                           "\r\n",
                           host);
    // A host name is at most 255 characters, so the request always fits;
    // should it not, nothing cut short is sent and the receive finds nothing.
    if (n > 0 && n < kUidPlainBufferBytes) {
      if (send(sock, buf, static_cast<size_t>(n), MSG_NOSIGNAL) < 0) {
        log_printf("errno=%d for send on %s\n", errno, host);
      }
    }
    set_recv_timeout(sock, kUidPlainReceiveSeconds);
    const ssize_t got = recv(sock, buf, kUidPlainBufferBytes - 1, 0);
    if (got <= 0) {
      result = -3;
    } else {
      buf[got] = '\0';
      const char* blank = strstr(buf, "\r\n\r\n");
      if (blank != nullptr) {
        UID_Extract(uid, blank + 4);
        result = 0;
      } else {
        result = 1;
      }
    }
  }
  close(sock);
  free(buf);
  return result;
}

int uid_verify_command(const uint8_t* uid, char* dst, size_t size) {
  if (uid == nullptr || dst == nullptr) return -1;
  const int n = snprintf(dst, size,
                         "/usr/local/bin/dovri_verify.php "
                         "%.2X:%.2X:%.2X:%.2X:%.2X:%.2X:%.2X:%.2X\n",
                         uid[0], uid[1], uid[2], uid[3], uid[4], uid[5], uid[6], uid[7]);
  return n >= 0 && static_cast<size_t>(n) < size ? n : -1;
}

int uid_verify(const uint8_t* uid) {
  char command[128];
  if (uid_verify_command(uid, command, sizeof command) < 0) return -1;
  int wait = kUidVerifyWaitSeconds;
  char* line = g_runner(command, &wait);
  if (line == nullptr) return -1;
  const int active = strncmp(line, "active", 6) == 0 ? 1 : 0;
  free(line);
  return active;
}
