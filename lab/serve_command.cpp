// tavrin-lab serve, device-add, account-add and account-hash: the command
// lines around the stand-in service and its registry.
//
// serve opens the registry (SQLite, lab_store_sqlite.h), binds the sockets
// of its two service nodes (the port given and the one above it), the
// optional admin port and the web side (port 80 of the address unless told
// otherwise), then runs the receive step until SIGTERM or SIGINT, and exits
// 0. Every change is stored as it happens, so nothing is left to save on the
// way out, and a kill loses nothing that was committed. The store also keeps
// the logged-in peers, which serve loads at start: a serve killed and started
// again on the same store answers them with no new login. The edit commands
// change one record each, in one transaction, also while serve runs, which
// looks for other writers' changes every 200 ms (and at once on the store's
// notices) and loads the registry again when there were some. --registry is
// a SQLite file or a PostgreSQL URL (lab_store_open.h). registry-import reads the older
// text registry into the database; registry-export prints the database in
// that text form. Failures print "tavrin-lab: <reason>" on standard error
// and exit 2. project-add registers a project of the web API; its secret is
// stored, never shown. Who may reach which device is kept as permissions
// (permission_commands.cpp); without one, serve grants no session.
//
// The edit commands never destroy a credential by accident: device-add,
// account-add, project-add and registry-import refuse a key the registry
// holds already unless --replace is given, and with --replace a device
// keeps its enrolled secret (and a pending one) and a project its secret
// unless a new one is given. The check and the write are one transaction,
// so a serve enrolling the device meanwhile is not undone.
//
// serve enrolls unknown UIDs at their first login unless --enroll known
// (only devices in the registry) or none (only devices that have a secret
// in it). It prints where its admin token file is, never the token.
//
// serve offers a relay with every grant (docs/relay.md): by default its
// own, built in, on a thread and socket of its own at the service port + 2,
// so that one command still runs the whole lab on one machine; separate
// relays when given with --relay (then none is built in); none with
// --no-relay. The relay key is read from a file of its own (made when
// missing, as the admin token is) and is never printed.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>
#include <vector>

#include "commands.h"
#include "options.h"
#include "base/clock.h"
#include "base/log.h"
#include "crypto/wipe.h"
#include "http/lab_admin.h"
#include "http/lab_admin_auth.h"
#include "udp/lab_server.h"
#include "store/lab_store_open.h"
#include "relay/relay_server.h"
#include "store/lab_secret_file.h"
#include "http/lab_web.h"

