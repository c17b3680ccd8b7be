// Threads of the lab's servers (HTTP sides, the built-in relay) that must
// never take the signals that stop the lab: SIGTERM and SIGINT stay with
// the main loop, which stops the threads on its way out.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

// Starts function on a new thread with SIGTERM and SIGINT blocked in it.
template <typename Function>
std::thread lab_thread_without_stop_signals(Function&& function) {
  sigset_t block;
  sigset_t previous;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &previous);
  std::thread thread(std::forward<Function>(function));
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return thread;
}
