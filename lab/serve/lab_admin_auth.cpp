// The admin token file and the per-request check. See lab_admin_auth.h.
#include "serve/lab_admin_auth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/fd_io.h"
#include "serve/lab_codec.h"

namespace {

bool token_valid(std::string_view token) {
  if (token.size() < kLabAdminTokenMin || token.size() > kLabAdminTokenMax) return false;
  for (char c : token) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

bool make_token(const std::string& path, std::string& token, std::string& error) {
  std::array<uint8_t, 32> raw{};
  lab_random_bytes(raw);
  token = lab_hex(raw);
  raw.fill(0);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    error = "cannot write the admin token " + path + ": " + strerror(errno);
    return false;
  }
  const std::string line = token + "\n";
  bool ok = write_all(fd, line.data(), line.size()) && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (!ok) {
    unlink(path.c_str());
    error = "cannot write the admin token " + path;
  }
  return ok;
}

// One of the two names of the admin address, with its port.
bool admin_authority(std::string_view authority, uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  return authority == "127.0.0.1" + suffix || authority == "localhost" + suffix;
}

}  // namespace

bool lab_admin_token_load(const std::string& path, std::string& token, std::string& error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return make_token(path, token, error);
    error = "cannot read the admin token " + path + ": " + strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    close(fd);
    error = "the admin token " + path + " must be a regular file of mode 0600";
    return false;
  }
  // A file of another user's, even a private one, is a token that user
  // chose (and can change): not the lab's own.
  if (st.st_uid != geteuid()) {
    close(fd);
    error = "the admin token " + path + " must belong to the lab's user (uid " +
            std::to_string(geteuid()) + "), not uid " + std::to_string(st.st_uid);
    return false;
  }
  char buffer[kLabAdminTokenMax + 2];
  ssize_t n = read(fd, buffer, sizeof buffer);
  close(fd);
  if (n < 0) {
    error = "cannot read the admin token " + path;
    return false;
  }
  std::string_view text(buffer, static_cast<size_t>(n));
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (!token_valid(text)) {
    error = "the admin token " + path + " must be 32 to 256 printable characters without blanks";
    return false;
  }
  token.assign(text);
  return true;
}

int lab_admin_check(const LabAdminRequest& request, uint16_t port, std::string_view token,
                    bool need_token) {
  if (!admin_authority(request.host, port)) return 403;
  if (!request.origin.empty()) {
    constexpr std::string_view kScheme = "http://";
    if (!request.origin.starts_with(kScheme) ||
        !admin_authority(request.origin.substr(kScheme.size()), port)) {
      return 403;
    }
  }
  if (request.fetch_site == "cross-site") return 403;
  if (!need_token) return 0;
  constexpr std::string_view kBearer = "Bearer ";
  if (!request.authorization.starts_with(kBearer)) return 401;
  return lab_same_text(request.authorization.substr(kBearer.size()), token) ? 0 : 401;
}
