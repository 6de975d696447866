// Allocation-failure walk: every resource acquisition of construction and start fails once, in
// turn; each object must report that failure as documented, keep working where it can, and
// give back everything when destroyed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LogCapture.h"
#include "RTPParser.h"
#include "RTPStreamPort.h"
#include "ResourceCheck.h"
#include "datasource_test_support.h"
#include "mm_test.h"
#include "parser_test_support.h"

namespace {

using android::RTPDataSource;
using android::RTPParser;
using parser_test::datagram;
using parser_test::ParserPtr;

constexpr unsigned int kRing = 64 * 1316;
constexpr int64_t kSlots = 20;

// Payload of sequence number s: distinct per packet, so a misplaced packet shows.
std::vector<uint8_t> payloadOf(uint16_t s) {
  std::vector<uint8_t> p(1316);
  for (size_t i = 0; i < p.size(); ++i)
    p[i] = static_cast<uint8_t>((s * 7u + i) % 251u);
  return p;
}

// 100, then 102..122 (a gap: every one is queued until 20 wait), 101 too late, 123 in order.
// Whenever the queue is released, the stream is 100, 102..123.
std::vector<uint16_t> gappedArrivals() {
  std::vector<uint16_t> seqs{100};
  for (uint16_t s = 102; s <= 122; ++s)
    seqs.push_back(s);
  seqs.push_back(101);
  seqs.push_back(123);
  return seqs;
}

std::vector<uint8_t> expectedStream() {
  std::vector<uint8_t> out;
  for (uint16_t s : gappedArrivals()) {
    if (s == 101)
      continue;
    const std::vector<uint8_t> p = payloadOf(s);
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// Feeds the gapped arrivals and checks the ring holds exactly the expected stream.
void expectStreamSurvives(RTPParser* parser) {
  for (uint16_t s : gappedArrivals()) {
    std::vector<uint8_t> d = datagram(s, payloadOf(s));
    parser->processRTPPacket(d.data(), static_cast<unsigned>(d.size()));
  }
  const std::vector<uint8_t> want = expectedStream();
  ASSERT_EQ(parser->getNumBytesAvailable(), static_cast<long long>(want.size()));
  std::vector<uint8_t> got(want.size());
  ASSERT_EQ(parser->read(0, got.data(), static_cast<unsigned>(got.size())),
            static_cast<int>(want.size()));
  EXPECT_TRUE(got == want) << "stream bytes differ";
}

// What failing the k-th acquisition of create() + allocatePayloadBuffer() must print, in the
// order the parser acquires: 20 reorder slots, critical section, signal queue, signal, the
// probation candidates', the held jump's and the source watch's memory, ring.
constexpr int64_t kParserSites = kSlots + 6;  // before the ring
const char* parserFailureMessage(int64_t k) {
  if (k <= kSlots)
    return nullptr;  // slots are not checked at construction
  if (k == kSlots + 1)
    return "RTPParser:Error in CS creation";
  if (k <= kSlots + 3)
    return "RTPParser:error in creating signal queue";
  if (k <= kParserSites)
    return nullptr;  // without them sources lock at once and jumps are dropped
  return "RTPParser:Error in payload buffer memory allocation";
}

int64_t parserAcquisitions() {
  LogCapture quiet;
  ResourceCheck clean;
  ParserPtr parser = parser_test::makeParser(kRing);
  return clean.acquisitions();
}

TEST(ParserAllocationWalk, EveryAcquisitionOfCreateAndRingFailsCleanly) {
  const int64_t sites = parserAcquisitions();
  ASSERT_EQ(sites, kParserSites + 1)
      << "20 slots, lock, signal queue, signal, probation, jump, source watch, ring";

  for (int64_t k = 1; k <= sites; ++k) {
    SCOPED_TRACE("failing acquisition " + std::to_string(k));
    ResourceCheck check;
    {
      LogCapture log;
      parser_test::debugDir();
      MM_Test_FailAllocation(k);
      ParserPtr parser(RTPParser::create(33));
      ASSERT_NE(parser, nullptr) << "construction has no failure result";
      const int allocated = parser->allocatePayloadBuffer(kRing);
      MM_Test_FailAllocation(0);

      const char* message = parserFailureMessage(k);
      if (message != nullptr) {
        EXPECT_EQ(log.count(message), 1u) << message;
      }
      if (k == sites) {
        EXPECT_EQ(allocated, -12);
      } else {
        ASSERT_EQ(allocated, 0);
        expectStreamSurvives(parser.get());
      }
    }
    check.expectAllReleased();
  }
}

// A slot that failed at construction is tried once more when the queue reaches it; when that
// fails too, the queue is released at once instead of copying into a null slot.
TEST(ParserAllocationWalk, SlotMissingAtQueueTimeReleasesTheQueueEarly) {
  for (int64_t slot = 0; slot < kSlots; ++slot) {
    SCOPED_TRACE("slot " + std::to_string(slot));
    ResourceCheck check;
    {
      LogCapture log;
      parser_test::debugDir();
      MM_Test_FailAllocation(slot + 1);
      ParserPtr parser(RTPParser::create(33));
      ASSERT_EQ(parser->allocatePayloadBuffer(kRing), 0);
      MM_Test_FailAllocation(1);  // the retry at queue time
      expectStreamSurvives(parser.get());
      MM_Test_FailAllocation(0);
      EXPECT_EQ(log.countPrefix("RTPParser:reorder slot " + std::to_string(slot) +
                                " has no memory; releasing the queue"),
                1u);
    }
    check.expectAllReleased();
  }
}

// ---- the receiver and the stream port ----

// Acquisitions of a receiver's construction and start, in order: the parser's (slots, lock,
// signal queue, signal), the worker's signal queue and two signals, the datagram buffer, the
// worker thread, then at start the batch receive's buffers and the ring.
struct ReceiverSite {
  const char* message;  // printed once when this acquisition fails; null: none
  bool initialized;     // construction still ends in a usable receiver
  bool starts;
  bool ringFailed;      // the parser's ring is the one refused, and the parser says so too
};

ReceiverSite receiverSite(int64_t k) {
  if (k <= kParserSites)
    return {parserFailureMessage(k), true, true, false};
  if (k <= kParserSites + 3)
    return {"RTPDataSource:error in creating signal queue", false, false, false};
  if (k == kParserSites + 4)
    return {"RTPDataSource:Error in allocating RTP Packet buffer", false, false, false};
  if (k == kParserSites + 5)
    return {"RTPDataSource:Error in creating thread", false, false, false};
  if (k == kParserSites + 6)
    return {"RTPDataSource:start refused: no memory for a batch of 32 datagrams", true, false, false};
  return {"RTPDataSource:Error at allocating payload buffer", true, false, true};
}
constexpr int64_t kReceiverSites = kParserSites + 7;

// Runs `run` once per site with that acquisition failing; `run` constructs, starts, cancels
// the failure (MM_Test_FailAllocation(0)) and checks what the host sees. The site's message and
// the release of everything are checked here.
template <typename Run>
void walkReceiverSites(Run run) {
  for (int64_t k = 1; k <= kReceiverSites; ++k) {
    SCOPED_TRACE("failing acquisition " + std::to_string(k));
    const ReceiverSite site = receiverSite(k);
    ResourceCheck check;
    {
      LogCapture log;
      MM_Test_FailAllocation(k);
      run(site, log);
      MM_Test_FailAllocation(0);
      if (site.message != nullptr) {
        EXPECT_EQ(log.count(site.message), 1u) << site.message;
      }
    }
    check.expectAllReleased();
  }
}

// Three packets sent to the receiver's port must come out of it, byte for byte.
void expectReceiverDelivers(int port, const std::function<std::vector<unsigned char>()>& read) {
  rx_test::UdpPeer sender(port);
  for (uint64_t k = 0; k < 3; ++k)
    sender.send(rx_test::streamPacket(k));
  EXPECT_TRUE(read() == rx_test::expectedStream({0, 1, 2})) << "stream lost after the failure";
}

TEST(ReceiverAllocationWalk, EveryAcquisitionOfConstructionAndStartFailsCleanly) {
  rx_test::DebugPathsInTempDir paths;
  {
    LogCapture quiet;
    ResourceCheck clean;
    RTPDataSource source(0, 33, 0);
    android::RTPDataSourceTestPeer(&source).setReceiveTimeoutMs(20);
    android::RTPDataSourceTestPeer(&source).reapplySocketTimeout();
    ASSERT_EQ(source.start(), 0);
    ASSERT_EQ(clean.acquisitions(), kReceiverSites);
  }

  walkReceiverSites([](const ReceiverSite& site, LogCapture& log) {
    rx_test::SourcePtr source(new RTPDataSource(0, 33, 0));
    android::RTPDataSourceTestPeer peer(source.get());
    peer.setReceiveTimeoutMs(20);  // a fetching worker then stops at once
    peer.reapplySocketTimeout();
    EXPECT_EQ(source->initCheck(), site.initialized ? 0 : -19);
    const int started = source->start();
    MM_Test_FailAllocation(0);
    if (!site.initialized) {
      EXPECT_EQ(started, -1);
      EXPECT_EQ(log.count("RTPDataSource:Invalid component state 0 for start"), 1u);
      long long size = 12345;
      EXPECT_EQ(source->getSize(&size), -1);
      EXPECT_EQ(size, 12345);
    } else if (!site.starts) {
      EXPECT_EQ(started, -1);
      EXPECT_EQ(log.count("RTPParser:Error in payload buffer memory allocation"),
                site.ringFailed ? 1u : 0u);
    } else {
      ASSERT_EQ(started, 0);
      ASSERT_TRUE(rx_test::waitForState(*source, RTPDataSource::STATE_FETCHING));
      expectReceiverDelivers(source->getLocalPort(), [&] {
        return rx_test::readWhenThere(*source, 0, 3 * rx_test::kPayload);
      });
    }
  });
}

// The port adds no acquisition of its own (its receiver is made with new), and answers the
// host with 1 wherever its receiver failed.
TEST(StreamPortAllocationWalk, EveryAcquisitionOfConstructionAndStartFailsCleanly) {
  rx_test::DebugPathsInTempDir paths;
  {
    LogCapture quiet;
    ResourceCheck clean;
    RTPStreamPort port(0);
    RTPStreamPortTestPeer(&port).shortenReceiveTimeout();
    ASSERT_EQ(port.Start(), 0);
    ASSERT_EQ(clean.acquisitions(), kReceiverSites);
  }

  walkReceiverSites([](const ReceiverSite& site, LogCapture&) {
    auto port = std::make_unique<RTPStreamPort>(0);
    RTPStreamPortTestPeer(port.get()).shortenReceiveTimeout();
    const video::PortStatus started = port->Start();
    MM_Test_FailAllocation(0);
    long long available = 777;
    if (!site.initialized) {
      EXPECT_EQ(started, 1);
      EXPECT_EQ(port->GetNumBytesAvailable(&available), 1);
      EXPECT_EQ(available, 777);
    } else if (!site.starts) {
      EXPECT_EQ(started, 1);
      EXPECT_EQ(port->GetNumBytesAvailable(&available), 0);
      EXPECT_EQ(available, 0);
    } else {
      ASSERT_EQ(started, 0);
      android::RTPDataSource* receiver = RTPStreamPortTestPeer(port.get()).receiver();
      ASSERT_TRUE(rx_test::waitForState(*receiver, RTPDataSource::STATE_FETCHING));
      expectReceiverDelivers(port->GetLocalPort(), [&] {
        return rx_test::readThroughPort(*port, 3 * rx_test::kPayload);
      });
    }
  });
}

}  // namespace
