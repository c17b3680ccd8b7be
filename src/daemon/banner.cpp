// The banner and usage texts. Both go through log_printf so that tests and
// the supervising program see them on standard output; the usage text is
// followed by the end of the process, which the caller carries out.
#include "daemon/banner.h"

#include "base/log.h"
#include "pool/pool_limits.h"

namespace {
constexpr const char* kMakerNotice = "Copyright (c) the Tavrin project";

// The chip family of the last banner line, from the compiler's target
// macros: the family this binary was built for, not the board it was meant
// for, so an x86-64 build never claims to be an ARM one.
#if defined(__aarch64__)
constexpr const char* kChipFamily = "AArch64";
#elif defined(__arm__) && defined(__ARM_ARCH) && __ARM_ARCH == 7 && defined(__ARM_ARCH_PROFILE) && \
    __ARM_ARCH_PROFILE == 'A'
constexpr const char* kChipFamily = "ARMv7-A";
#elif defined(__arm__)
constexpr const char* kChipFamily = "ARM";
#elif defined(__x86_64__)
constexpr const char* kChipFamily = "x86-64";
#elif defined(__i386__)
constexpr const char* kChipFamily = "x86";
#else
constexpr const char* kChipFamily = "generic";
#endif

constexpr const char* kUsageLines[] = {
    "\t\t-f specify a config file.",
    "\t\t-d runs the program as a daemon with optional pid file.",
    "\t\t-e creates a pid file specified, not for use with -d option.",
    " -c and -p must be last switch on the list",
    "\t\t-c run without config file, -c base64(dovriid) base64(password) UID_to_connect "
    "TPort_to_bind encryption bind_to_address maxoutstanding <optional proxy-lifetime-min "
    "idle_limit both must be provided>",
    "\t\t-p run without config file  -p <Base64(username)> <PlainText(passwordHash)> <peeruid> "
    "<proxyport> <encryptflag> <bindaddress> <restrictedconnectip 0.0.0.0=any> "
    "<maxoutstanding> <proxylifetime-minutes 0=no-limit> <idle-limit 0=no-limit>",
    "\t\t-unixpid echo process id of unix application (this one that you're running).",
    "\t\t-y server:port\t- server to connect to.",
    "\t\t-s prints out !! status and info.",
    "\t\t-i turn interactive processor off",
    "\t\t-h print this message.",
    "\t\t-u <http auth (base64)> for writing credentials in embedded",
    "\t\t-a <auth string> This is the auth credentials 40 byte HEXASC string. (with or without "
    "|A|)",
    "\t\t-t <targetIP> Target IP works in conjunction with target port -x",
    "\t\t-x <port list>  IE T80 T442 (should be last)",
    "\t\t-z <web port> (if not first in <port list> (default))",
    "\t\t-life lifetime in seconds, negitive values cause program to exit before login",
    "\t\t-l <log port> <id> (must have both log port and ID)",
    "\t\t-n network diagnostics, if this is set network diagnostics will be done, results are "
    "printed and program exits",
    "\t\t-uid <uid> Use this UID",
    "\t\t-sn <sn> Use this Serial Number (0 to disable, default disabled)",
    "      -side <port> side channel port.",
    "      -note <type =1 RC4 =0 none> <msg> <status>",
    "      -notecl <uid> <secret> <type =1 RC4 =0 none> <msg> <status>",
};
}  // namespace

const char* build_date_text() { return __DATE__; }
const char* build_time_text() { return __TIME__; }

void print_banner() {
  log_printf("TavrinOstrad built %s at %s Now Starting Up\n", build_date_text(), build_time_text());
  log_printf("   Version 3.0 - %s\n", maker_notice());
  log_printf("   Built with ALIGN BROADCAST MALLOC_POOL LINUX RESOLVE NOTE pool=%d\n",
             static_cast<int>(kPoolLength));
  log_printf("   %s ARM Version\n", chip_family());
}

void print_usage(const char* program) {
  log_printf("usage: %s [-h] [-d][pid file] [-f config_file]\n", program != nullptr ? program : "");
  for (const char* line : kUsageLines) log_printf("%s\n", line);
}

const char* maker_notice() { return kMakerNotice; }
const char* chip_family() { return kChipFamily; }
