// tavrin-lab-fleet: a fleet of simulated devices on one machine, for
// measuring what one tavrin-lab serve process holds.
//
// Each simulated device has a UDP socket of its own (source addresses
// spread over 127.1.0.0/16, so that the fleet is not limited by one
// address's ephemeral ports) and does what the daemon does towards the
// service: the login request, the identify message under the key block of
// its secret and the challenge, then the heartbeat cadence (one-byte
// keep-alives 3.5 s after an answer and then every 14 s, and after nine of
// them a full, enciphered heartbeat that the lab answers). A share of the
// fleet are account clients that ask the lab for a session with a random
// one of the devices they may reach now and then (each account may reach
// kTargetsPerAccount devices, written into the registry as permissions). Logins are started at a given rate with a bounded
// number outstanding (the lab keeps a bounded number of challenges).
//
// The devices' UIDs and secrets are derived from their index, and
// --write-registry prints the matching text registry (for registry-import),
// so the generator and the lab agree without sharing a file format of their
// own. A fleet larger than one process's descriptors is run as slices, one
// process each (--first-device and --first-account; bench/fleet.py does
// this). The lab must run with --no-nat-check (one login round trip). Only
// 127.0.0.0/8 addresses are used, or, for a fleet inside network
// namespaces that bench/fleet.py makes (two lab nodes, each in a namespace
// of its own), the benchmarking range 198.18.0.0/15 (--lab and --from).
// Every second (--report) one line of counts goes to standard error; at
// the end one JSON line to standard output.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "udp/lab_broker.h"
#include "udp/lab_codec.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kFirstKeepAlive = 3.5;  // seconds after an answer
constexpr double kKeepAlivePeriod = 14;  // seconds between one-byte keep-alives
constexpr int kKeepAlivesPerBeat = 9;    // one-byte ones before a full heartbeat
constexpr double kAnswerWait = 5;        // seconds before a login step is tried again
constexpr double kConnectPeriod = 30;    // seconds between a client's connect requests
constexpr int kSourceAddresses = 64;     // --from (127.1.0.1) upward
constexpr int kReadBatch = 64;
constexpr long kTargetsPerAccount = 10;  // devices each account may reach

enum class State : uint8_t { idle, challenged, identified, online };

struct Device {
  int fd = -1;
  State state = State::idle;
  bool account = false;
  LabUid uid{};
  LabHash key{};    // secret, or an account's ready hash
  LabHash block{};  // key block of the current login
  uint32_t sequence = 0;
  int keepalives = 0;
  double next = 0;        // seconds since start of the next action
  double login_started = 0;
  double next_connect = 0;
  long account_index = 0;  // the fleet's account number (accounts only)
};

struct Options {
  LabAddress lab{0x7F000001u, 5959};
  long devices = 1000;
  long accounts = 0;
  long first_device = 0;   // this process's slice of a fleet run by several
  long first_account = 0;
  long fleet_devices = 0;  // the whole fleet's devices, connect targets (0: devices)
  double rate = 0;     // logins started per second; 0: as fast as the window allows
  long window = 200;   // logins outstanding at most
  double seconds = 60;
  double report = 1;              // seconds between two lines of counts
  uint32_t from = 0x7F010001u;    // the first of the source addresses
  const char* registry = nullptr;
};

// Where the generator may send: the machine's own loopback, or the
// benchmarking range, which bench/fleet.py gives only to hosts inside
// network namespaces of its own.
bool address_allowed(uint32_t ip) {
  return (ip >> 24) == 127 || (ip >> 17) == (0xC6120000u >> 17);
}

LabUid device_uid(long i) {
  LabUid uid{0x00, 0x00, 0x00, 0x00};
  for (int k = 0; k < 4; ++k) uid[7 - k] = static_cast<uint8_t>(i >> (8 * k));
  return uid;
}

LabUid account_uid(long i) {
  LabUid uid = device_uid(i);
  uid[0] = 0x01;  // an account's UID is odd in its first byte
  uid[1] = 0xF1;
  return uid;
}

LabHash derived_key(const LabUid& uid, uint8_t salt) {
  LabHash key = lab_uid_hash(uid);
  for (uint8_t& b : key) b ^= salt;
  return key;
}

std::string account_name(long i) { return "fleet-" + std::to_string(i); }