const char kLabServeUsage[] =
    "  serve --registry FILE|URL [--address IP] [--port N] [--admin-port N]\n"
    "        [--redirect IP:PORT] [--max-sessions N] [--cipher N] [--max-life N]\n"
    "        [--web-port N] [--no-nat-check] [--admin-token-file FILE]\n"
    "        [--relay-port N | --relay IP:PORT ... | --no-relay]\n"
    "        [--relay-key-file FILE] [--relay-life SECONDS] [--enroll any|known|none]\n"
    "      run the stand-in service (UDP N and N+1, admin HTTP on 127.0.0.1,\n"
    "      web API and UID service on IP:N, default 80, 0: none);\n"
    "      the registry is an SQLite file or a postgresql:// URL (no password\n"
    "      in it: libpq's PGPASSFILE or ~/.pgpass), which needs\n"
    "      --admin-token-file (with --admin-port) and --relay-key-file (with a\n"
    "      relay); edits by other commands are taken in within a second;\n"
    "      logins at N are sent on to N+1 so devices learn their NAT type,\n"
    "      --no-nat-check answers them at N with the challenge at once;\n"
    "      --cipher forces the cipher mode of every grant (default: as asked),\n"
    "      --max-life gives sessions a maximum life in seconds (default 0: none);\n"
    "      admin requests carry the token of --admin-token-file (default:\n"
    "      the registry's path and \".admin-token\"; made, mode 0600, if missing);\n"
    "      every grant offers a relay: the one built in on IP, UDP --relay-port\n"
    "      (default N+2, 0: any free port), or the least loaded of the separate\n"
    "      relays given with --relay (repeatable; then none is built in), or\n"
    "      none with --no-relay; credentials are minted under the key of\n"
    "      --relay-key-file (default: the registry's path and \".relay-key\";\n"
    "      made, mode 0600, if missing) and valid for --relay-life seconds\n"
    "      (default 86400); unknown UIDs are enrolled automatically unless\n"
    "      --enroll known|none (known: only devices in the registry, and one\n"
    "      without a secret is enrolled; none: only devices with a secret)\n"
    "  device-add --registry FILE --uid XX:XX:XX:XX:XX:XX:XX:XX [--secret HEX40]\n"
    "        [--replace [--unenroll]]\n"
    "      add a device (no secret: enrolled at its first login); a UID the\n"
    "      registry holds is refused unless --replace, which keeps the device's\n"
    "      enrolled secret unless --secret gives a new one, or --unenroll\n"
    "      drops it (the device is enrolled again at its next login)\n"
    "  account-add --registry FILE --name NAME --password TEXT [--salt HEX32]\n"
    "        [--replace]\n"
    "      add an account; only its salt and ready hash are kept; a name the\n"
    "      registry holds is refused unless --replace, which sets the new\n"
    "      password (the password is an account's only credential)\n"
    "  account-hash --registry FILE --name NAME\n"
    "      print an account's ready hash\n"
    "  project-add --registry FILE --id ID [--secret TEXT] --uids N [--replace]\n"
    "      add a web API project (--secret required) that may hand out N more\n"
    "      UIDs; an ID the registry holds is refused unless --replace, which\n"
    "      keeps the project's secret when --secret is not given\n"
    "  registry-import --registry FILE --from TEXTFILE [--replace]\n"
    "      add the records of a text registry; when a device, account or\n"
    "      project is there already nothing is imported unless --replace,\n"
    "      which replaces them, a device given without secrets keeping its own\n"
    "  registry-export --registry FILE\n"
    "      print the registry in the text form\n";

namespace {

volatile sig_atomic_t g_stop = 0;

void on_stop_signal(int) { g_stop = 1; }

bool parse_number(const char* text, unsigned long max, unsigned long& value) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  value = strtoul(text, &end, 10);
  return errno == 0 && *end == '\0' && value <= max;
}

bool parse_enroll(const char* text, LabEnrollPolicy& policy) {
  static constexpr struct {
    const char* name;
    LabEnrollPolicy policy;
  } kPolicies[] = {{"any", LabEnrollPolicy::any},
                   {"known", LabEnrollPolicy::known},
                   {"none", LabEnrollPolicy::none}};
  for (const auto& entry : kPolicies) {
    if (strcmp(text, entry.name) == 0) {
      policy = entry.policy;
      return true;
    }
  }
  return false;
}

// The path as the operator will look for it: absolute when it can be
// made so (serve under systemd runs in /), else as given.
std::string shown_path(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string absolute(resolved);
  free(resolved);
  return absolute;
}

bool parse_ipv4(const char* text, uint32_t& ip) {
  std::string with_port = std::string(text) + ":1";
  LabAddress address;
  if (!lab_address_parse(with_port.c_str(), address)) return false;
  ip = address.ip;
  return true;
}

// The built-in relay as the admin side sees it (lab_server.h).
LabRelayPairView built_in_pair_view(void* context, const LabRelayPairId& id) {
  return lab_relay_server_pair_view(*static_cast<LabRelayServer*>(context), id);
}

std::string built_in_metrics(void* context) {
  return lab_relay_server_metrics(*static_cast<LabRelayServer*>(context));
}

// The relay options, read: which relays serve offers, and how.
struct RelayChoice {
  bool none = false;                  // --no-relay
  std::vector<LabAddress> separate;   // --relay, in the order given
  uint16_t port = 0;                  // the built-in relay's
  const char* key_path = nullptr;
  uint32_t life = kLabRelayLifeDefault;
};

