// Soak: a million datagrams over loopback into an RTPStreamPort, with seeded loss, reordering,
// duplicates, a second sender reusing the SSRC, foreign-SSRC, malformed and empty datagrams,
// while a reader thread reads through the port as a demuxer does; once over UDP and once over a
// TCP connection with length-prefixed frames. The stream read must be exactly the sent packets
// minus those the sender dropped, in sequence order; the receiver's counters must match what the
// sender did, and memory must stay flat.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "RTPStreamPort.h"
#include "ResourceCheck.h"
#include "mm_log.h"

// Freed blocks wait in ASan's quarantine before reuse; a small one keeps the RSS figure about the
// code under test rather than the sanitizer.
#if defined(__SANITIZE_ADDRESS__)
#define RTPTS_SOAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RTPTS_SOAK_ASAN 1
#endif
#endif
#ifdef RTPTS_SOAK_ASAN
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=1";
}
#endif

namespace {

using android::RTPStatistics;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kSsrc = 0x5eed0001;
constexpr uint16_t kFirstSeq = 65000;  // wraps within the first thousand packets
constexpr size_t kPayload = 1316;
constexpr size_t kTsPacket = 188;
constexpr unsigned int kCacheSize = 4u << 20;
constexpr uint32_t kCleanHead = 4;   // the first packets come in order, as probation needs them
constexpr uint32_t kCleanTail = 40;  // nothing lost at the end, so no gap is open when it ends

// ---- what the sender puts in each payload --------------------------------------------------

// Payload of stream packet `id`: seven TS packets, each 0x47, the id, its index, then bytes
// from a random table at a place that depends on both. Any misplaced or damaged byte shows.
class PayloadMaker {
 public:
  PayloadMaker() : table_(1 << 16) {
    std::mt19937 rng(12345);
    for (auto& b : table_)
      b = static_cast<unsigned char>(rng());
  }
  void fill(uint32_t id, unsigned char* out) const {
    for (size_t k = 0; k < 7; ++k) {
      unsigned char* ts = out + k * kTsPacket;
      ts[0] = 0x47;
      ts[1] = static_cast<unsigned char>(id >> 24);
      ts[2] = static_cast<unsigned char>(id >> 16);
      ts[3] = static_cast<unsigned char>(id >> 8);
      ts[4] = static_cast<unsigned char>(id);
      ts[5] = static_cast<unsigned char>(k);
      const size_t from = (id * 7u + k) * 181u % (table_.size() - kTsPacket);
      std::memcpy(ts + 6, &table_[from], kTsPacket - 6);
    }
  }

