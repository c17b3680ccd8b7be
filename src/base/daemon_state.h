// The daemon's two long-lived records: DaemonState and ServiceConfig.
//
// There is one DaemonState for the whole run (daemon_state()); it starts
// zero-filled and the start-up code gives it its defaults. The fields that
// the signal handlers write (run_state, alive, exit_reason_set) are lock-free
// atomics so that every read on the main thread sees the handler's latest
// write. ServiceConfig is shared by the daemon, the configuration readers and
// the service link; its text references are either pool copies made by the
// configuration readers (released at shutdown) or point into DaemonState.
// Widths follow the records the service link and the status file rely on.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "base/status_file.h"
#include "base/uid.h"

using Uid = std::array<uint8_t, kUidSize>;

// Values of run_state.
constexpr int32_t kRunStop = 0;
constexpr int32_t kRunRun = 1;
constexpr int32_t kRunRestart = 2;
constexpr int32_t kRunUndecided = 255;

struct DaemonState {
  // Run control
  std::atomic<int32_t> run_state{0};
  std::atomic<uint8_t> alive{0};
  std::atomic<bool> exit_reason_set{false};
  bool daemon_mode = false;
  bool client_mode = false;
  bool console_off = false;
  bool status_lines = false;
  bool verify_mode = false;
  uint8_t client_state = 0;
  uint16_t peer_session = 0;
  // The path of the connected peer session ("local", "public", "relay"; a
  // static text), or null: the status file's last line.
  const char* peer_path = nullptr;
  uint8_t connect_attempts = 0;
  uint16_t connect_tick = 0;
  int16_t start_result = 0;

  // Times (now_seconds values)
  uint32_t start_time = 0;
  uint32_t last_status_second = 0;
  uint32_t lifetime_start = 0;
  uint32_t lifetime_second = 0;
  uint32_t grace_start = 0;
  uint32_t last_heartbeat = 0;
  uint32_t login_time = 0;
  uint32_t verify_done_time = 0;
  int32_t lifetime = 0;      // seconds; 0 none; -1 print device type and stop
  uint32_t idle_limit = 0;   // seconds of grace after the lifetime
  uint32_t grace_tx_mark = 0;
  uint32_t grace_rx_mark = 0;
  uint8_t timeout_count = 0;

  // Identity and credentials
  Uid uid{};
  bool uid_given = false;
  Uid serial{};
  bool serial_given = false;
  Uid peer_uid{};
  std::array<char, 41> secret_text{};
  std::array<uint8_t, 20> secret_key{};
  std::array<char, 125> user_name{};  // 124 characters and the terminator
  std::array<char, 32> account_password{};  // with -p: 20 raw hash bytes
  std::array<char, 64> auth_arg{};
  std::array<char, 128> web_auth{};
  uint8_t uid_init = 0;

  // Network and files
  std::array<char, 4164> config_path{};
  std::array<char, 64> server_name{};
  uint16_t server_port = 0;
  std::array<char, 32> iface{};
  uint32_t proxy_target = 0;  // IPv4, network byte order; 0 = 127.0.0.1
  uint16_t proxy_dest_port = 0;
  uint16_t proxy_local_port = 0;
  uint32_t bind_address = 0;  // IPv4, network byte order; 0 = any
  uint32_t restrict_ip = 0;   // IPv4, network byte order; 0 = any
  uint8_t encryption = 0;
  uint16_t web_port = 0;
  std::array<char, 4096> info_file{};
  void* pool_region = nullptr;
  std::array<char, 128> logfile{};
  uint32_t log_mask = 0;

  // The port of "-x T<port>", applied again after the configuration file.
  bool x_port_given = false;
  uint16_t x_port = 0;
  // The pid file named after -d, written once the process is a daemon.
  std::array<char, 4096> daemon_pid_file{};
  // The console's last line (at most 127 characters).
  std::array<char, 128> console_line{};

  StatusRecord status{};
};

// Bit values of ServiceConfig::service_flags.
constexpr uint16_t kServiceFlagHashedSecret = 1;
constexpr uint16_t kServiceFlagDeviceMode = 8;

constexpr int kFrontEndSlots = 4;
constexpr int kFrontEndNameSize = 64;

struct ServiceConfig {
  const char* iface = nullptr;
  uint8_t* uid = nullptr;
  const uint8_t* serial = nullptr;
  const char* user_name = nullptr;
  const void* secret = nullptr;
  char* password = nullptr;        // pool copy (file_config)
  char* project_id = nullptr;      // pool copy
  char* project_key = nullptr;     // pool copy
  char* project_secret = nullptr;  // pool copy
  char* api_version = nullptr;     // pool copy
  char* api_server = nullptr;      // pool copy
  uint32_t fe_list_set = 0;
  std::array<std::array<char, kFrontEndNameSize>, kFrontEndSlots> fe_server_list{};
  char* note_server = nullptr;         // pool copy
  char* note_req_template = nullptr;   // pool copy
  char* note_send_template = nullptr;  // pool copy
  uint16_t side_channel_port = 0;
  char* uid_write_cmd = nullptr;     // pool copy
  char* secret_write_cmd = nullptr;  // pool copy
  uint8_t dovri_pass_write_shell = 0;
  char* dovri_pass_write_key = nullptr;      // pool copy
  char* dovri_pass_write_program = nullptr;  // pool copy
  uint16_t provisioned = 0;
  uint16_t application_type = 0;
  uint16_t application_version = 0;
  uint16_t application_subversion = 0;
  uint16_t manufacture_id = 0;
  uint16_t platform_version = 0;
  uint16_t max_depth = 0;
  uint16_t id_index = 0;
  uint16_t local_port = 0;
  uint16_t encryption = 0;
  uint16_t service_flags = 0;
  uint16_t proxy_dest_port = 0;
  uint16_t mapped_port = 0;
  uint32_t local_ip = 0;      // IPv4, network byte order
  uint32_t proxy_target = 0;  // IPv4, network byte order
};

// The run's one DaemonState.
DaemonState& daemon_state();

// Clears the DaemonState back to all zero (as at process start).
void daemon_state_clear();

// Clears config and gives it the defaults: application_version 3,
// manufacture_id 1, max_depth 8, encryption 2; the references to iface, uid,
// serial, user_name and account_password point into the DaemonState. The
// pool strings of the write program and key are taken by the start-up code.
void service_config_defaults(ServiceConfig& config);

// Sets the DaemonState defaults that exist before the command line:
// config_path "tavrinOstrad.conf", server_port 5959, proxy_dest_port 80,
// iface "eth0", encryption 1, run_state 255, a cleared StatusRecord.
void daemon_state_defaults();
