// The plain configuration file: format detection and the two key tables of
// the daemon's settings. The provisioning file (config/provision.h) is read
// from here when the file turns out to be one.
//
// Each key line is offered to the main table first and to the second table
// only when the main one does not know the key. Every handler reads its
// value, checks it and only then changes the setting, so a rejected value
// leaves both the setting and any earlier pool copy as they were. Bad lines
// never stop the reading and print nothing. The reader takes lines in
// pieces of at most 1,019 characters (the 1,020-byte buffer of fgets); the
// pieces after the first are lines of their own.
#include "config/config_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include "base/hex.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/uid.h"
#include "config/lines.h"
#include "config/provision.h"
#include "config/values.h"
#include "web/socket.h"

namespace {

const char* shown(const char* path) { return path != nullptr ? path : ""; }

int g_open_errno = 0;

// fopen for reading; a failure keeps its errno for config_open_errno. A
// directory opens for reading but is no file: it fails with EISDIR, so it is
// never taken for an empty configuration.
FILE* open_for_reading(const char* path) {
  if (path == nullptr) {
    g_open_errno = ENOENT;
    return nullptr;
  }
  errno = 0;
  FILE* file = std::fopen(path, "r");
  g_open_errno = file != nullptr ? 0 : (errno != 0 ? errno : EIO);
  struct stat info {};
  if (file != nullptr && fstat(fileno(file), &info) == 0 && S_ISDIR(info.st_mode)) {
    std::fclose(file);
    g_open_errno = EISDIR;
    return nullptr;
  }
  return file;
}

}  // namespace

int config_open_errno() { return g_open_errno; }

int config_detect_format(const char* path) {
  FILE* file = open_for_reading(path);
  if (file == nullptr) {
    log_printf("cannot open %s config file.\n", shown(path));
    return -1;
  }
  char line[kConfigLineSize];
  int found = 0;
  while (config_read_line(file, line, sizeof line) == 1) {
    if (line[0] != '\0' && std::strstr(line, kConfigBeginMarker) != nullptr) {
      found = 1;
      break;
    }
  }
  std::fclose(file);
  return found;
}

int config_read_file(const char* path, ServiceConfig& config) {
  log_printf("config file %s\n", shown(path));
  int format = config_detect_format(path);
  if (format == 1) {
    log_printf("File is encrypted new format\n");
    return provision_read_file(path, config) >= 0 ? 1 : 0;
  }
  if (format < 0) return 0;

  log_printf("File is not encrypted\n");
  FILE* file = open_for_reading(path);
  if (file == nullptr) {
    log_printf("cannot open %s config file.\n", path);
    return 0;
  }
  char line[kConfigLineSize];
  while (config_read_line(file, line, sizeof line) == 1) {
    if (line[0] == '\0') continue;
    if (config_parse_line(config, line) == 0) config_parse_more(config, line);
  }
  std::fclose(file);
  return 1;
}

void config_release_texts(ServiceConfig& config) {
  config_free_text(config.password);
  config_free_text(config.project_id);
  config_free_text(config.project_key);
  config_free_text(config.project_secret);
  config_free_text(config.api_version);
  config_free_text(config.api_server);
  config_free_text(config.note_server);
  config_free_text(config.note_req_template);
  config_free_text(config.note_send_template);
  config_free_text(config.uid_write_cmd);
  config_free_text(config.secret_write_cmd);
  config_free_text(config.dovri_pass_write_key);
  config_free_text(config.dovri_pass_write_program);
}