 private:
  std::vector<unsigned char> table_;
};

// ---- the send schedule and its impairments --------------------------------------------------

enum Kind : uint8_t {
  STREAM,         // packet `id` of the stream, from the main sender
  SECOND_SENDER,  // a valid packet with the stream's SSRC, from another socket
  FOREIGN_SSRC,   // a valid packet of another source, from the main sender
  MALFORMED,      // one failure row of the header checks (`id` says which)
  WRONG_TYPE,     // payload type 96
  EMPTY,          // a 0-byte datagram
};
constexpr int kMalformedRows = 7;

struct Send {
  Kind kind;
  uint32_t id;
};

struct Impairments {
  int64_t lost = 0, reordered = 0, duplicated = 0, secondSender = 0, foreignSsrc = 0;
  int64_t malformed = 0, wrongType = 0, empty = 0;
  int64_t total() const {
    return lost + reordered + duplicated + secondSender + foreignSsrc + malformed + wrongType +
           empty;
  }
};

// Over one TCP connection there is neither a second sender nor an empty datagram. *delivered
// gets the stream packets the receiver must deliver: every id but the dropped ones, in order.
std::vector<Send> makeSchedule(uint32_t packets,
                               uint64_t seed,
                               bool oneConnection,
                               Impairments* imp,
                               std::vector<uint32_t>* delivered) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> roll(0.0, 1.0);
  std::vector<Send> out;
  out.reserve(packets + packets / 20);
  int malformedRow = 0;
  for (uint32_t id = 0; id < packets; ++id) {
    const bool clean = id < kCleanHead || id + kCleanTail >= packets;
    const double r = clean ? 1.0 : roll(rng);
    if (r < 0.004) {
      ++imp->lost;
    } else if (r < 0.014) {
      // Swapped with its successor: well inside the 20-packet window.
      out.push_back({STREAM, id + 1});
      out.push_back({STREAM, id});
      delivered->push_back(id);
      delivered->push_back(id + 1);
      ++id;
      ++imp->reordered;
    } else {
      out.push_back({STREAM, id});
      delivered->push_back(id);
      if (r > 0.995) {
        out.push_back({STREAM, id});
        ++imp->duplicated;
      }
    }
    if (clean)
      continue;
    const double e = roll(rng);
    if (e < 0.002) {
      if (oneConnection)
        continue;
      out.push_back({SECOND_SENDER, id});
      ++imp->secondSender;
    } else if (e < 0.004) {
      out.push_back({FOREIGN_SSRC, id});
      ++imp->foreignSsrc;
    } else if (e < 0.007) {
      out.push_back({MALFORMED, static_cast<uint32_t>(malformedRow++ % kMalformedRows)});
      ++imp->malformed;
    } else if (e < 0.008) {
      out.push_back({WRONG_TYPE, id});
      ++imp->wrongType;
    } else if (e < 0.009 && !oneConnection) {
      out.push_back({EMPTY, 0});
      ++imp->empty;
    }
  }
  return out;
}

uint16_t seqOf(uint32_t id) {
  return static_cast<uint16_t>(kFirstSeq + id);
}

// Builds the datagram for one scheduled send; returns its length.
size_t buildDatagram(const Send& s, const PayloadMaker& payloads, unsigned char* d) {
  auto header = [d](uint8_t b0, uint8_t pt, uint16_t seq, uint32_t ssrc) {
    d[0] = b0;
    d[1] = pt;
    d[2] = static_cast<unsigned char>(seq >> 8);
    d[3] = static_cast<unsigned char>(seq);
    const uint32_t ts = seq * 3000u;
    for (int i = 0; i < 4; ++i) {
      d[4 + i] = static_cast<unsigned char>(ts >> (24 - 8 * i));
      d[8 + i] = static_cast<unsigned char>(ssrc >> (24 - 8 * i));
    }
  };
  switch (s.kind) {
    case STREAM:
    case SECOND_SENDER:
      header(0x80, 33, seqOf(s.id), kSsrc);
      payloads.fill(s.id, d + 12);
      return 12 + kPayload;
    case FOREIGN_SSRC:
      header(0x80, 33, seqOf(s.id), kSsrc ^ 0xffff);
      std::memset(d + 12, 0xf0, kPayload);
      return 12 + kPayload;
    case WRONG_TYPE:
      header(0x80, 96, seqOf(s.id), kSsrc);
      std::memset(d + 12, 0x96, kPayload);
      return 12 + kPayload;
    case EMPTY:
      return 0;
    case MALFORMED:
      break;
  }
  // One datagram per failure row of the header checks, in their order.
  std::memset(d, 0, 200);
  switch (s.id) {
    case 0:  // shorter than the fixed header
      header(0x80, 33, 1, kSsrc);
      return 7;
    case 1:  // version 1
      header(0x40, 33, 1, kSsrc);
      return 100;
    case 2:  // version 3
      header(0xc0, 33, 1, kSsrc);
      return 100;
    case 3:  // padding count larger than the datagram allows
      header(0xa0, 33, 1, kSsrc);
      d[19] = 200;
      return 20;
    case 4:  // CSRC list does not fit
      header(0x8f, 33, 1, kSsrc);
      return 40;
    case 5:  // extension header does not fit
      header(0x90, 33, 1, kSsrc);
      return 14;
    default:  // extension body longer than the datagram
      header(0x90, 33, 1, kSsrc);
      d[14] = 0x03;
      d[15] = 0xe8;
      return 100;
  }
}

