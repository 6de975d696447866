// The README's C++ example, taken from README.md at configure time, run against real packets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "mm_log.h"
#include "readme_example.inc"

namespace {

constexpr int kPackets = 30;
constexpr size_t kPayload = 1316;

// RTP version 2, payload type 33, consecutive sequence numbers, one SSRC; payload bytes that
// tell packets apart.
std::string rtpPacket(int index) {
  std::string p(12 + kPayload, '\0');
  p[0] = static_cast<char>(0x80);
  p[1] = 33;
  p[2] = static_cast<char>((1000 + index) >> 8);
  p[3] = static_cast<char>(1000 + index);
  p[8] = 0x12;
  p[11] = 0x34;
  for (size_t i = 0; i < kPayload; i++) p[12 + i] = static_cast<char>((index * 7 + i) & 0xFF);
  return p;
}

TEST(ReadmeExample, CopiesWhatArrivesInOrder) {
  MM_PRIO_ERROR = 0;
  RTPStreamPort port(0);
  ASSERT_GT(port.GetLocalPort(), 0);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  FILE* out = ::fdopen(pipeFds[1], "wb");
  std::setvbuf(out, nullptr, _IONBF, 0);  // every write reaches the pipe at once
  std::atomic<bool> stop{false};
  long long copied = -2;
  std::thread host([&] { copied = copyStream(port, out, stop); });

  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port.GetLocalPort()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string expected;
  for (int i = 0; i < kPackets; i++) {
    std::string p = rtpPacket(i);
    expected += p.substr(12);
    ::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  ::close(fd);

  // Read the pipe until the whole stream has come through (each wait bounded).
  std::string got;
  char buf[8192];
  for (int waits = 0; got.size() < expected.size() && waits < 100; waits++) {
    pollfd p{pipeFds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  stop = true;
  host.join();
  std::fclose(out);
  ::close(pipeFds[0]);
  EXPECT_EQ(copied, static_cast<long long>(expected.size()));
  EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size() << " bytes";
}

}  // namespace
