// The server, the stream and the checks of the lab's HTTP sides. See
// lab_http.h.
//
// The HTTP library accepts connections on its listener thread and hands
// each to process_and_close_socket on a worker of the pool below; the lab
// takes over there. It looks up the source, holds it to its share, makes
// the library read and answer the one request over a LabHttpStream (the
// library's request reader, routing and answer writer, none of its socket
// code), and closes the socket itself. Since every read and write goes
// through the stream, the stream's deadline ends a slow connection on the
// worker that serves it; no other thread ever touches the descriptor.
#include "http/lab_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <iterator>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "udp/lab_thread.h"

namespace {

constexpr int kStartWaitsMax = 5000;  // 1 ms waits for the listener thread
constexpr uint32_t kOtherSource = 0;  // a peer that is not IPv4 (none binds so today)

// Workers take jobs from a bounded queue; enqueue (on the listener's
// thread) waits until an idle worker or a free place in the queue can take
// the job. With no queue, a connection is accepted only when a worker is
// free for it, so the deadline runs from about when the work starts.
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

bool header_is(const httplib::Request& request, const char* name, std::string_view value) {
  const std::string text = request.get_header_value(name);
  return text.size() == value.size() && strncasecmp(text.data(), value.data(), value.size()) == 0;
}

// A Content-Length value: only decimal digits, at most 19 of them (a
// larger number is larger than any cap anyway: 2^64-1 stands for it).
bool read_length(const std::string& text, uint64_t& length) {
  if (text.empty()) return false;
  length = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    if (length > (UINT64_MAX - 9) / 10) {
      length = UINT64_MAX;
    } else {
      length = length * 10 + static_cast<uint64_t>(c - '0');
    }
  }
  return true;
}

// What a refusal before the handler says: the status's text, and for the
// body rules what the route takes.
std::string refusal_message(int status, size_t body_max) {
  switch (status) {
    case 411:
      return "length required: send the body with a Content-Length header";
    case 413:
      return body_max == 0 ? "payload too large: this route takes no body"
                           : "payload too large: this route takes at most " +
                                 std::to_string(body_max) + " bytes of body";
    case 415:
      return "unsupported media type: send the body without a Content-Encoding";
    default:
      return lab_http_error_text(status);
  }
}

// Whole seconds until a source past its rate has a request again.
uint32_t retry_seconds(const LabRate& rate) {
  constexpr double kMostSeconds = 3600;
  if (rate.per_second <= 1 / kMostSeconds) return static_cast<uint32_t>(kMostSeconds);
  return static_cast<uint32_t>(std::max(1.0, std::ceil(1 / rate.per_second)));
}

void refuse(httplib::Response& response, int status, size_t body_max = 0) {
  response.status = status;
  response.set_content(lab_http_error_json(refusal_message(status, body_max)), "application/json");
}

// The reason a bind of host:port fails, found by binding a socket of our
// own the way the listener does (the library keeps its errno to itself).
std::string bind_failure(const std::string& host, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return "not an IPv4 address";
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return strerror(errno);
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  std::string reason = "the port was taken meanwhile";
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 1) != 0) {
    reason = strerror(errno);
  }
  close(fd);
  return reason;
}

// The IPv4 address of a connected socket's peer in host order
// (kOtherSource for another family); false when the peer is gone.
bool peer_source(int fd, uint32_t& source) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
  source = kOtherSource;
  if (peer.ss_family == AF_INET) {
    source = ntohl(reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr.s_addr);
  }
  return true;
}

void address_text(const sockaddr_storage& address, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    port = ntohs(in6->sin6_port);
  } else {
    port = 0;
  }
  ip = text;
}

}  // namespace

void lab_http_add_routes(httplib::Server& http, const LabHttpRoutes& routes) {
  for (const LabHttpRoute& route : routes) {
    if (route.method == "POST") {
      http.Post(route.pattern, route.handler);
    } else if (route.method == "PUT") {
      http.Put(route.pattern, route.handler);
    } else if (route.method == "DELETE") {
      http.Delete(route.pattern, route.handler);
    } else {
      http.Get(route.pattern, route.handler);
    }
  }
}

