// File broadcast, pointed at a loopback listener instead of the LAN.
#include "daemon/broadcast.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "endpoint/endpoint.h"

namespace {

class Broadcast : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    listener = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    socklen_t size = sizeof at;
    getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size);
    timeval wait{0, 50'000};
    setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    file_broadcast_set_destination(htonl(INADDR_LOOPBACK), ntohs(at.sin_port));
    uint16_t probe = 0;
    const int sock = endpoint_udp_open(&probe);
    if (sock < 0) GTEST_SKIP() << "the service link's UDP opener is not available";
    close(sock);
  }
  void TearDown() override {
    if (listener >= 0) close(listener);
    DaemonTest::TearDown();
  }

  // Sizes of the datagrams that arrived (until none comes for 50 ms).
  std::vector<size_t> received() {
    std::vector<size_t> sizes;
    std::vector<char> buf(4096);
    for (;;) {
      const ssize_t n = recv(listener, buf.data(), buf.size(), 0);
      if (n < 0) break;
      sizes.push_back(static_cast<size_t>(n));
    }
    return sizes;
  }

  std::string make_file(size_t size) {
    const std::string path = temp_path("broadcast.bin");
    FILE* f = std::fopen(path.c_str(), "wb");
    for (size_t i = 0; i < size; ++i) std::fputc(static_cast<int>(i * 7 % 251), f);
    std::fclose(f);
    return path;
  }

  int listener = -1;
};

struct SizeCase {
  size_t file_size;
  std::vector<size_t> pieces;
  int result;
};

TEST_F(Broadcast, PiecesOfAtMost1024Bytes) {
  const SizeCase cases[] = {
      {2500, {1024, 1024, 452}, 452},
      {2048, {1024, 1024}, 1024},
      {1, {1}, 1},
      {0, {}, 0},
  };
  for (const SizeCase& c : cases) {
    const std::string path = make_file(c.file_size);
    EXPECT_EQ(file_broadcast(path.c_str()), c.result) << c.file_size;
    EXPECT_EQ(received(), c.pieces) << c.file_size;
    std::remove(path.c_str());
  }
}

TEST_F(Broadcast, BytesArriveInOrder) {
  const std::string path = make_file(1500);
  file_broadcast(path.c_str());
  std::vector<char> buf(2048);
  std::string got;
  for (;;) {
    const ssize_t n = recv(listener, buf.data(), buf.size(), 0);
    if (n < 0) break;
    got.append(buf.data(), static_cast<size_t>(n));
  }
  EXPECT_EQ(got, read_file(path));
  std::remove(path.c_str());
}

TEST_F(Broadcast, MissingFileSendsNothing) {
  EXPECT_EQ(file_broadcast(temp_path("none.bin").c_str()), 0);
  EXPECT_EQ(file_broadcast(nullptr), 0);
  EXPECT_TRUE(received().empty());
}

TEST_F(Broadcast, ServerCommandBroadcastsTheNamedFile) {
  const std::string path = make_file(1100);
  std::string command = "#" + path;
  std::vector<uint8_t> buffer(512, 0);
  std::copy(command.begin(), command.end(), buffer.begin());
  EXPECT_EQ(service_event_cb(SVC_EV_COMMAND, 0, buffer.data(), static_cast<int>(command.size())), 0);
  EXPECT_EQ(received(), (std::vector<size_t>{1024, 76}));
  std::remove(path.c_str());
}

}  // namespace
