// The daemon's main loop: one pass after another until run_state is 0. The
// shutdown sequence follows in main().
#pragma once

#include <cstdint>

// The loop's own counters, all zero at entry except ip_check_count.
struct LoopLocals {
  uint16_t ip_check_count = 13;  // 20-second periods since the last address check
  uint16_t tick_20s = 0;
  uint16_t tick_5s = 0;
  uint32_t second_120s = 0;
  int loop_count = 0;
  uint32_t tx_prev = 0;
  uint32_t rx_prev = 0;
};

// Runs passes while run_state is not 0.
void main_loop();

// One pass of the loop (console, the wait and the dispatch, proxy, timers,
// status file).
void main_loop_pass(LoopLocals& locals);

// Whether the periodic local-address check runs (a device, once attached).
void main_loop_set_local_check(bool enabled);
bool main_loop_local_check();

// Auto-connect of client mode, one step per pass while logged in.
void auto_connect();
// Makes the auto-connect's next step end the client as one that used up its
// attempts (the service refused the session, so asking again is no use).
void auto_connect_give_up();

// 1 keep running, 0 stop: the lifetime (compared unsigned) and the grace
// period in which less than 500 bytes each way end the process.
int lifetime_check(int32_t lifetime, uint32_t grace);

// Byte totals of the service link and the sessions: sent, received.
struct TrafficTotals {
  uint32_t tx;
  uint32_t rx;
};
TrafficTotals traffic_totals();
// Tests replace where the totals come from (null puts the links back).
using TrafficSource = TrafficTotals (*)();
void traffic_set_source(TrafficSource source);