int lab_http_body_verdict(const httplib::Request& request, size_t body_max) {
  const size_t lengths = request.get_header_value_count("Content-Length");
  const bool coded = request.has_header("Transfer-Encoding");
  if (lengths > 1 || (lengths == 1 && coded)) return 400;
  if (coded) return body_max == 0 ? 413 : 411;
  if (lengths == 0) {
    const std::string& m = request.method;
    const bool carries = m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE" || m == "PRI";
    return carries ? 411 : 0;
  }
  uint64_t length = 0;
  if (!read_length(request.get_header_value("Content-Length"), length)) return 400;
  if (length == 0) return 0;
  if (length > body_max) return 413;
  if (request.has_header("Content-Encoding") && !header_is(request, "Content-Encoding", "identity")) {
    return 415;
  }
  return 0;
}

void LabHttpBodyRules::add(const LabHttpRoutes& routes) {
  for (const LabHttpRoute& route : routes) {
    rules_.push_back(Rule{route, std::regex(route.pattern)});
    largest_ = std::max(largest_, route.body_max);
  }
}

const LabHttpBodyRules::Rule* LabHttpBodyRules::find(const std::string& method,
                                                     const std::string& path) const {
  const std::string routed = method == "HEAD" ? "GET" : method;
  for (const Rule& rule : rules_) {
    if (rule.route.method == routed && std::regex_match(path, rule.pattern)) return &rule;
  }
  return nullptr;
}

std::string LabHttpBodyRules::methods_of(const std::string& path) const {
  static constexpr const char* kMethods[] = {"GET", "POST", "PUT", "DELETE"};
  bool has[std::size(kMethods)] = {};
  for (const Rule& rule : rules_) {
    if (!std::regex_match(path, rule.pattern)) continue;
    for (size_t i = 0; i < std::size(kMethods); ++i) {
      has[i] = has[i] || rule.route.method == kMethods[i];
    }
  }
  std::string allowed;
  for (size_t i = 0; i < std::size(kMethods); ++i) {
    if (!has[i]) continue;
    if (!allowed.empty()) allowed += ", ";
    allowed += kMethods[i];
    if (i == 0) allowed += ", HEAD";
  }
  return allowed;
}

size_t LabHttpBodyRules::body_max(const std::string& method, const std::string& path) const {
  const Rule* rule = find(method, path);
  return rule != nullptr ? rule->route.body_max : 0;
}

std::string lab_http_error_json(const std::string& message) {
  std::string json = "{\"error\":\"";
  for (const char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      json += '\\';
      json += c;
    } else if (byte < 0x20) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      json += escaped;
    } else {
      json += c;
    }
  }
  return json + "\"}";
}

const char* lab_http_error_text(int status) {
  switch (status) {
    case 400: return "bad request";
    case 401: return "unauthorized: send the admin token as Authorization: Bearer TOKEN";
    case 403: return "forbidden";
    case 404: return "not found";
    case 405: return "method not allowed";
    case 411: return "length required";
    case 413: return "payload too large";
    case 414: return "URI too long";
    case 415: return "unsupported media type";
    case 416: return "range not satisfiable";
    case 429: return "too many requests: wait as Retry-After says";
    case 431: return "request header fields too large";
    case 500: return "internal error";
    case 503: return "busy: too many connections from this address";
    default: return status >= 500 ? "server error" : "request refused";
  }
}

int LabHttpBodyRules::check(const httplib::Request& request) const {
  return lab_http_body_verdict(request, body_max(request.method, request.path));
}

LabHttpStream::LabHttpStream(int fd, std::chrono::milliseconds io, std::chrono::milliseconds life,
                             size_t read_max)
    : fd_(fd), io_(io), deadline_(Clock::now() + life), read_max_(read_max) {}

bool LabHttpStream::wait(short events) const {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left.count() <= 0) return false;
    const auto timeout = std::min(left, io_);
    pollfd p{fd_, events, 0};
    const int ready = poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready > 0) return true;  // ready, or an error or hang-up that the call then reports
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool LabHttpStream::is_readable() const {
  if (in_at_ < in_end_) return true;
  return read_total_ < read_max_ && wait(POLLIN);
}

bool LabHttpStream::is_writable() const { return !failed_ && wait(POLLOUT); }

