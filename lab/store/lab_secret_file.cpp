// The lab's secret files: reading, checking and making them. See
// lab_secret_file.h.
#include "store/lab_secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "base/fd_io.h"
#include "crypto/wipe.h"
#include "udp/lab_codec.h"

namespace {

bool secret_valid(std::string_view token) {
  if (token.size() < kLabSecretMin || token.size() > kLabSecretMax) return false;
  for (char c : token) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

bool make_secret(const std::string& path, const char* what, std::string& token,
                 std::string& error) {
  std::array<uint8_t, 32> raw{};
  lab_random_bytes(raw);
  token = lab_hex(raw);
  crypto_wipe(raw.data(), raw.size());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    error = std::string("cannot write the ") + what + " " + path + ": " + strerror(errno);
    return false;
  }
  const std::string line = token + "\n";
  bool ok = write_all(fd, line.data(), line.size()) && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (!ok) {
    unlink(path.c_str());
    error = std::string("cannot write the ") + what + " " + path;
  }
  return ok;
}

}  // namespace

bool lab_secret_file_load(const std::string& path, const char* what, bool make_if_missing,
                          std::string& token, std::string& error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT && make_if_missing) return make_secret(path, what, token, error);
    error = std::string("cannot read the ") + what + " " + path + ": " + strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    close(fd);
    error = std::string("the ") + what + " " + path + " must be a regular file of mode 0600";
    return false;
  }
  // A file of another user's, even a private one, is a secret that user
  // chose (and can change): not the lab's own.
  if (st.st_uid != geteuid()) {
    close(fd);
    error = std::string("the ") + what + " " + path + " must belong to the lab's user (uid " +
            std::to_string(geteuid()) + "), not uid " + std::to_string(st.st_uid);
    return false;
  }
  char buffer[kLabSecretMax + 2];
  ssize_t n = read(fd, buffer, sizeof buffer);
  close(fd);
  if (n < 0) {
    error = std::string("cannot read the ") + what + " " + path;
    return false;
  }
  std::string_view text(buffer, static_cast<size_t>(n));
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  const bool valid = secret_valid(text);
  if (valid) token.assign(text);
  crypto_wipe(buffer, sizeof buffer);
  if (!valid) {
    error = std::string("the ") + what + " " + path +
            " must be 32 to 256 printable characters without blanks";
  }
  return valid;
}

