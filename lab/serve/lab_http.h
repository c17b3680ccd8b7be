// What the lab's two HTTP sides (admin and web) share: binding a server and
// running it on a thread of its own that takes no signals.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <string>
#include <thread>

// Binds host:port (port 0: any free port, written back to port). false when
// the port cannot be had.
bool lab_http_bind(httplib::Server& http, const std::string& host, uint16_t& port);

// Starts serving a bound server on thread and returns once it runs.
// SIGTERM and SIGINT stay with the main loop, which saves the registry on
// its way out.
void lab_http_run(httplib::Server& http, std::thread& thread);
