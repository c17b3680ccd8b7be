// Entry of the tavrinOstrad program: everything happens in daemon_main.
#include "core/startup.h"

int main(int argc, char** argv) { return daemon_main(argc, argv); }