bool read_relay_options(const std::vector<const char*>& relay_texts, bool no_relay,
                        const char* port_text, const char* key_path, const char* life_text,
                        uint16_t service_port, RelayChoice& choice, std::string& error) {
  choice.none = no_relay;
  choice.key_path = key_path;
  if (no_relay && (!relay_texts.empty() || port_text != nullptr || key_path != nullptr ||
                   life_text != nullptr)) {
    error = "--no-relay offers no relay: it takes no other relay option";
    return false;
  }
  if (!relay_texts.empty() && port_text != nullptr) {
    error = "--relay-port is the built-in relay's, and --relay means none is built in";
    return false;
  }
  if (relay_texts.size() > kLabRelayTargetsMax) {
    error = "at most " + std::to_string(kLabRelayTargetsMax) + " relays may be given";
    return false;
  }
  for (const char* text : relay_texts) {
    LabAddress address;
    if (!lab_address_parse(text, address) || address.ip == 0 || address.port == 0) {
      error = std::string("--relay is not IP:PORT with an address and a port: ") + text;
      return false;
    }
    if (std::find(choice.separate.begin(), choice.separate.end(), address) != choice.separate.end()) {
      error = std::string("--relay given twice for ") + text;
      return false;
    }
    choice.separate.push_back(address);
  }
  unsigned long number = 0;
  if (port_text != nullptr) {
    if (!parse_number(port_text, 65535, number)) {
      error = std::string("--relay-port must be 0 to 65535: ") + port_text;
      return false;
    }
    choice.port = static_cast<uint16_t>(number);
  } else if (service_port != 0) {
    if (service_port > 65533) {
      error = "the service port leaves no room for the relay's (the port + 2): give --relay-port";
      return false;
    }
    choice.port = static_cast<uint16_t>(service_port + 2);
  }
  if (life_text != nullptr) {
    if (!parse_number(life_text, kLabRelayLifeMax, number) || number == 0) {
      error = std::string("--relay-life must be 1 to ") + std::to_string(kLabRelayLifeMax) +
              " seconds: " + life_text;
      return false;
    }
    choice.life = static_cast<uint32_t>(number);
  }
  return true;
}

}  // namespace

