// tavrin-lab provision: reads the body and trailer files, makes the
// provisioning file with provision_make and writes it to standard output or,
// with --out, to a file of mode 0600 (it carries product secrets). The file
// is written beside its final path and renamed into place, so a failed run
// never leaves a half-written file under that name.
//
// Every failure prints one line "tavrin-lab: <reason>" on standard error and
// exits with 2; success exits with 0.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <iterator>
#include <string>

#include "commands.h"
#include "options.h"
#include "base/fd_io.h"
#include "provision_maker.h"

const char kLabProvisionUsage[] =
    "  provision --project <36-character id> [--version N] [--salt <base64>]\n"
    "            [--comment <#text>] --body <file of key lines>\n"
    "            [--trailer <file of plain lines>] [--out <path>]\n"
    "      write a provisioning file (standard output without --out)\n";

namespace {

constexpr size_t kInputFileMax = 1 << 20;  // bytes; far above what a body can hold

bool read_file(const char* path, const char* what, std::string& out, std::string& error) {
  out.clear();
  FILE* file = fopen(path, "rb");
  if (file == nullptr) {
    error = std::string("cannot read ") + what + " file " + path + ": " + strerror(errno);
    return false;
  }
  char chunk[4096];
  bool ok = true;
  for (;;) {
    size_t n = fread(chunk, 1, sizeof chunk, file);
    out.append(chunk, n);
    if (out.size() > kInputFileMax) {
      error = std::string(what) + " file " + path + " is too large";
      ok = false;
      break;
    }
    if (n < sizeof chunk) {
      if (ferror(file)) {
        error = std::string("cannot read ") + what + " file " + path;
        ok = false;
      }
      break;
    }
  }
  fclose(file);
  return ok;
}

bool write_out_file(const char* path, const std::string& text, std::string& error) {
  std::string temp = std::string(path) + ".XXXXXX";
  int fd = mkstemp(temp.data());  // mode 0600
  if (fd < 0) {
    error = std::string("cannot write ") + path + ": " + strerror(errno);
    return false;
  }
  bool ok = fchmod(fd, S_IRUSR | S_IWUSR) == 0 && write_all(fd, text.data(), text.size());
  int saved = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && rename(temp.c_str(), path) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    unlink(temp.c_str());
    error = std::string("cannot write ") + path + ": " + strerror(saved);
  }
  return ok;
}

bool parse_version(const char* text, int& version) {
  if (*text == '\0') return false;
  errno = 0;
  char* end = nullptr;
  long value = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < INT_MIN || value > INT_MAX) return false;
  version = static_cast<int>(value);
  return true;
}

}  // namespace

int lab_provision_main(int argc, char** argv) {
  const char* project = nullptr;
  const char* version_text = nullptr;
  const char* salt = nullptr;
  const char* comment = nullptr;
  const char* body_path = nullptr;
  const char* trailer_path = nullptr;
  const char* out_path = nullptr;
  const LabOption options[] = {
      {"--project", &project}, {"--version", &version_text}, {"--salt", &salt},
      {"--comment", &comment}, {"--body", &body_path},       {"--trailer", &trailer_path},
      {"--out", &out_path},
  };
  std::string error;
  bool help = false;
  if (!lab_read_options(argc, argv, options, std::size(options), error, &help)) {
    return lab_fail(error);
  }
  if (help) {
    printf("usage: tavrin-lab\n%s", kLabProvisionUsage);
    return 0;
  }
  if (project == nullptr) return lab_fail("--project is required");
  if (body_path == nullptr) return lab_fail("--body is required");

  ProvisionRequest request;
  request.project_id = project;
  if (version_text != nullptr && !parse_version(version_text, request.version)) {
    return lab_fail(std::string("--version is not a decimal number: ") + version_text);
  }
  if (salt != nullptr) request.salt = std::string(salt);
  if (comment != nullptr) request.comment = comment;
  if (!read_file(body_path, "body", request.body, error)) return lab_fail(error);
  if (trailer_path != nullptr && !read_file(trailer_path, "trailer", request.trailer, error)) {
    return lab_fail(error);
  }

  std::string text;
  if (provision_make(request, text, error) != 0) return lab_fail(error);
  if (out_path == nullptr) {
    if (fwrite(text.data(), 1, text.size(), stdout) != text.size() || fflush(stdout) != 0) {
      return lab_fail("cannot write standard output");
    }
    return 0;
  }
  if (!write_out_file(out_path, text, error)) return lab_fail(error);
  return 0;
}
