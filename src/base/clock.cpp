// Clocks, sleeps and the random generator, with the fake clock for tests.
// The real clock is one gettimeofday reading per call; ticks are
// ((seconds * 10) + micros / 100000) mod 65536 of a single reading.
#include "base/clock.h"

#include <sched.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

namespace {
struct FakeClock {
  bool on = false;
  uint64_t micros = 0;
  uint32_t sleep_calls = 0;
  uint64_t slept = 0;
};
FakeClock g_fake;

void read_time(uint64_t& seconds, uint32_t& micros) {
  if (g_fake.on) {
    seconds = g_fake.micros / 1000000u;
    micros = static_cast<uint32_t>(g_fake.micros % 1000000u);
    return;
  }
  timeval tv{};
  gettimeofday(&tv, nullptr);
  seconds = static_cast<uint64_t>(tv.tv_sec);
  micros = static_cast<uint32_t>(tv.tv_usec);
}

void fake_sleep(uint64_t micros) {
  g_fake.sleep_calls++;
  g_fake.slept += micros;
  g_fake.micros += micros;
}
}  // namespace

uint32_t now_seconds() {
  uint64_t s;
  uint32_t us;
  read_time(s, us);
  return static_cast<uint32_t>(s);
}

uint32_t now_micros() {
  uint64_t s;
  uint32_t us;
  read_time(s, us);
  return us;
}

uint32_t now_millis() {
  uint64_t s;
  uint32_t us;
  read_time(s, us);
  return static_cast<uint32_t>(s * 1000u + us / 1000u);
}

uint16_t now_ticks() {
  uint64_t s;
  uint32_t us;
  read_time(s, us);
  return static_cast<uint16_t>(s * 10u + us / 100000u);
}

char* timestamp_text() {
  char* text = static_cast<char*>(std::malloc(64));
  if (text == nullptr) return nullptr;
  time_t t = static_cast<time_t>(now_seconds());
  tm local{};
  localtime_r(&t, &local);
  if (std::strftime(text, 63, "%Y%m%d%H%M%S", &local) == 0) text[0] = '\0';
  return text;
}

void yield_cpu() {
  if (!g_fake.on) sched_yield();
}

void sleep_seconds(uint32_t seconds) {
  if (g_fake.on) {
    fake_sleep(uint64_t{seconds} * 1000000u);
    return;
  }
  sleep(seconds);
}

void sleep_micros(uint32_t micros) {
  if (g_fake.on) {
    fake_sleep(micros);
    return;
  }
  usleep(micros);
}

int random_upto(int n) {
  long r = random();
  return static_cast<int>(static_cast<double>(n) * (static_cast<double>(r) / 2147483648.0)) + 1;
}

int random_seed(int n) {
  yield_cpu();
  srandom((now_seconds() + now_micros()) ^ static_cast<unsigned>(n));
  return random_upto(n);
}

void clock_fake_start(uint64_t epoch_micros) {
  g_fake = FakeClock{};
  g_fake.on = true;
  g_fake.micros = epoch_micros;
}
void clock_fake_advance(uint64_t micros) { g_fake.micros += micros; }
void clock_fake_stop() { g_fake = FakeClock{}; }
bool clock_is_fake() { return g_fake.on; }
uint32_t clock_fake_sleep_calls() { return g_fake.sleep_calls; }
uint64_t clock_fake_slept_micros() { return g_fake.slept; }
void random_seed_exact(uint32_t seed) { srandom(seed); }