ssize_t LabHttpStream::read(char* ptr, size_t size) {
  if (size == 0) return 0;
  if (in_at_ == in_end_) {
    if (read_total_ >= read_max_) return -1;
    for (;;) {
      if (!wait(POLLIN)) return -1;
      const size_t room = std::min(sizeof in_, read_max_ - read_total_);
      const ssize_t n = recv(fd_, in_, room, MSG_DONTWAIT);
      if (n == 0) return 0;
      if (n > 0) {
        read_total_ += static_cast<size_t>(n);
        in_at_ = 0;
        in_end_ = static_cast<size_t>(n);
        break;
      }
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
  }
  const size_t n = std::min(size, in_end_ - in_at_);
  std::copy(in_ + in_at_, in_ + in_at_ + n, ptr);
  in_at_ += n;
  return static_cast<ssize_t>(n);
}

bool LabHttpStream::send_all(const char* data, size_t size) {
  while (size > 0) {
    if (!wait(POLLOUT)) return false;
    const ssize_t n = send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

ssize_t LabHttpStream::write(const char* ptr, size_t size) {
  if (failed_) return -1;
  if (out_.size() + size > kLabHttpWriteKept) {
    if (!flush()) return -1;
    if (size > kLabHttpWriteKept) {
      if (!send_all(ptr, size)) {
        failed_ = true;
        return -1;
      }
      return static_cast<ssize_t>(size);
    }
  }
  out_.append(ptr, size);
  return static_cast<ssize_t>(size);
}

bool LabHttpStream::flush() {
  if (failed_) return false;
  const bool sent = send_all(out_.data(), out_.size());
  out_.clear();
  if (!sent) failed_ = true;
  return sent;
}

void LabHttpStream::finish() {
  flush();
  shutdown(fd_, SHUT_WR);
  char scratch[4096];
  while (read_total_ < read_max_) {
    const ssize_t n = recv(fd_, scratch, std::min(sizeof scratch, read_max_ - read_total_),
                           MSG_DONTWAIT);
    if (n <= 0) break;
    read_total_ += static_cast<size_t>(n);
  }
}

void LabHttpStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) address.ss_family = AF_UNSPEC;
  address_text(address, ip, port);
}

void LabHttpStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) address.ss_family = AF_UNSPEC;
  address_text(address, ip, port);
}

LabHttpServer::LabHttpServer(const LabHttpLimits& limits, bool rate_limited)
    : limits_(limits), rate_limited_(rate_limited), rates_(limits.source_rate) {
  const size_t workers = limits.workers;
  const size_t queued = limits.queued;
  new_task_queue = [workers, queued] { return new BoundedPool(workers, queued); };
  // The listener puts these on each socket it accepts; the stream keeps to
  // the same bounds by itself.
  set_read_timeout(limits.io_seconds);
  set_write_timeout(limits.io_seconds);
  set_keep_alive_max_count(1);
  set_payload_max_length(0);
  set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
    return pre_route(request, response);
  });
  // Whatever ends in an error without a body (the library's own refusals,
  // a handler that set only a status) gets the JSON body all errors have.
  set_error_handler(HandlerWithResponse(
      [this](const httplib::Request&, httplib::Response& response) {
        if (!error_bodies_ || !response.body.empty()) return HandlerResponse::Unhandled;
        response.set_content(lab_http_error_json(lab_http_error_text(response.status)),
                             "application/json");
        return HandlerResponse::Handled;
      }));
  // The library's default takes SO_REUSEPORT, with which a second process
  // could listen on the same port beside this one and take half its
  // connections. Only SO_REUSEADDR: a restart rebinds at once.
  set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
}

LabHttpServer::~LabHttpServer() = default;

void LabHttpServer::add_routes(const LabHttpRoutes& routes) {
  rules_.add(routes);
  set_payload_max_length(rules_.largest());
  for (const LabHttpRoute& route : routes) {
    // The cap again on the body as read, whatever the library made of it.
    auto handler = [inner = route.handler, cap = route.body_max](const httplib::Request& request,
                                                                 httplib::Response& response) {
      if (request.body.size() > cap) {
        refuse(response, 413);
        return;
      }
      inner(request, response);
    };
    if (route.method == "POST") {
      Post(route.pattern, std::move(handler));
    } else if (route.method == "PUT") {
      Put(route.pattern, std::move(handler));
    } else if (route.method == "DELETE") {
      Delete(route.pattern, std::move(handler));
    } else {
      Get(route.pattern, std::move(handler));
    }
  }
}

