// Entry of the tavrinOstrad program: start, loop, shutdown.
#include "daemon/main_loop.h"
#include "daemon/shutdown.h"
#include "daemon/startup.h"

int main(int argc, char** argv) {
  const StartResult start = daemon_start(argc, argv);
  if (!start.run_loop) return start.exit_status;
  main_loop();
  return shutdown_sequence();
}