// ---- plumbing --------------------------------------------------------------------------------

int udpSocket() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  const int sndbuf = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  return fd;
}

long residentKiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
      resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Counts the messages that matter without keeping them (a million datagrams' worth of log
// lines would be the memory growth this test looks for).
struct MessageCounts {
  std::atomic<int64_t> invalidHeader{0}, wrongType{0}, foreignSsrc{0};
  static void sink(MM_LogLevel, const char* m, void* context) {
    auto* self = static_cast<MessageCounts*>(context);
    auto starts = [m](const char* prefix) {
      return std::strncmp(m, prefix, std::strlen(prefix)) == 0;
    };
    // Prefixes: a line that follows held-back ones ends with how many.
    if (starts("RTPParser:Dropping invalid packet received")) {
      self->invalidHeader.fetch_add(1, std::memory_order_relaxed);
    } else if (starts("RTPParser:Invalid payload type 96,expected is 33")) {
      self->wrongType.fetch_add(1, std::memory_order_relaxed);
    } else if (starts("RTPParser:Discarding packet as SSRC id is not matching")) {
      self->foreignSsrc.fetch_add(1, std::memory_order_relaxed);
    }
  }
};

// Installs the counting sink with the error level on, and restores both however the test ends.
class CountingSinkInstalled {
 public:
  explicit CountingSinkInstalled(MessageCounts* counts)
      : savedError_(MM_PRIO_ERROR.load()), previous_(MM_Log_SetSink(&MessageCounts::sink, counts)) {
    MM_PRIO_ERROR = 1;
  }
  ~CountingSinkInstalled() {
    MM_Log_SetSink(previous_, nullptr);
    MM_PRIO_ERROR = savedError_;
  }
  CountingSinkInstalled(const CountingSinkInstalled&) = delete;
  CountingSinkInstalled& operator=(const CountingSinkInstalled&) = delete;

 private:
  int savedError_;
  MM_LogSink previous_;
};

uint32_t soakPackets() {
  // RTPTS_SOAK_PACKETS shortens a local run; CI runs the full million.
  if (const char* env = std::getenv("RTPTS_SOAK_PACKETS")) {
    const long n = std::strtol(env, nullptr, 10);
    if (n >= 1000)
      return static_cast<uint32_t>(n);
  }
  return 1000000;
}

// The reader: a demuxer's loop over the port. It asks how much has arrived, seeks to its
// position and reads what is there in chunks of varying size, checking every byte.
class Reader {
 public:
  Reader(RTPStreamPort* port, const std::vector<uint32_t>& delivered, const PayloadMaker& payloads)
      : port_(port),
        delivered_(delivered),
        payloads_(payloads),
        total_(static_cast<long long>(delivered.size() * kPayload)) {}

  void run() {
    loop();
    failed_.store(!failure_.empty());
  }

  long long position() const { return position_.load(); }
  void stop() { stop_.store(true); }
  // The message is the reader thread's until it has been joined; failed() may be asked at any time.
  const std::string& failure() const { return failure_; }
  bool failed() const { return failed_.load(); }

 private:
  void loop() {
    std::mt19937 rng(777);
    std::vector<unsigned char> buf(64 * kTsPacket);
    auto lastProgress = Clock::now();
    while (position_.load() < total_ && !stop_.load()) {
      long long available = 0;
      port_->GetNumBytesAvailable(&available);
      const long long pos = position_.load();
      if (available <= pos) {
        if (Clock::now() - lastProgress > std::chrono::seconds(30)) {
          failure_ = "no new bytes for 30 s at offset " + std::to_string(pos);
          return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        continue;
      }
      const long long want = std::min<long long>(available - pos, 1 + rng() % buf.size());
      long long at = 0;
      port_->Seek(pos, 0, &at);
      int got = -1;
      port_->Read(buf.data(), static_cast<int>(want), &got);
      if (got != want) {
        failure_ = "read of " + std::to_string(want) + " at " + std::to_string(pos) + " gave " +
                   std::to_string(got);
        return;
      }
      if (!verify(pos, buf.data(), static_cast<size_t>(got)))
        return;
      position_.store(pos + got);
      lastProgress = Clock::now();
    }
  }

  bool verify(long long pos, const unsigned char* bytes, size_t n) {
    for (size_t done = 0; done < n;) {
      const long long x = pos + static_cast<long long>(done);
      const size_t index = static_cast<size_t>(x / kPayload);
      const size_t within = static_cast<size_t>(x % kPayload);
      if (index != cachedIndex_) {
        payloads_.fill(delivered_[index], expected_);
        cachedIndex_ = index;
      }
      const size_t piece = std::min(n - done, kPayload - within);
      if (std::memcmp(bytes + done, expected_ + within, piece) != 0) {
        size_t at = done;
        while (bytes[at] == expected_[within + at - done])
          ++at;
        const long long bad = pos + static_cast<long long>(at);
        failure_ = "byte mismatch in stream packet " + std::to_string(delivered_[index]) +
                   " at stream offset " + std::to_string(bad) + describeFound(bytes, n, pos, bad);
        return false;
      }
      done += piece;
    }
    return true;
  }

  // Which packet the bytes at stream offset `bad` came from, read from their TS packet's header
  // (bytes holds the stream from offset pos on).
  static std::string describeFound(const unsigned char* bytes,
                                   size_t n,
                                   long long pos,
                                   long long bad) {
    const long long start = bad - bad % static_cast<long long>(kPayload) % kTsPacket - pos;
    if (start < 0 || static_cast<size_t>(start) + 6 > n || bytes[start] != 0x47)
      return "; the bytes there are of no TS packet start";
    const unsigned char* ts = bytes + start;
    const uint32_t id = (static_cast<uint32_t>(ts[1]) << 24) |
                        (static_cast<uint32_t>(ts[2]) << 16) | (static_cast<uint32_t>(ts[3]) << 8) |
                        ts[4];
    return "; found stream packet " + std::to_string(id) + " TS " + std::to_string(ts[5]);
  }

  RTPStreamPort* port_;
  const std::vector<uint32_t>& delivered_;
  const PayloadMaker& payloads_;
  const long long total_;
  std::atomic<long long> position_{0};
  std::atomic<bool> stop_{false};
  std::string failure_;
  std::atomic<bool> failed_{false};
  unsigned char expected_[kPayload];
  size_t cachedIndex_ = SIZE_MAX;
};

RTPStatistics statsOf(const RTPStreamPort& port) {
  RTPStatistics s;
  std::memset(&s, 0, sizeof s);
  port.GetStatistics(&s);
  return s;
}

int tcpClient(int port) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
      return fd;
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // not listening yet
  }
  return -1;
}

