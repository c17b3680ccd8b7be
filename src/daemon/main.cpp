// Entry of the tavrinOstrad program: everything happens in daemon_main.
#include "daemon/startup.h"

int main(int argc, char** argv) { return daemon_main(argc, argv); }
