// The hardware address of a network interface as a UID.
//
// One short-lived IPv4 datagram socket carries the SIOCGIFHWADDR request and
// is closed before returning. Names that do not fit the kernel's 16-byte
// interface name (15 characters and a terminator) are refused up front, as
// the kernel would otherwise look up a truncated name. Failures are printed
// on standard error and leave the UID untouched.
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/strings.h"
#include "base/uid.h"

namespace {

int mac_failed(const char* iface, int error) {
  std::fprintf(stderr, "SIOCGIFHWADDR on %s failed: %s\n", iface, std::strerror(error));
  return -1;
}

}  // namespace

int mac_to_uid(const char* iface, uint8_t* uid) {
  if (iface == nullptr) return mac_failed("", ENODEV);
  if (uid == nullptr) return mac_failed(iface, EINVAL);
  if (std::strlen(iface) >= IFNAMSIZ) return mac_failed(iface, ENODEV);

  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return mac_failed(iface, errno);

  ifreq request{};
  text_copy(request.ifr_name, sizeof request.ifr_name, iface);
  int rc = ioctl(fd, SIOCGIFHWADDR, &request);
  int error = errno;
  close(fd);
  if (rc < 0) return mac_failed(iface, error);

  uid[0] = 0;
  uid[1] = 0;
  for (int i = 0; i < 6; ++i) uid[2 + i] = static_cast<uint8_t>(request.ifr_hwaddr.sa_data[i]);
  return 0;
}