// The k-th device (0 <= k < kTargetsPerAccount) that account may reach in a
// fleet of fleet_devices devices; the registry's permissions say the same.
// Spread over the whole fleet (kTargetStride is prime), so that the clients
// of a fleet split over two lab nodes reach devices of both.
constexpr long kTargetStride = 7919;
long account_target(long account, long k, long fleet_devices) {
  return (account * kTargetsPerAccount + k) * kTargetStride % fleet_devices;
}

void write_registry(const Options& o) {
  FILE* f = fopen(o.registry, "w");
  if (f == nullptr) {
    perror(o.registry);
    exit(2);
  }
  fprintf(f, "# tavrin-lab registry (a fleet of %ld devices, %ld accounts)\n", o.devices, o.accounts);
  for (long i = 0; i < o.devices; ++i) {
    const LabUid uid = device_uid(i);
    fprintf(f, "device %s %s -\n", lab_uid_text(uid).c_str(), lab_hex(derived_key(uid, 0x5A)).c_str());
  }
  const LabSalt salt{};
  for (long i = 0; i < o.accounts; ++i) {
    fprintf(f, "account %s %s %s\n", account_name(i).c_str(), lab_hex(salt).c_str(),
            lab_hex(derived_key(account_uid(i), 0xA5)).c_str());
  }
  for (long i = 0; i < o.accounts && o.devices > 0; ++i) {
    for (long k = 0; k < std::min(kTargetsPerAccount, o.devices); ++k) {
      fprintf(f, "permission account %s %s\n", account_name(i).c_str(),
              lab_uid_text(device_uid(account_target(i, k, o.devices))).c_str());
    }
  }
  if (fclose(f) != 0) exit(2);
}

class Fleet {
 public:
  explicit Fleet(const Options& o)
      : o_(o), rng_(static_cast<unsigned>(12345 + o.first_device + o.first_account)) {}

