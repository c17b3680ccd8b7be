// Notifications to the notification web service (-note, -notecl).
//
// A run fills one NoteRecord, asks the service for a transaction code
// (at most kNoteCodeAttemptsMax requests, kNoteRetrySeconds apart, through
// the clock's sleeps), signs the notification with HMAC-SHA1 under the
// secret text and sends it on port 80 in the plain form (template with its
// placeholders replaced, values unencoded) or the RC4 form (fixed path). No
// request is sent whose path would exceed kNotePathMax characters, and a
// message or status whose base64 does not fit its field is refused before
// anything goes out. The key bytes never reach the output; the record is
// wiped when the run is done. Buffers come from the system heap and are
// released here.
#include "note/note.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/clock.h"
#include "base/log.h"
#include "base/numbers.h"
#include "base/strings.h"
#include "base/uid.h"
#include "config/config_file.h"
#include "crypto/hmac.h"
#include "crypto/rc4.h"
#include "crypto/wipe.h"
#include "pool/pool.h"
#include "web/encoding.h"
#include "web/hosts.h"
#include "web/http_client.h"
#include "web/reply_readers.h"

namespace {

constexpr size_t kRc4TextBytes = 2048;  // room for the RC4 form's plain text

uint16_t g_port_override = 0;

uint16_t note_port() { return g_port_override != 0 ? g_port_override : kNotePort; }

const char* note_host(const NoteRecord& record) {
  return record.note_server[0] != '\0' ? record.note_server.data() : web_note_host();
}

template <size_t N>
void set_text(std::array<char, N>& field, const char* text) {
  text_copy(field.data(), field.size(), text != nullptr ? text : "");
}

// Replaces every pattern in text (a heap text, replaced by a new one). An
// empty text stays empty; false only when memory runs out.
bool replace_in(char*& text, const char* pattern, const char* value) {
  if (text[0] == '\0') return true;
  char* next = replace_all(text, pattern, value);
  std::free(text);
  text = next;
  return text != nullptr;
}

char* heap_copy(const char* text) {
  const size_t n = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(n));
  if (copy != nullptr) std::memcpy(copy, text, n);
  return copy;
}

