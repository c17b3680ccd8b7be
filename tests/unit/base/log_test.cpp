// Log output: exact text, no additions, and the system log only in daemon mode.
#include "base/log.h"

#include <syslog.h>

#include <gtest/gtest.h>

namespace {

TEST(LogTest, PrintfAddsNothing) {
  LogCapture cap;
  log_printf("%05d> %s\n", 42, "hello");
  log_printf("no line end");
  EXPECT_EQ(cap.out, "00042> hello\nno line end");
}

TEST(LogTest, LongLinesAreNotCut) {
  LogCapture cap;
  std::string big(5000, 'x');
  log_printf("%s|", big.c_str());
  EXPECT_EQ(cap.out, big + "|");
}

TEST(LogTest, UidPrintIsLowerCaseColonPairs) {
  LogCapture cap;
  const uint8_t uid[8] = {0x80, 0x01, 0x02, 0x03, 0xa4, 0xb5, 0xc6, 0xe7};
  uid_print(uid);
  EXPECT_EQ(cap.out, "80:01:02:03:a4:b5:c6:e7");
}

TEST(LogTest, SyslogOnlyInDaemonMode) {
  LogCapture cap;
  log_set_daemon_mode(false);
  log_syslog(LOG_INFO, "quiet");
  EXPECT_EQ(cap.syslog, "");
  log_set_daemon_mode(true);
  log_syslog(LOG_ERR, "loud %d", 1);
  log_set_daemon_mode(false);
  EXPECT_EQ(cap.syslog, "<3>loud 1");
  EXPECT_EQ(cap.out, "");
}

TEST(LogTest, CapturesNest) {
  LogCapture outer;
  {
    LogCapture inner;
    log_printf("a");
    EXPECT_EQ(inner.out, "a");
  }
  log_printf("b");
  EXPECT_EQ(outer.out, "b");
}

}  // namespace
