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
#include <string>

#include "commands.h"
#include "core/fd_io.h"
#include "provision_maker.h"

const char kLabProvisionUsage[] =
    "  provision --project <36-character id> [--version N] [--salt <base64>]\n"
    "            [--comment <#text>] --body <file of key lines>\n"
    "            [--trailer <file of plain lines>] [--out <path>]\n"
    "      write a provisioning file (standard output without --out)\n";

namespace {

constexpr size_t kInputFileMax = 1 << 20;  // bytes; far above what a body can hold

int fail(const std::string& reason) {
  fprintf(stderr, "tavrin-lab: %s\n", reason.c_str());
  return 2;
}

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
  struct Option {
    const char* name;
    const char** value;
  };
  const Option options[] = {
      {"--project", &project}, {"--version", &version_text}, {"--salt", &salt},
      {"--comment", &comment}, {"--body", &body_path},       {"--trailer", &trailer_path},
      {"--out", &out_path},
  };

  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
      printf("usage: tavrin-lab\n%s", kLabProvisionUsage);
      return 0;
    }
    const Option* match = nullptr;
    for (const Option& option : options) {
      if (strcmp(arg, option.name) == 0) match = &option;
    }
    if (match == nullptr) return fail(std::string("unknown option ") + arg);
    if (i + 1 >= argc) return fail(std::string(arg) + " needs a value");
    if (*match->value != nullptr) return fail(std::string(arg) + " given twice");
    *match->value = argv[++i];
  }
  if (project == nullptr) return fail("--project is required");
  if (body_path == nullptr) return fail("--body is required");

  ProvisionRequest request;
  request.project_id = project;
  if (version_text != nullptr && !parse_version(version_text, request.version)) {
    return fail(std::string("--version is not a decimal number: ") + version_text);
  }
  if (salt != nullptr) request.salt = std::string(salt);
  if (comment != nullptr) request.comment = comment;
  std::string error;
  if (!read_file(body_path, "body", request.body, error)) return fail(error);
  if (trailer_path != nullptr && !read_file(trailer_path, "trailer", request.trailer, error)) {
    return fail(error);
  }

  std::string text;
  if (provision_make(request, text, error) != 0) return fail(error);
  if (out_path == nullptr) {
    if (fwrite(text.data(), 1, text.size(), stdout) != text.size() || fflush(stdout) != 0) {
      return fail("cannot write standard output");
    }
    return 0;
  }
  if (!write_out_file(out_path, text, error)) return fail(error);
  return 0;
}