int lab_serve_main(int argc, char** argv) {
  const char* registry_path = nullptr;
  const char* address_text = nullptr;
  const char* port_text = nullptr;
  const char* admin_text = nullptr;
  const char* redirect_text = nullptr;
  const char* max_text = nullptr;
  const char* cipher_text = nullptr;
  const char* life_text = nullptr;
  const char* web_text = nullptr;
  const char* token_path = nullptr;
  bool no_nat_check = false;
  std::vector<const char*> relay_texts;
  bool no_relay = false;
  const char* relay_port_text = nullptr;
  const char* relay_key_path = nullptr;
  const char* relay_life_text = nullptr;
  const char* enroll_text = nullptr;
  const LabOption options[] = {
      {"--registry", &registry_path}, {"--address", &address_text},
      {"--port", &port_text},         {"--admin-port", &admin_text},
      {"--redirect", &redirect_text}, {"--max-sessions", &max_text},
      {"--cipher", &cipher_text},     {"--max-life", &life_text},
      {"--web-port", &web_text},      {"--no-nat-check", nullptr, &no_nat_check},
      {"--admin-token-file", &token_path},
      {"--relay", nullptr, nullptr, &relay_texts},
      {"--no-relay", nullptr, &no_relay},
      {"--relay-port", &relay_port_text},
      {"--relay-key-file", &relay_key_path},
      {"--relay-life", &relay_life_text},
      {"--enroll", &enroll_text},
  };
  std::string error;
  if (!lab_read_options(argc, argv, options, std::size(options), error)) return lab_fail(error);
  if (registry_path == nullptr) return lab_fail("--registry is required");

  static LabServer server;  // outlives the admin thread whatever the exit path
  // Built here and handed to the service before any thread starts.
  LabServiceConfig config;
  config.nat_check = !no_nat_check;
  if (enroll_text != nullptr && !parse_enroll(enroll_text, config.enroll)) {
    return lab_fail(std::string("--enroll must be any, known or none: ") + enroll_text);
  }
  uint32_t ip = 0;
  if (address_text != nullptr && !parse_ipv4(address_text, ip)) {
    return lab_fail(std::string("--address is not an IPv4 address: ") + address_text);
  }
  unsigned long number = 5959;
  if (port_text != nullptr && !parse_number(port_text, 65534, number)) {
    return lab_fail(std::string("--port must be 0 to 65534: ") + port_text);
  }
  uint16_t port = static_cast<uint16_t>(number);
  number = 0;
  if (admin_text != nullptr && !parse_number(admin_text, 65535, number)) {
    return lab_fail(std::string("--admin-port must be 0 to 65535: ") + admin_text);
  }
  uint16_t admin_port = static_cast<uint16_t>(number);
  if (redirect_text != nullptr) {
    if (!lab_address_parse(redirect_text, config.redirect_to)) {
      return lab_fail(std::string("--redirect is not IP:PORT: ") + redirect_text);
    }
    config.redirect = true;
  }
  number = 4;
  if (max_text != nullptr && !parse_number(max_text, 65535, number)) {
    return lab_fail(std::string("--max-sessions must be 0 to 65535: ") + max_text);
  }
  config.max_sessions = static_cast<uint16_t>(number);
  if (cipher_text != nullptr) {
    if (!parse_number(cipher_text, 65535, number)) {
      return lab_fail(std::string("--cipher must be 0 to 65535: ") + cipher_text);
    }
    config.cipher_forced = true;
    config.cipher = static_cast<uint16_t>(number);
  }
  number = 0;
  if (life_text != nullptr && !parse_number(life_text, 65535, number)) {
    return lab_fail(std::string("--max-life must be 0 to 65535 seconds: ") + life_text);
  }
  config.max_life = static_cast<uint16_t>(number);
  number = 80;
  if (web_text != nullptr && !parse_number(web_text, 65535, number)) {
    return lab_fail(std::string("--web-port must be 0 to 65535: ") + web_text);
  }
  uint16_t web_port = static_cast<uint16_t>(number);
  RelayChoice relays;
  if (!read_relay_options(relay_texts, no_relay, relay_port_text, relay_key_path, relay_life_text,
                          port, relays, error)) {
    return lab_fail(error);
  }

  // The token and the relay key sit beside a registry file unless told
  // otherwise; a URL names no file to put them beside.
  const bool url = lab_store_is_url(registry_path);
  if (url && admin_port != 0 && token_path == nullptr) {
    return lab_fail("--registry is a URL, which names no file for the admin token: give "
                    "--admin-token-file");
  }
  if (url && !relays.none && relays.key_path == nullptr) {
    return lab_fail("--registry is a URL, which names no file for the relay key: give "
                    "--relay-key-file (or --no-relay)");
  }
  static std::unique_ptr<LabStore> store;  // outlives the other threads too
  store = lab_store_open_any(registry_path, error);
  LabRegistry registry;
  if (!store || !store->load(registry, error)) return lab_fail(error);
  config.store = store.get();
  if (!relays.none) {
    const std::string key_file = relays.key_path != nullptr
                                     ? std::string(relays.key_path)
                                     : std::string(registry_path) + ".relay-key";
    if (!lab_secret_file_load(key_file, "relay key", true, config.relay_key, error)) {
      return lab_fail(error);
    }
    config.relay_life = relays.life;
  }
  if (!lab_server_open(server, ip, port, error)) return lab_fail(error);

  // The built-in relay, unless separate ones were given or none is wanted.
  static LabRelayServer relay;  // outlives the admin thread, which reads it
  const bool built_in = !relays.none && relays.separate.empty();
  if (built_in) {
    LabRelayConfig relay_config;  // the relay core's default caps
    relay_config.key = config.relay_key;
    const bool opened = lab_relay_server_open(relay, ip, relays.port, relay_config, error);
    crypto_wipe(relay_config.key.data(), relay_config.key.size());
    if (!opened) {
      lab_server_close(server);
      return lab_fail(error);
    }
    lab_relay_server_start_thread(relay);
    config.relays = {LabRelayTarget{relay.bound, true}};
    server.relay_view = built_in_pair_view;
    server.relay_metrics = built_in_metrics;
    server.relay_context = &relay;
  } else {
    for (const LabAddress& address : relays.separate) config.relays.push_back({address, false});
  }
  const auto close_relay = [&] {
    if (built_in) lab_relay_server_close(relay);
  };
  // The peers that logged in before, as the store keeps them: the next
  // datagram of each is answered with no new login. Should they be
  // unreadable, serve starts without them (they log in again).
  std::vector<LabSession> peers;
  if (!store->load_peers(peers, error)) {
    lab_log_line("lab peers not loaded: %s\n", error.c_str());
    peers.clear();
  }
  {
    LabServiceGuard guard(server);
    config.second_port = guard->config.second_port;  // lab_server_open's
    guard->config = config;
    guard->registry = std::move(registry);
    LabStoreChanges stored;
    stored.peers = std::move(peers);
    lab_service_apply_changes(*guard, stored, nullptr);
    if (!guard->sessions.empty()) lab_log_line("lab peers loaded: %zu\n", guard->sessions.size());
    for (LabSession& peer : stored.peers) crypto_wipe(peer.block.data(), peer.block.size());
  }

  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<LabAdmin, void (*)(LabAdmin*)> admin(nullptr, lab_admin_stop);
  std::string token_shown;
  if (admin_port != 0) {
    const std::string token_file =
        token_path != nullptr ? std::string(token_path) : std::string(registry_path) + ".admin-token";
    std::string token;
    if (!lab_admin_token_load(token_file, token, error)) {
      lab_server_close(server);
      close_relay();
      return lab_fail(error);
    }
    token_shown = shown_path(token_file);
    admin = lab_admin_start(server, admin_port, token, error);
    crypto_wipe(token.data(), token.size());
    if (!admin) {
      lab_server_close(server);
      close_relay();
      return lab_fail(error);
    }
  }
  std::unique_ptr<LabWeb, void (*)(LabWeb*)> web(nullptr, lab_web_stop);
  if (web_port != 0) {
    web = lab_web_start(server, ip, web_port, error);
    if (!web) {
      admin.reset();
      lab_server_close(server);
      close_relay();
      return lab_fail(error);
    }
  }
  {
    LabServiceGuard guard(server);  // keeps the line whole among the others
    log_printf("lab listening %s and %s", lab_address_text(server.bound[0]).c_str(),
               lab_address_text(server.bound[1]).c_str());
    if (!config.nat_check) log_printf(" no nat check");
    if (admin) log_printf(" admin 127.0.0.1:%u", static_cast<unsigned>(admin_port));
    if (web) {
      log_printf(" web %s", lab_address_text(LabAddress{ip, web_port}).c_str());
    }
    if (built_in) {
      log_printf(" relay %s", lab_address_text(relay.bound).c_str());
    } else if (!config.relays.empty()) {
      std::string listed;
      for (const LabRelayTarget& target : config.relays) {
        listed += (listed.empty() ? "" : ",") + lab_address_text(target.address);
      }
      log_printf(" relays %s", listed.c_str());
    }
    log_printf("\n");
    if (admin) log_printf("lab admin token in %s\n", token_shown.c_str());
    log_flush();
  }

  // Others' changes (the edit commands, other nodes) are asked for every
  // kLabChangesMillis, and at once when the store's descriptor says some
  // are waiting.
  uint32_t asked_at = now_millis();
  while (g_stop == 0) {
    const bool notice = lab_server_step(server, kLabChangesMillis, lab_server_change_fd(server));
    if (notice || now_millis() - asked_at >= static_cast<uint32_t>(kLabChangesMillis)) {
      asked_at = now_millis();
      lab_server_take_changes(server);
    }
    LabServiceGuard step(server);
    lab_service_sweep(*step, now_seconds());
    lab_service_save_peers(*step, now_seconds());
  }

  web.reset();
  admin.reset();
  lab_server_close(server);
  close_relay();
  crypto_wipe(config.relay_key.data(), config.relay_key.size());
  LabServiceGuard guard(server);
  crypto_wipe(guard->config.relay_key.data(), guard->config.relay_key.size());
  return 0;
}

