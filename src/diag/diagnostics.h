// Network diagnostics (-n): name resolution, TCP and UDP to the service and
// the router's port mapping, printed with a verdict.
#pragma once

// Prints the whole run to standard output.
void net_diagnostics();
