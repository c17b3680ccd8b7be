// The admin token file and the per-request check. See lab_admin_auth.h.
#include "http/lab_admin_auth.h"

#include <string>

#include "udp/lab_codec.h"
#include "store/lab_secret_file.h"

namespace {

// One of the two names of the admin address, with its port.
bool admin_authority(std::string_view authority, uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  return authority == "127.0.0.1" + suffix || authority == "localhost" + suffix;
}

}  // namespace

bool lab_admin_token_load(const std::string& path, std::string& token, std::string& error) {
  return lab_secret_file_load(path, "admin token", true, token, error);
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