namespace {

std::unique_ptr<LabStore> open_for_edit(const char* registry_path, LabRegistry& registry,
                                              std::string& error) {
  if (registry_path == nullptr) {
    error = "--registry is required";
    return nullptr;
  }
  std::unique_ptr<LabStore> store = lab_store_open_any(registry_path, error);
  if (!store || !store->load(registry, error)) return nullptr;
  return store;
}

// The refusal of a key the registry holds, which --replace would change.
int refuse_existing(const std::string& record, const char* kept) {
  return lab_fail(record + " is in the registry already: use --replace to change it (" + kept +
                  ")");
}

}  // namespace

int lab_device_add_main(int argc, char** argv) {
  const char* registry_path = nullptr;
  const char* uid_text = nullptr;
  const char* secret_text = nullptr;
  bool replace = false;
  bool unenroll = false;
  const LabOption options[] = {{"--registry", &registry_path},
                               {"--uid", &uid_text},
                               {"--secret", &secret_text},
                               {"--replace", nullptr, &replace},
                               {"--unenroll", nullptr, &unenroll}};
  std::string error;
  if (!lab_read_options(argc, argv, options, std::size(options), error)) return lab_fail(error);
  if (unenroll && (!replace || secret_text != nullptr)) {
    return lab_fail("--unenroll goes with --replace and without --secret");
  }
  LabDevice device;
  if (uid_text == nullptr || !lab_uid_parse(uid_text, device.uid)) {
    return lab_fail("--uid must be eight hex pairs joined by colons");
  }
  if (secret_text != nullptr) {
    if (!lab_hex_parse(secret_text, device.secret)) return lab_fail("--secret must be 40 hex digits");
    device.has_secret = true;
  }
  LabRegistry registry;
  auto store = open_for_edit(registry_path, registry, error);
  if (!store) return lab_fail(error);
  device.created = static_cast<int64_t>(time(nullptr));
  const LabEditResult result = store->add_device(device, replace, unenroll);
  crypto_wipe(device.secret.data(), device.secret.size());
  if (result == LabEditResult::exists) {
    return refuse_existing("device " + lab_uid_text(device.uid),
                           "its enrolled secret is kept unless --secret is given");
  }
  return result == LabEditResult::failed ? lab_fail("cannot store the device") : 0;
}

