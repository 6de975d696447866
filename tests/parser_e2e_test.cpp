// End to end: a shuffled, lossy, duplicated datagram sequence becomes the stream in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "LogCapture.h"
#include "parser_test_support.h"

namespace {

using namespace parser_test;

constexpr size_t kPayload = 188 * 2;

// Payload of sequence number s: bytes that tell which packet and which position they are.
std::vector<uint8_t> payloadOf(uint16_t s) {
  std::vector<uint8_t> v(kPayload);
  for (size_t i = 0; i < kPayload; ++i) v[i] = static_cast<uint8_t>(s * 31 + i);
  return v;
}

TEST(ParserEndToEnd, ShuffledLossyDuplicatedStreamIsDeliveredInOrder) {
  constexpr uint16_t kFirst = 65400;  // crosses the wrap
  constexpr int kCount = 600;
  std::mt19937 rng(20240611);
  std::vector<uint16_t> sent;
  std::set<uint16_t> lost;
  for (int i = 0; i < kCount; ++i) {
    const uint16_t s = static_cast<uint16_t>(kFirst + i);
    if (i > 0 && i % 29 == 0) {
      lost.insert(s);
      continue;
    }
    sent.push_back(s);
  }
  // Local reordering: neighbours swapped, and a few packets held back by up to 6 places.
  for (size_t i = 1; i + 1 < sent.size(); i += 7) std::swap(sent[i], sent[i + 1]);
  for (size_t i = 3; i + 6 < sent.size(); i += 41) std::rotate(sent.begin() + i,
                                                               sent.begin() + i + 1,
                                                               sent.begin() + i + 6);
  // Duplicates: some right after the original, some much later.
  std::vector<uint16_t> arrivals;
  for (size_t i = 0; i < sent.size(); ++i) {
    arrivals.push_back(sent[i]);
    if (i % 17 == 5) arrivals.push_back(sent[i]);
    if (i % 53 == 9 && i >= 30) arrivals.push_back(sent[i - 30]);
  }

  ParserPtr p = makeParser(1 << 20);
  LogCapture quiet(false, false, false);
  std::map<uint16_t, int> firstResult;
  int refusedLate = 0;
  int invalid = 0;
  for (uint16_t s : arrivals) {
    const int r = feed(p.get(), datagram(s, payloadOf(s), 0xCAFE, s * 3000u));
    if (r == -1) ++refusedLate;
    if (firstResult.count(s) == 0) firstResult[s] = r;
  }
  // Noise that must change nothing: a foreign source and a broken header.
  if (feed(p.get(), datagram(static_cast<uint16_t>(kFirst + kCount), payloadOf(0), 0xBAD)) == -2)
    ++invalid;
  unsigned char broken[12] = {0x40};
  if (p->processRTPPacket(broken, 12) == -2) ++invalid;
  p->flushRTPPacketsQueue();  // as the receiver does at close

  // Delivered: every packet whose first copy was accepted, in sequence (not arrival) order.
  std::vector<uint16_t> delivered;
  for (int i = 0; i < kCount; ++i) {
    const uint16_t s = static_cast<uint16_t>(kFirst + i);
    auto it = firstResult.find(s);
    if (it != firstResult.end() && it->second == 0) delivered.push_back(s);
  }
  std::vector<uint8_t> expected;
  for (uint16_t s : delivered) {
    const std::vector<uint8_t> b = payloadOf(s);
    expected.insert(expected.end(), b.begin(), b.end());
  }
  ASSERT_EQ(p->getNumBytesAvailable(), static_cast<long long>(expected.size()));
  std::vector<uint8_t> stream(expected.size());
  ASSERT_EQ(p->read(0, stream.data(), static_cast<unsigned>(stream.size())),
            static_cast<int>(stream.size()));
  EXPECT_EQ(stream, expected);
  EXPECT_EQ(delivered.front(), kFirst);
  EXPECT_EQ(delivered.back(), static_cast<uint16_t>(kFirst + kCount - 1));

  android::RTPStatistics st;
  p->getStatistics(&st);
  EXPECT_EQ(st.totalPackets, static_cast<int64_t>(arrivals.size()) + 2);
  EXPECT_EQ(st.invalidPackets, invalid);
  EXPECT_EQ(invalid, 2);
  EXPECT_EQ(st.outOfOrderPackets, refusedLate);
  // Every arrival is delivered once, refused as late, or dropped as a queued duplicate.
  EXPECT_EQ(static_cast<int64_t>(delivered.size()) + st.outOfOrderPackets + st.duplicatePackets,
            static_cast<int64_t>(arrivals.size()));
  // The gaps counted are exactly the numbers missing between the first and the last delivered.
  const int64_t span = static_cast<uint16_t>(delivered.back() - delivered.front()) + 1;
  EXPECT_EQ(st.droppedPackets, span - static_cast<int64_t>(delivered.size()));
  EXPECT_EQ(st.droppedPackets, static_cast<int64_t>(lost.size()) +
                                   static_cast<int64_t>(sent.size() - delivered.size()));
  EXPECT_EQ(st.overwriteDiscards, 0);
  EXPECT_GT(st.duplicatePackets, 0);
  EXPECT_GT(st.outOfOrderPackets, 0);
}

// The same datagrams in order give the same stream when nothing is reordered beyond reach.
TEST(ParserEndToEnd, InOrderAndLocallyShuffledGiveTheSameStream) {
  std::vector<uint16_t> order;
  for (uint16_t s = 1; s <= 200; ++s) order.push_back(s);
  std::vector<uint16_t> shuffled = order;
  // The first datagram received starts the stream, so it stays first.
  for (size_t i = 1; i + 1 < shuffled.size(); i += 5) std::swap(shuffled[i], shuffled[i + 1]);
  std::vector<std::vector<uint8_t>> streams;
  for (const std::vector<uint16_t>* seqs : {&order, &shuffled}) {
    ParserPtr p = makeParser(1 << 20);
    LogCapture quiet(false, false, false);
    for (uint16_t s : *seqs) feed(p.get(), datagram(s, payloadOf(s)));
    p->flushRTPPacketsQueue();
    std::vector<uint8_t> out(static_cast<size_t>(p->getNumBytesAvailable()));
    p->read(0, out.data(), static_cast<unsigned>(out.size()));
    streams.push_back(out);
  }
  EXPECT_EQ(streams[0].size(), 200 * kPayload);
  EXPECT_EQ(streams[0], streams[1]);
}

}  // namespace
