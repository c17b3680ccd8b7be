/* Line-buffered standard output for ARM programs run under qemu-arm.
 *
 * The process-level tests read a program's output line by line and start
 * it through stdbuf -oL, whose preload library is built for the host and
 * cannot be loaded into an ARM process. The runner (qemu-runner.sh.in)
 * preloads this ARM library in its place: it does the one thing the tests
 * need, line-buffered standard output, before main runs. */
#include <stdio.h>

__attribute__((constructor)) static void tavrin_line_buffered_stdout(void) {
  setvbuf(stdout, NULL, _IOLBF, 0);
}