int lab_account_add_main(int argc, char** argv) {
  const char* registry_path = nullptr;
  const char* name = nullptr;
  const char* password = nullptr;
  const char* salt_text = nullptr;
  bool replace = false;
  const LabOption options[] = {{"--registry", &registry_path},
                               {"--name", &name},
                               {"--password", &password},
                               {"--salt", &salt_text},
                               {"--replace", nullptr, &replace}};
  std::string error;
  if (!lab_read_options(argc, argv, options, std::size(options), error)) return lab_fail(error);
  if (name == nullptr || !lab_account_name_valid(name)) {
    return lab_fail("--name must be 1 to 125 printable characters without spaces");
  }
  if (password == nullptr) return lab_fail("--password is required");
  LabAccount account;
  account.name = name;
  if (salt_text != nullptr) {
    if (!lab_hex_parse(salt_text, account.salt)) return lab_fail("--salt must be 32 hex digits");
  } else {
    lab_random_bytes(account.salt);
  }
  account.ready_hash = lab_account_hash(account.salt, password);
  LabRegistry registry;
  auto store = open_for_edit(registry_path, registry, error);
  if (!store) return lab_fail(error);
  const LabEditResult result = store->add_account(account, replace);
  crypto_wipe(account.ready_hash.data(), account.ready_hash.size());
  if (result == LabEditResult::exists) {
    return refuse_existing("account " + account.name, "that sets the new password");
  }
  return result == LabEditResult::failed ? lab_fail("cannot store the account") : 0;
}

int lab_account_hash_main(int argc, char** argv) {
  const char* registry_path = nullptr;
  const char* name = nullptr;
  const LabOption options[] = {{"--registry", &registry_path}, {"--name", &name}};
  std::string error;
  if (!lab_read_options(argc, argv, options, std::size(options), error)) return lab_fail(error);
  if (name == nullptr) return lab_fail("--name is required");
  LabRegistry registry;
  if (!open_for_edit(registry_path, registry, error)) return lab_fail(error);
  const LabAccount* account = lab_registry_account(registry, name);
  if (account == nullptr) return lab_fail(std::string("no account named ") + name);
  printf("%s\n", lab_hex(account->ready_hash).c_str());
  return fflush(stdout) == 0 ? 0 : 2;
}