  int run() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    const long total = o_.devices + o_.accounts;
    devices_.resize(static_cast<size_t>(total));
    for (long i = 0; i < total; ++i) {
      Device& d = devices_[static_cast<size_t>(i)];
      d.account = i >= o_.devices;
      d.account_index = d.account ? o_.first_account + i - o_.devices : 0;
      d.uid = d.account ? account_uid(d.account_index) : device_uid(o_.first_device + i);
      d.key = derived_key(d.uid, d.account ? 0xA5 : 0x5A);
      d.fd = open_socket(i);
      if (d.fd < 0) return 2;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = static_cast<uint64_t>(i);
      epoll_ctl(epoll_, EPOLL_CTL_ADD, d.fd, &ev);
    }
    start_ = Clock::now();
    double next_report = 1;
    double login_credit = 0;
    double last = 0;
    size_t cursor = 0;  // next device to start
    std::vector<epoll_event> events(1024);
    while (true) {
      const double t = now();
      if (t >= o_.seconds) break;
      // Start logins at the rate, within the window.
      login_credit += o_.rate > 0 ? (t - last) * o_.rate : 1e9;
      last = t;
      while (cursor < devices_.size() && outstanding_ < o_.window && login_credit >= 1) {
        start_login(devices_[cursor++], t);
        login_credit -= 1;
      }
      if (o_.rate <= 0) login_credit = 0;
      // Timers: a pass over the fleet every 50 ms is cheap next to the lab.
      if (t >= next_sweep_) {
        next_sweep_ = t + 0.05;
        for (size_t i = 0; i < cursor; ++i) tick(devices_[i], i, t);
      }
      const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 10);
      for (int k = 0; k < n; ++k) receive(static_cast<size_t>(events[static_cast<size_t>(k)].data.u64));
      if (t >= next_report) {
        next_report += o_.report;
        fprintf(stderr,
                "t=%.0f online=%ld logins=%ld retries=%ld beats=%ld answered=%ld grants=%ld "
                "connects=%ld\n",
                t, online_, logins_, retries_, beats_, answered_, grants_, connects_);
        if (all_online_at_ < 0 && online_ == static_cast<long>(devices_.size())) all_online_at_ = t;
      }
    }
    printf("{\"devices\": %ld, \"accounts\": %ld, \"seconds\": %.1f, \"online\": %ld, "
           "\"logins\": %ld, \"login_retries\": %ld, \"all_online_at\": %.2f, "
           "\"login_seconds_sum\": %.3f, \"heartbeats\": %ld, \"heartbeats_answered\": %ld, "
           "\"keepalives\": %ld, \"connects\": %ld, \"grants\": %ld}\n",
           o_.devices, o_.accounts, o_.seconds, online_, logins_, retries_, all_online_at_,
           login_seconds_, beats_, answered_, keepalives_, connects_, grants_);
    return 0;
  }

 private:
  double now() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

  int open_socket(long i) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      perror("socket");
      return -1;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(o_.from + static_cast<uint32_t>(i % kSourceAddresses));
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      perror("bind");
      close(fd);
      return -1;
    }
    return fd;
  }

  void send_to_lab(const Device& d, const LabBytes& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(o_.lab.ip);
    to.sin_port = htons(o_.lab.port);
    (void)sendto(d.fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  void send_enciphered(Device& d, LabBytes message) {
    lab_items_end(message);
    lab_encipher(message, d.block, ++d.sequence);
    send_to_lab(d, message);
  }

  void start_login(Device& d, double t) {
    LabBytes request = lab_message_start(MSG_AUTH_REQUEST);
    lab_item_append(request, ITEM_UID, d.uid);
    if (d.account) {
      const std::string name =
          account_name(o_.first_account + static_cast<long>(&d - devices_.data()) - o_.devices);
      lab_item_append(request, ITEM_ACCOUNT,
                      std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
    }
    lab_items_end(request);
    send_to_lab(d, request);
    if (d.state == State::idle || d.state == State::online) ++outstanding_;
    d.state = State::challenged;
    d.login_started = t;
    d.next = t + kAnswerWait;
  }

  void tick(Device& d, size_t index, double t) {
    // A client's connect requests keep their own time (not the keep-alive
    // ticks, which a fleet that logged in at once has all in step).
    if (d.account && d.state == State::online && t >= d.next_connect && o_.fleet_devices > 0) {
      connect(d, t);
    }
    if (t < d.next) return;
    switch (d.state) {
      case State::idle:
        return;
      case State::challenged:
      case State::identified:
        ++retries_;
        --outstanding_;
        d.state = State::idle;
        start_login(d, t);
        return;
      case State::online:
        if (d.keepalives < kKeepAlivesPerBeat) {
          const uint8_t one = 0x02;
          send_to_lab(d, LabBytes{one});
          ++keepalives_;
          ++d.keepalives;
          d.next = t + kKeepAlivePeriod;
        } else {
          send_enciphered(d, lab_message_start(MSG_KEEPALIVE));
          ++beats_;
          d.keepalives = 0;
          d.next = t + kKeepAlivePeriod;  // an answer moves it to the short wait
        }
        (void)index;
        return;
    }
  }

  void connect(Device& d, double t) {
    std::uniform_int_distribution<long> pick(0, std::min(kTargetsPerAccount, o_.fleet_devices) - 1);
    LabBytes request = lab_message_start(MSG_CONNECT_REQUEST);
    lab_item_append(request, ITEM_PEER_UID,
                    device_uid(account_target(d.account_index, pick(rng_), o_.fleet_devices)));
    const uint8_t cipher[2] = {0, 1};
    lab_item_append(request, ITEM_CIPHER, cipher);
    send_enciphered(d, std::move(request));
    ++connects_;
    d.next_connect = t + kConnectPeriod;
  }

  void receive(size_t index) {
    Device& d = devices_[index];
    uint8_t buffer[kLabDatagramMax];
    for (int k = 0; k < kReadBatch; ++k) {
      const ssize_t n = recv(d.fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      handle(d, std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
    }
  }

  void handle(Device& d, std::span<const uint8_t> datagram) {
    const double t = now();
    LabHeader header;
    if (!lab_header_read(datagram, header)) return;
    if (lab_spi_is_zero(datagram)) {
      std::span<const uint8_t> challenge;
      if (d.state != State::challenged || header.type != MSG_AUTH_CHALLENGE ||
          lab_item_find(lab_body(datagram), ITEM_CHALLENGE, challenge) <= 0) {
        return;
      }
      d.block = lab_key_block(d.key, challenge);
      LabBytes identify = lab_message_start(MSG_IDENTIFY);
      lab_item_append(identify, ITEM_KEY_PROOF, d.block);
      send_enciphered(d, std::move(identify));
      d.state = State::identified;
      d.next = t + kAnswerWait;
      return;
    }
    LabBytes plain;
    if (!lab_decipher(datagram, d.block, plain) || !lab_header_read(plain, header)) return;
    if (header.type == MSG_STATUS) {
      std::span<const uint8_t> value;
      uint16_t code = 0;
      uint16_t detail = 0;
      if (lab_item_find(lab_body(plain), ITEM_STATUS, value) < 0 ||
          !lab_status_read(value, code, detail)) {
        return;
      }
      if (code == 3 && detail == 0 && d.state == State::identified) {
        d.state = State::online;
        --outstanding_;
        ++online_;
        ++logins_;
        login_seconds_ += t - d.login_started;
        d.keepalives = 0;
        d.next = t + kFirstKeepAlive;
        d.next_connect = t + kConnectPeriod * std::uniform_real_distribution<double>(0, 1)(rng_);
      } else if (code == 5 && d.state == State::online) {
        ++answered_;
        d.next = t + kFirstKeepAlive;
      }
    } else if (header.type == MSG_SESSION_GRANT) {
      ++grants_;
    }
  }

  Options o_;
  std::mt19937 rng_;
  std::vector<Device> devices_;
  int epoll_ = -1;
  Clock::time_point start_;
  double next_sweep_ = 0;
  long outstanding_ = 0;
  long online_ = 0, logins_ = 0, retries_ = 0, beats_ = 0, answered_ = 0, keepalives_ = 0;
  long connects_ = 0, grants_ = 0;
  double all_online_at_ = -1;
  double login_seconds_ = 0;
};

bool number(const char* text, double& out) {
  char* end = nullptr;
  out = strtod(text, &end);
  return end != text && *end == '\0' && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    double v = 0;
    if (name == "--lab") {
      if (!lab_address_parse(value, o.lab) || !address_allowed(o.lab.ip)) {
        fprintf(stderr, "tavrin-lab-fleet: --lab must be a 127.0.0.0/8 or 198.18.0.0/15 IP:PORT\n");
        return 2;
      }
      continue;
    }
    if (name == "--from") {
      LabAddress from;
      const std::string with_port = std::string(value) + ":1";
      if (!lab_address_parse(with_port.c_str(), from) || !address_allowed(from.ip) ||
          !address_allowed(from.ip + kSourceAddresses - 1)) {
        fprintf(stderr, "tavrin-lab-fleet: --from must be a 127.0.0.0/8 or 198.18.0.0/15 IP\n");
        return 2;
      }
      o.from = from.ip;
      continue;
    }
    if (name == "--write-registry") {
      o.registry = value;
      continue;
    }
    if (!number(value, v)) {
      fprintf(stderr, "tavrin-lab-fleet: bad value for %s\n", name.c_str());
      return 2;
    }
    if (name == "--devices") o.devices = static_cast<long>(v);
    else if (name == "--accounts") o.accounts = static_cast<long>(v);
    else if (name == "--first-device") o.first_device = static_cast<long>(v);
    else if (name == "--first-account") o.first_account = static_cast<long>(v);
    else if (name == "--fleet-devices") o.fleet_devices = static_cast<long>(v);
    else if (name == "--rate") o.rate = v;
    else if (name == "--window") o.window = static_cast<long>(v);
    else if (name == "--seconds") o.seconds = v;
    else if (name == "--report" && v >= 0.1) o.report = v;
    else {
      fprintf(stderr,
              "usage: tavrin-lab-fleet [--lab 127.0.0.1:5959] [--devices N] [--accounts N]\n"
              "       [--rate LOGINS_PER_S] [--window N] [--seconds S] [--write-registry FILE]\n"
              "       [--from FIRST_SOURCE_IP] [--report SECONDS]\n"
              "       [--first-device N --first-account N --fleet-devices N]  (a slice)\n");
      return 2;
    }
  }
  if (o.devices > 4000000 || o.accounts > 4000000) return 2;
  if (o.registry != nullptr) {
    write_registry(o);
    return 0;
  }
  if (o.fleet_devices == 0) o.fleet_devices = o.first_device + o.devices;
  // One descriptor per simulated peer: ask for enough (root may raise the
  // hard limit too), else take what the hard limit allows.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t wanted = static_cast<rlim_t>(o.devices + o.accounts + 64);
  rlimit raised{std::max(limit.rlim_cur, wanted), std::max(limit.rlim_max, wanted)};
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  return Fleet(o).run();
}
