// Binding, bounds and the serving thread of the lab's HTTP sides. See
// lab_http.h.
//
// The guard finds the server's connections itself, since the HTTP library
// does not hand them out: every scan lists this process's descriptors and
// keeps the TCP sockets that are connected (not listening) on the server's
// port, each known by its descriptor and inode with the time it was first
// seen. A socket past the deadline is shut down (not closed: the worker
// that owns the descriptor still closes it), after checking its inode again
// so that a descriptor number reused meanwhile is left alone.
#include "serve/lab_http.h"

#include <dirent.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace {

constexpr int kStartWaitsMax = 5000;  // 1 ms waits for the listener thread
constexpr int kGuardScanMillis = 250;

// Workers take jobs from a bounded queue; enqueue (on the listener's
// thread) waits until an idle worker or a free place in the queue can take
// the job. With no queue, a connection is accepted only when a worker is
// free for it, so the guard's deadline runs from about when the work starts.
class BoundedPool final : public httplib::TaskQueue {
 public:
  BoundedPool(size_t workers, size_t queued) : queued_max_(queued) {
    for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  }
  ~BoundedPool() override = default;
  void enqueue(std::function<void()> fn) override {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return jobs_.size() < idle_ + queued_max_ || shutdown_; });
    jobs_.push_back(std::move(fn));
    ready_.notify_one();
  }
  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      shutdown_ = true;
    }
    ready_.notify_all();
    room_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ++idle_;
        room_.notify_one();
        ready_.wait(lock, [this] { return !jobs_.empty() || shutdown_; });
        --idle_;
        if (jobs_.empty()) return;  // shut down and drained
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  const size_t queued_max_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<std::function<void()>> jobs_;
  bool shutdown_ = false;
  size_t idle_ = 0;  // workers waiting for a job
  std::vector<std::thread> threads_;
};

// The inode of fd when it is a connected TCP socket on port, else 0.
ino_t connection_inode(int fd, uint16_t port) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return 0;
  int type = 0;
  int listening = 0;
  socklen_t length = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) return 0;
  length = sizeof listening;
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening != 0) {
    return 0;
  }
  sockaddr_in local{};
  length = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      local.sin_family != AF_INET || ntohs(local.sin_port) != port) {
    return 0;
  }
  return st.st_ino;
}

}  // namespace

void lab_http_add_routes(httplib::Server& http, const LabHttpRoutes& routes) {
  for (const LabHttpRoute& route : routes) {
    if (route.method == "POST") {
      http.Post(route.pattern, route.handler);
    } else {
      http.Get(route.pattern, route.handler);
    }
  }
}

void lab_http_limit(httplib::Server& http, const LabHttpLimits& limits) {
  const size_t workers = limits.workers;
  const size_t queued = limits.queued;
  http.new_task_queue = [workers, queued] { return new BoundedPool(workers, queued); };
  http.set_read_timeout(limits.io_seconds);
  http.set_write_timeout(limits.io_seconds);
  http.set_keep_alive_max_count(1);
}

LabHttpGuard::LabHttpGuard(uint16_t port, time_t deadline_seconds)
    : port_(port), deadline_(deadline_seconds) {
  sigset_t block;
  sigset_t previous;
  sigfillset(&block);
  pthread_sigmask(SIG_BLOCK, &block, &previous);
  thread_ = std::thread([this] { run(); });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

LabHttpGuard::~LabHttpGuard() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void LabHttpGuard::run() {
  using Clock = std::chrono::steady_clock;
  std::map<std::pair<int, ino_t>, Clock::time_point> seen;
  while (!stop_) {
    const Clock::time_point now = Clock::now();
    std::map<std::pair<int, ino_t>, Clock::time_point> current;
    if (DIR* dir = opendir("/proc/self/fd")) {
      const int own = dirfd(dir);
      while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long fd = strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == own) continue;
        const ino_t inode = connection_inode(static_cast<int>(fd), port_);
        if (inode == 0) continue;
        const auto key = std::make_pair(static_cast<int>(fd), inode);
        auto old = seen.find(key);
        current[key] = old != seen.end() ? old->second : now;
      }
      closedir(dir);
    }
    for (auto& [key, since] : current) {
      if (since == Clock::time_point::min()) continue;  // already shut down
      if (now - since < std::chrono::seconds(deadline_)) continue;
      if (connection_inode(key.first, port_) == key.second) {
        shutdown(key.first, SHUT_RDWR);
        cut_ += 1;
      }
      since = Clock::time_point::min();
    }
    seen = std::move(current);
    sleep_micros(kGuardScanMillis * 1000);
  }
}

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