int lab_project_add_main(int argc, char** argv) {
  const char* registry_path = nullptr;
  const char* id = nullptr;
  const char* secret = nullptr;
  const char* uids_text = nullptr;
  bool replace = false;
  const LabOption options[] = {{"--registry", &registry_path},
                               {"--id", &id},
                               {"--secret", &secret},
                               {"--uids", &uids_text},
                               {"--replace", nullptr, &replace}};
  std::string error;
  if (!lab_read_options(argc, argv, options, std::size(options), error)) return lab_fail(error);
  if (id == nullptr || !lab_project_id_valid(id)) {
    return lab_fail("--id must be 1 to 127 printable characters without spaces or /?#%");
  }
  if (secret == nullptr && !replace) {
    return lab_fail("--secret is required (only --replace keeps a project's secret)");
  }
  if (secret != nullptr && !lab_project_secret_valid(secret)) {
    return lab_fail("--secret must be 1 to 79 printable characters without spaces");
  }
  unsigned long uids = 0;
  if (uids_text == nullptr || !parse_number(uids_text, kLabProjectUidsMax, uids)) {
    return lab_fail("--uids must be 0 to " + std::to_string(kLabProjectUidsMax));
  }
  LabProject project;
  project.id = id;
  if (secret != nullptr) project.secret = secret;
  project.uids_left = static_cast<uint32_t>(uids);
  LabRegistry registry;
  auto store = open_for_edit(registry_path, registry, error);
  if (!store) return lab_fail(error);
  const LabEditResult result = store->add_project(project, replace, secret == nullptr);
  crypto_wipe(project.secret.data(), project.secret.size());
  if (result == LabEditResult::exists) {
    return refuse_existing("project " + project.id,
                           "its secret is kept unless --secret is given");
  }
  if (result == LabEditResult::absent) {
    return lab_fail("project " + project.id + " is not in the registry: a new one needs --secret");
  }
  return result == LabEditResult::failed ? lab_fail("cannot store the project") : 0;
}

int lab_registry_import_main(int argc, char** argv) {
  const char* registry_path = nullptr;
  const char* from = nullptr;
  bool replace = false;
  const LabOption options[] = {
      {"--registry", &registry_path}, {"--from", &from}, {"--replace", nullptr, &replace}};
  std::string error;
  if (!lab_read_options(argc, argv, options, std::size(options), error)) return lab_fail(error);
  if (from == nullptr) return lab_fail("--from is required");
  LabRegistry text;
  if (!lab_registry_load(from, text, error)) return lab_fail(error);
  LabRegistry current;
  auto store = open_for_edit(registry_path, current, error);
  if (!store) return lab_fail(error);
  const int64_t now = static_cast<int64_t>(time(nullptr));
  for (LabDevice& device : text.devices) device.created = now;
  std::vector<std::string> clashes;
  const bool imported = store->import(text, replace, clashes, error);
  for (LabDevice& device : text.devices) {
    crypto_wipe(device.secret.data(), device.secret.size());
    crypto_wipe(device.pending.data(), device.pending.size());
  }
  if (!imported && !clashes.empty() && !replace) {
    for (const std::string& record : clashes) {
      fprintf(stderr, "tavrin-lab: %s is in the registry already\n", record.c_str());
    }
    return lab_fail("nothing imported: use --replace to change them (a device "
                    "given without secrets keeps its own)");
  }
  if (!imported) return lab_fail(error);
  printf("imported %zu devices, %zu accounts, %zu projects, %zu permissions\n",
         text.devices.size(), text.accounts.size(), text.projects.size(),
         text.permissions.size());
  return fflush(stdout) == 0 ? 0 : 2;
}

int lab_registry_export_main(int argc, char** argv) {
  const char* registry_path = nullptr;
  const LabOption options[] = {{"--registry", &registry_path}};
  std::string error;
  if (!lab_read_options(argc, argv, options, std::size(options), error)) return lab_fail(error);
  LabRegistry registry;
  if (!open_for_edit(registry_path, registry, error)) return lab_fail(error);
  const std::string text = lab_registry_text(registry);
  fwrite(text.data(), 1, text.size(), stdout);
  return fflush(stdout) == 0 ? 0 : 2;
}