// A transaction code goes into the request line as it is, so it must be one
// word of visible characters.
bool code_usable(const char* code, int length) {
  if (length <= 0 || static_cast<size_t>(length) > kNoteCodeMax) return false;
  for (int i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(code[i]);
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

bool status_ok(const char* body) {
  char status[255];
  const int n = xml_value(body, "status", status, static_cast<int>(sizeof status) - 1);
  if (n <= 0) return false;
  status[n] = '\0';
  return std::strcmp(status, "ok") == 0;
}

// The plain form: the template with its placeholders replaced in order.
char* plain_path(const NoteRecord& r, const char* templ) {
  char* path = heap_copy(templ);
  if (path == nullptr) return nullptr;
  const struct {
    const char* pattern;
    const char* value;
  } kPlaceholders[] = {
      {"<transactioncode>", r.transaction_code.data()},
      {"<uid>", r.uid.data()},
      {"<devicetype>", r.device_type.data()},
      {"<eventtype>", r.event_type.data()},
      {"<timestamp>", r.timestamp.data()},
      {"<message>", r.message.data()},
      {"<status>", r.status.data()},
      {"<transactionhash>", r.transaction_hash.data()},
  };
  for (const auto& p : kPlaceholders) {
    if (!replace_in(path, p.pattern, p.value)) return nullptr;
  }
  return path;
}

// The RC4 form: the values enciphered, in base64, URL-encoded, on a fixed
// path. nullptr when memory runs out.
char* rc4_path(NoteRecord& r) {
  note_rc4_key(r);
  char plain[kRc4TextBytes];
  const int n = std::snprintf(
      plain, sizeof plain,
      "uid~%s&device_type~%s&event_type~%s&timestamp~%s&message~%s&status~%s"
      "&transaction_hash~%s",
      r.uid.data(), r.device_type.data(), r.event_type.data(), r.timestamp.data(),
      r.message.data(), r.status.data(), r.transaction_hash.data());
  // The fields' rooms bound the text well below the buffer.
  const size_t length = n > 0 ? static_cast<size_t>(n) : 0;
  Rc4State state;
  rc4_init(state, r.rc4_key.data(), r.rc4_key.size());
  rc4_crypt(state, reinterpret_cast<const uint8_t*>(plain), reinterpret_cast<uint8_t*>(plain),
            length);
  crypto_wipe(&state, sizeof state);
  char* b64 = length > 0 ? base64_encode(plain, length) : nullptr;
  crypto_wipe(plain, sizeof plain);
  if (b64 == nullptr) return nullptr;
  char* encoded = url_encode(b64);
  std::free(b64);
  if (encoded == nullptr) return nullptr;
  static constexpr char kForm[] = "/v2/send_notification_auth.php?transaction_code=%s&uid=%s&rc4=%s";
  const size_t size = sizeof kForm + std::strlen(r.transaction_code.data()) +
                      std::strlen(r.uid.data()) + std::strlen(encoded);
  char* path = static_cast<char*>(std::malloc(size));
  if (path != nullptr) {
    std::snprintf(path, size, kForm, r.transaction_code.data(), r.uid.data(), encoded);
  }
  std::free(encoded);
  return path;
}

// Releases what a -note run took: the record's secrets, the configuration's
// pool texts (so no reference outlives the pool) and the pool.
void note_finish(NoteRecord& record, ServiceConfig& config) {
  crypto_wipe(&record, sizeof record);
  config_release_texts(config);
  pool_destroy();
}

void note_defaults(NoteRecord& record) {
  std::memset(&record, 0, sizeof record);
  set_text(record.device_type, kNoteDeviceType);
  set_text(record.event_type, kNoteEventType);
}

// base64 of text into field: false when it does not fit (or no memory).
template <size_t N>
bool encode_into(std::array<char, N>& field, const char* text) {
  char* b64 = text[0] != '\0' ? base64_encode(text, 0) : heap_copy("");
  if (b64 == nullptr) return false;
  const bool fits = std::strlen(b64) < field.size();
  if (fits) set_text(field, b64);
  std::free(b64);
  return fits;
}

}  // namespace

void note_port_override(uint16_t port) { g_port_override = port; }

int note_hash(NoteRecord& r) {
  HmacSha1Context ctx;
  hmac_sha1_start(ctx, reinterpret_cast<const uint8_t*>(r.secret.data()),
                  std::strlen(r.secret.data()));
  const char* parts[] = {r.transaction_code.data(), r.uid.data(),     r.device_type.data(),
                         r.event_type.data(),       r.timestamp.data(), r.message.data(),
                         r.status.data()};
  for (const char* part : parts) {
    hmac_sha1_data(ctx, reinterpret_cast<const uint8_t*>(part), std::strlen(part));
  }
  uint8_t tag[20];
  hmac_sha1_end(tag, ctx);
  char* b64 = base64_encode(tag, sizeof tag);
  set_text(r.transaction_hash, b64);
  std::free(b64);
  return 1;
}

int note_rc4_key(NoteRecord& r) {
  hmac_md5(reinterpret_cast<const uint8_t*>(r.secret.data()), std::strlen(r.secret.data()),
           reinterpret_cast<const uint8_t*>(r.transaction_code.data()),
           std::strlen(r.transaction_code.data()), r.rc4_key.data());
  // The key bytes themselves stay off the output.
  log_printf("key is = (not shown)\n");
  return -1;
}

int note_request_code(NoteRecord& r) {
  const char* templ =
      r.request_template[0] != '\0' ? r.request_template.data() : kNoteDefaultRequestTemplate;
  for (int attempt = 1; attempt <= kNoteCodeAttemptsMax; ++attempt) {
    if (attempt > 1) sleep_seconds(kNoteRetrySeconds);
    char* path = heap_copy(templ);
    if (path == nullptr || !replace_in(path, "<uid>", r.uid.data())) {
      std::free(path);
      return -1;
    }
    if (std::strlen(path) > kNotePathMax) {
      std::free(path);
      return -1;
    }
    WebReply* reply = web_get(note_host(r), note_port(), path, nullptr, kNoteTimeoutMs);
    std::free(path);
    if (reply == nullptr) return -1;
    if (reply->status == 200) {
      if (reply->body == nullptr || !status_ok(reply->body)) {
        web_reply_free(reply);
        return -1;
      }
      char code[kNoteCodeMax + 2];
      const int n = xml_value(reply->body, "code", code, static_cast<int>(kNoteCodeMax) + 1);
      if (code_usable(code, n)) {
        code[n] = '\0';
        set_text(r.transaction_code, code);
        web_reply_free(reply);
        return 1;
      }
    }
    web_reply_free(reply);
  }
  return -1;
}

int note_send(NoteRecord& r) {
  if (r.uid[0] == '\0' || r.secret[0] == '\0') return -1;
  const int code = note_request_code(r);
  if (code <= 0) return code;

  char* now = timestamp_text();
  set_text(r.timestamp, now);
  std::free(now);
  note_hash(r);

  char* path = r.rc4 != 0
                   ? rc4_path(r)
                   : plain_path(r, r.send_template[0] != '\0' ? r.send_template.data()
                                                              : kNoteDefaultSendTemplate);
  if (path == nullptr) {
    set_text(r.status, "Out of memory");
    return 0;
  }
  if (std::strlen(path) > kNotePathMax) {
    std::free(path);
    set_text(r.status, "Request too long");
    return 0;
  }
  WebReply* reply = web_get(note_host(r), note_port(), path, nullptr, kNoteTimeoutMs);
  std::free(path);
  if (reply == nullptr) {
    set_text(r.status, "No reply from server");
    return 0;
  }
  int result = 0;
  if (reply->status != 200) {
    std::snprintf(r.status.data(), r.status.size(), "Return Code From Server %d\n",
                  static_cast<int>(reply->status));
  } else if (reply->body == nullptr || reply->body[0] == '\0') {
    set_text(r.status, "Empty reply from server");
  } else {
    char status[255];
    const int n = xml_value(reply->body, "status", status, static_cast<int>(sizeof status) - 1);
    if (n <= 0) {
      result = 1;
    } else {
      status[n] = '\0';
      if (std::strcmp(status, "ok") == 0) {
        result = 1;
      } else {
        set_text(r.status, status);
      }
    }
  }
  web_reply_free(reply);
  return result;
}

int note_command(const char* config_path, ServiceConfig& config, int argc, char** argv,
                 int position) {
  pool_create();
  NoteRecord record;
  note_defaults(record);

  if (config_read_file(config_path, config) == 0) {
    log_printf("FAIL : ");
    log_printf("Failed to read provisioning file %s\n", config_path);
    note_finish(record, config);
    return 1;
  }
  const int values = argc - position - 1;
  if (values != 2 && values != 3) {
    note_finish(record, config);
    return kNoteUsage;
  }

  record.rc4 = decimal_value(argv[position + 1]);
  int result = 1;  // 1 until a check below refuses the run
  if (!encode_into(record.message, argv[position + 2])) {
    set_text(record.status, "Message too long");
    result = 0;
  } else if (values == 3 && !encode_into(record.status, argv[position + 3])) {
    set_text(record.status, "Status too long");
    result = 0;
  }
  if (config.note_req_template != nullptr) set_text(record.request_template, config.note_req_template);
  if (config.note_send_template != nullptr) set_text(record.send_template, config.note_send_template);
  if (config.note_server != nullptr) set_text(record.note_server, config.note_server);
  if (config.uid != nullptr) {
    char uid[kUidTextSize];
    uid_format(uid, config.uid);
    set_text(record.uid, uid);
  }
  if (config.password != nullptr) set_text(record.secret, config.password);

  if (result != 0) result = note_send(record);
  int status = 1;
  if (result > 0) {
    log_printf("OK\n");
    status = 0;
  } else if (result == 0) {
    log_printf("FAIL : %s\n", record.status.data());
  } else {
    log_printf("FAIL \n");
  }
  note_finish(record, config);
  return status;
}

int notecl_command(int argc, char** argv, int position) {
  const int values = argc - position - 1;
  if (values == 4 || values == 5) {
    NoteRecord record;
    note_defaults(record);
    set_text(record.uid, argv[position + 1]);
    set_text(record.secret, argv[position + 2]);
    crypto_wipe(&record, sizeof record);
  }
  return 1;
}