bool sendAll(int fd, const unsigned char* p, size_t n) {
  while (n != 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0)
      return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The whole soak over UDP datagrams, or over one TCP connection with length-prefixed frames
// (which carry the malformed datagrams of any length without misaligning the stream).
void soak(bool tcp) {
  const uint32_t packets = soakPackets();
  Impairments imp;
  std::vector<uint32_t> delivered;
  const std::vector<Send> schedule = makeSchedule(packets, 0x5eed, tcp, &imp, &delivered);
  const PayloadMaker payloads;

  MessageCounts messages;
  const CountingSinkInstalled sinkInstalled(&messages);
  ResourceCheck resources;
  long rssWarm = 0, rssEnd = 0;
  RTPStatistics end{};
  std::string readerFailure;
  long long verified = 0;
  {
    RTPStreamPortOptions options;
    options.cacheSize = kCacheSize;
    options.receiveBufferSize = 8 << 20;
    options.tcp = tcp;
    options.tcpFraming = tcp ? android::RTP_TCP_FRAMING_RFC4571 : android::RTP_TCP_FRAMING_NONE;
    RTPStreamPort port(0, options);
    ASSERT_EQ(port.Start(), 0);
    const int localPort = port.GetLocalPort();
    ASSERT_GT(localPort, 0);

    const int mainSender = tcp ? tcpClient(localPort) : udpSocket();
    const int secondSender = tcp ? -1 : udpSocket();
    ASSERT_GE(mainSender, 0);
    Reader reader(&port, delivered, payloads);
    std::thread readerThread([&reader] { reader.run(); });
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(localPort));

    // Pacing: at most `window` datagrams in the socket buffer, and at most half the ring unread.
    RTPStatistics s = statsOf(port);
    const int64_t rcvbuf = s.socketReceiveBuffer > 0 ? s.socketReceiveBuffer : 212992;
    const int64_t window = std::max<int64_t>(16, std::min<int64_t>(2048, rcvbuf / 6000));
    constexpr size_t kBatch = 32;
    std::vector<unsigned char> storage(kBatch * 1400);
    std::vector<unsigned char> frames;
    frames.reserve(kBatch * 1400);
    mmsghdr msgs[kBatch];
    iovec iovs[kBatch];
    int64_t sent = 0;
    const auto started = Clock::now();
    bool stalled = false;

    for (size_t i = 0; i < schedule.size() && !stalled;) {
      // A batch: consecutive sends from one socket.
      const bool second = schedule[i].kind == SECOND_SENDER;
      size_t n = 0;
      while (n < kBatch && i + n < schedule.size() &&
             (schedule[i + n].kind == SECOND_SENDER) == second) {
        unsigned char* d = &storage[n * 1400];
        iovs[n] = {d, buildDatagram(schedule[i + n], payloads, d)};
        std::memset(&msgs[n], 0, sizeof msgs[n]);
        msgs[n].msg_hdr.msg_name = &to;
        msgs[n].msg_hdr.msg_namelen = sizeof to;
        msgs[n].msg_hdr.msg_iov = &iovs[n];
        msgs[n].msg_hdr.msg_iovlen = 1;
        ++n;
      }
      auto waitStart = Clock::now();
      for (;;) {
        s = statsOf(port);
        const int64_t inFlight = sent - s.datagramsReceived - s.emptyDatagrams;
        const int64_t unread = s.bytesReceived - reader.position();
        if (inFlight + static_cast<int64_t>(n) <= window && unread < kCacheSize / 2)
          break;
        if (reader.failed() || Clock::now() - waitStart > std::chrono::seconds(20)) {
          stalled = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
      if (stalled)
        break;
      size_t done = 0;
      if (tcp) {
        frames.clear();
        for (size_t k = 0; k < n; ++k) {
          const size_t len = iovs[k].iov_len;
          frames.push_back(static_cast<unsigned char>(len >> 8));
          frames.push_back(static_cast<unsigned char>(len));
          const unsigned char* d = static_cast<const unsigned char*>(iovs[k].iov_base);
          frames.insert(frames.end(), d, d + len);
        }
        if (sendAll(mainSender, frames.data(), frames.size()))
          done = n;
      }
      while (done < n) {
        const int r = sendmmsg(second ? secondSender : mainSender, msgs + done,
                               static_cast<unsigned>(n - done), 0);
        if (r <= 0)
          break;
        done += static_cast<size_t>(r);
      }
      if (done != n) {
        ADD_FAILURE() << "sending failed after " << sent << " datagrams";
        stalled = true;
        break;
      }
      sent += static_cast<int64_t>(n);
      i += n;
      if (rssWarm == 0 && i >= schedule.size() / 5)
        rssWarm = residentKiB();
    }
    EXPECT_FALSE(stalled) << "receiver or reader stopped keeping up, or sending failed; sent "
                          << sent;
    if (stalled)
      reader.stop();

    // Let the reader reach the end of the stream (bounded by its own 30 s no-progress cap).
    readerThread.join();
    readerFailure = reader.failure();
    verified = reader.position();
    rssEnd = residentKiB();
    end = statsOf(port);
    close(mainSender);
    if (secondSender >= 0)
      close(secondSender);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

    std::printf(
        "soak (%s): %lld datagrams sent in %.1f s (%u stream packets); impairments %lld: lost "
        "%lld, "
        "reordered pairs %lld, duplicated %lld, second sender %lld, foreign SSRC %lld, "
        "malformed %lld, wrong type %lld, empty %lld; %lld bytes verified; RSS %ld KiB after "
        "warm-up, %ld KiB at the end\n",
        tcp ? "TCP, framed" : "UDP", static_cast<long long>(sent), seconds, packets,
        static_cast<long long>(imp.total()), static_cast<long long>(imp.lost),
        static_cast<long long>(imp.reordered), static_cast<long long>(imp.duplicated),
        static_cast<long long>(imp.secondSender), static_cast<long long>(imp.foreignSsrc),
        static_cast<long long>(imp.malformed), static_cast<long long>(imp.wrongType),
        static_cast<long long>(imp.empty), verified, rssWarm, rssEnd);
  }
  std::printf(
      "soak: receiver counted %lld lost, %lld reordered, %lld late, %lld duplicates, %lld "
      "invalid, %lld from the second sender, %lld empty, %lld overwrite discards\n",
      static_cast<long long>(end.lost), static_cast<long long>(end.reordered),
      static_cast<long long>(end.late), static_cast<long long>(end.duplicates),
      static_cast<long long>(end.invalidPackets), static_cast<long long>(end.foreignSenderPackets),
      static_cast<long long>(end.emptyDatagrams), static_cast<long long>(end.overwriteDiscards));
  resources.expectAllReleased();

  // The stream read is the sent one minus the drops; the counters are what the sender did.
  const int64_t expectedBytes = static_cast<int64_t>(delivered.size() * kPayload);
  EXPECT_EQ(readerFailure, "");
  EXPECT_EQ(verified, expectedBytes);
  EXPECT_GE(static_cast<int64_t>(schedule.size()), packets == 1000000 ? 1000000 : 0);
  EXPECT_EQ(end.datagramsReceived + end.emptyDatagrams, static_cast<int64_t>(schedule.size()))
      << "datagrams lost before the receiver";
  EXPECT_EQ(end.bytesReceived, expectedBytes);
  EXPECT_EQ(end.lost, imp.lost);
  EXPECT_EQ(end.duplicates, imp.duplicated);
  EXPECT_EQ(end.late, 0) << "every swap is within the reorder queue";
  EXPECT_GT(end.reordered, 0);
  EXPECT_LE(end.reordered, imp.reordered);
  EXPECT_EQ(end.invalidPackets, imp.malformed + imp.foreignSsrc + imp.wrongType);
  EXPECT_EQ(end.foreignSenderPackets, imp.secondSender);
  EXPECT_EQ(end.emptyDatagrams, imp.empty);
  EXPECT_EQ(end.probationDiscards, 0);
  EXPECT_EQ(end.sequenceJumps, 0);
  EXPECT_EQ(end.sourceChanges, 0);
  EXPECT_EQ(end.overwriteDiscards, 0);
  EXPECT_EQ(end.queuedPackets, 0);

  // The log reports each kind of refusal; per-packet lines are rate-limited, so at most one each.
  EXPECT_GE(messages.invalidHeader.load(), imp.malformed != 0 ? 1 : 0);
  EXPECT_LE(messages.invalidHeader.load(), imp.malformed);
  EXPECT_GE(messages.wrongType.load(), imp.wrongType != 0 ? 1 : 0);
  EXPECT_LE(messages.wrongType.load(), imp.wrongType);
  EXPECT_GE(messages.foreignSsrc.load(), imp.foreignSsrc != 0 ? 1 : 0);
  EXPECT_LE(messages.foreignSsrc.load(), imp.foreignSsrc);

  // Flat memory: nothing grows per packet once the ring and buffers exist.
  EXPECT_LT(rssEnd - rssWarm, 4096) << "RSS grew after warm-up";
}

TEST(Soak, MillionImpairedDatagramsOverUdp) {
  soak(false);
}

TEST(Soak, MillionImpairedFramesOverTcp) {
  soak(true);
}

}  // namespace
