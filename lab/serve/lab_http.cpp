// Binding and the serving thread of the lab's HTTP sides. See lab_http.h.
#include "serve/lab_http.h"

#include <pthread.h>

#include <csignal>

#include "base/clock.h"

namespace {

constexpr int kStartWaitsMax = 5000;  // 1 ms waits for the listener thread

}  // namespace

bool lab_http_bind(httplib::Server& http, const std::string& host, uint16_t& port) {
  const int bound = port == 0 ? http.bind_to_any_port(host) : (http.bind_to_port(host, port) ? port : -1);
  if (bound <= 0) return false;
  port = static_cast<uint16_t>(bound);
  return true;
}

void lab_http_run(httplib::Server& http, std::thread& thread) {
  sigset_t block;
  sigset_t previous;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &previous);
  thread = std::thread([&http] { http.listen_after_bind(); });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // stop() does nothing before the listener runs, so wait for it to run.
  for (int i = 0; i < kStartWaitsMax && !http.is_running(); ++i) sleep_micros(1000);
}
