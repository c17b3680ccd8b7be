// Network diagnostics while they are not built: the heading only.
#include "diag/diagnostics.h"

#include "core/log.h"

void net_diagnostics() {
  log_printf("\n\nRunning Tavrin Network Diagnostics\n");
  log_printf("---------------------------------\n");
}