httplib::Server::HandlerResponse LabHttpServer::pre_route(const httplib::Request& request,
                                                          httplib::Response& response) {
  if (side_check_ && side_check_(request, response) == HandlerResponse::Handled) {
    return HandlerResponse::Handled;
  }
  if (rate_limited_) {
    in_addr address{};
    const uint32_t source = inet_pton(AF_INET, request.remote_addr.c_str(), &address) == 1
                                ? ntohl(address.s_addr)
                                : kOtherSource;
    bool allowed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      allowed = rates_.take(source, now_seconds());
    }
    if (!allowed) {
      refuse(response, 429);
      response.set_header("Retry-After", std::to_string(retry_seconds(limits_.source_rate)));
      return HandlerResponse::Handled;
    }
  }
  const LabHttpBodyRules::Rule* rule = rules_.find(request.method, request.path);
  const size_t body_max = rule != nullptr ? rule->route.body_max : 0;
  // A POST, PUT or DELETE without any body to a route that may have none:
  // served here, so that the library does not wait for a body to the end of
  // the connection.
  const bool carries = request.method == "POST" || request.method == "PUT" ||
                       request.method == "DELETE";
  if (rule != nullptr && carries && !request.has_header("Content-Length") &&
      !request.has_header("Transfer-Encoding") && (body_max == 0 || rule->route.body_optional)) {
    httplib::Request routed = request;
    routed.body.clear();
    std::regex_match(routed.path, routed.matches, rule->pattern);
    rule->route.handler(routed, response);
    return HandlerResponse::Handled;
  }
  // A body is judged first, wherever the request goes (a body that reaches
  // no route is one that no route takes); a request without one that
  // reaches no route is told whether its path has routes of other methods.
  const int verdict = lab_http_body_verdict(request, body_max);
  if (rule == nullptr && error_bodies_ && (verdict == 0 || verdict == 411)) {
    const std::string allowed = rules_.methods_of(request.path);
    if (allowed.empty()) {
      refuse(response, 404);
    } else {
      refuse(response, 405);
      response.set_header("Allow", allowed);
    }
    return HandlerResponse::Handled;
  }
  if (verdict == 0) return HandlerResponse::Unhandled;
  refuse(response, verdict, body_max);
  return HandlerResponse::Handled;
}

bool LabHttpServer::admit(uint32_t source) {
  const size_t share = std::max<size_t>(limits_.source_share, 1);
  std::lock_guard<std::mutex> lock(mutex_);
  size_t& held = held_[source];
  if (held >= share) {
    over_share_ += 1;
    return false;
  }
  held += 1;
  return true;
}

void LabHttpServer::release(uint32_t source) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = held_.find(source);
  if (found == held_.end()) return;
  if (--found->second == 0) held_.erase(found);
}

uint64_t LabHttpServer::over_share() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return over_share_;
}

size_t LabHttpServer::most_read() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return most_read_;
}

bool LabHttpServer::process_and_close_socket(socket_t sock) {
  uint32_t source = kOtherSource;
  if (!peer_source(sock, source)) {
    close(sock);
    return false;
  }
  if (!admit(source)) {
    // Past its share: told so in a few bytes that never wait, then closed.
    const std::string body = error_bodies_ ? lab_http_error_json(lab_http_error_text(503)) : "";
    const std::string busy = "HTTP/1.1 503 Service Unavailable\r\nRetry-After: " +
                             std::to_string(kLabHttpBusyRetrySeconds) +
                             (body.empty() ? "" : "\r\nContent-Type: application/json") +
                             "\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + body;
    LabHttpStream stream(sock, std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                         limits_.read_max);
    (void)send(sock, busy.data(), busy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    stream.finish();
    close(sock);
    return false;
  }
  struct Release {
    LabHttpServer& server;
    uint32_t source;
    ~Release() { server.release(source); }
  } held{*this, source};
  LabHttpStream stream(sock, std::chrono::seconds(limits_.io_seconds),
                       std::chrono::seconds(limits_.deadline_seconds), limits_.read_max);
  bool closed = true;
  const bool served = process_request(stream, true, closed, nullptr);
  stream.finish();
  close(sock);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    most_read_ = std::max(most_read_, stream.bytes_read());
  }
  return served;
}

bool lab_http_bind(LabHttpServer& http, const std::string& host, uint16_t& port,
                   std::string* reason) {
  const int bound = port == 0 ? http.bind_to_any_port(host) : (http.bind_to_port(host, port) ? port : -1);
  if (bound <= 0) {
    if (reason != nullptr) *reason = bind_failure(host, port);
    return false;
  }
  port = static_cast<uint16_t>(bound);
  return true;
}

void lab_http_run(LabHttpServer& http, std::thread& thread) {
  thread = lab_thread_without_stop_signals([&http] { http.listen_after_bind(); });
  // stop() does nothing before the listener runs, so wait for it to run.
  for (int i = 0; i < kStartWaitsMax && !http.is_running(); ++i) sleep_micros(1000);
}
