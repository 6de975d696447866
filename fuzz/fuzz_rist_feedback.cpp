// Fuzzes the RIST sender's feedback path: NACK datagrams from outside against a ring of held
// packets. The oracle is the work per datagram: lookups within the packets held, each held packet
// answered at most once, none within the hold-off, and the rate bound kept over the run.
//
// Input: ring size, first sequence number, packets stored before the first datagram, budget
// and hold-off; then datagrams, each with a time step and a few more packets stored first.
#include <algorithm>
#include <chrono>
#include <vector>

#include "RistFeedback.h"
#include "RistRetransmit.h"
#include "fuzz_support.h"

namespace {

using rtpts::AnswerCounts;
using rtpts::FeedbackRequests;
using rtpts::NackAnswer;
using rtpts::RetransmitBudget;
using rtpts::RetransmitRing;
using Clock = RetransmitRing::Clock;

constexpr uint32_t kSsrc = 0x12345678;

size_t packetLength(uint16_t sequence) {
  return 12 + sequence % 40;
}

void buildPacket(uint16_t sequence, uint8_t* out) {
  std::memset(out, 0, RetransmitRing::kMaxPacketBytes);
  out[0] = 0x80;
  out[1] = 33;
  out[2] = static_cast<uint8_t>(sequence >> 8);
  out[3] = static_cast<uint8_t>(sequence);
  for (size_t k = 12; k < packetLength(sequence); ++k)
    out[k] = static_cast<uint8_t>(sequence * 7 + k);
}

// The plain model: packets stored one after the other, the last `capacity` of them held.
struct Model {
  uint16_t first = 0;
  size_t stored = 0;
  size_t capacity = 1;
  std::vector<int64_t> lastAnswerMs = std::vector<int64_t>(65536, -1);
  bool held(uint16_t sequence) const {
    const size_t back = static_cast<uint16_t>(first + stored - 1 - sequence);
    return stored > 0 && back < std::min(stored, capacity);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  // Up to 4096 slots: larger rings follow the same rules and only cost the fuzzer time.
  const size_t capacity = size_t{1} << (in.u8() % 13);
  RetransmitRing ring(capacity);
  Model model;
  model.capacity = ring.capacity();
  model.first = in.u16();
  const size_t initial = in.u16() % 4096;
  const double perS = 1 + in.u8() * 40.0;
  const double burst = 1 + in.u8();
  RetransmitBudget budget(perS, burst);
  const auto holdOff = std::chrono::milliseconds(in.u8());
  int64_t nowMs = 1000;
  const int64_t startMs = nowMs;
  std::vector<uint8_t> packet(RetransmitRing::kMaxPacketBytes);
  auto storeNext = [&] {
    const uint16_t sequence = static_cast<uint16_t>(model.first + model.stored);
    buildPacket(sequence, packet.data());
    ring.store(sequence, packet.data(), packetLength(sequence),
               Clock::time_point(std::chrono::milliseconds(nowMs)));
    model.lastAnswerMs[sequence] = -1;
    model.stored++;
  };
  for (size_t k = 0; k < initial; ++k)
    storeNext();

  FeedbackRequests requests;
  requests.ranges.reserve(rtpts::kMaxFeedbackRanges);
  NackAnswer answer(rtpts::kMaxFeedbackRanges);
  std::vector<NackAnswer::Batch> batch(1);
  std::vector<int32_t> coverage(65537);
  std::vector<uint8_t> answeredNow(65536);
  uint64_t answeredTotal = 0;
  for (size_t guard = 0; guard < 16 && !in.empty(); ++guard) {
    nowMs += in.u8();
    for (size_t k = in.u8() % 8; k > 0; --k)
      storeNext();
    const size_t length =
        std::min<size_t>(in.u16() % (rtpts::kMaxFeedbackDatagram + 1), in.remaining());
    std::vector<uint8_t> datagram(length);
    for (uint8_t& b : datagram)
      b = in.u8();
    requests.clear();
    rtpts::decodeFeedback(datagram.data(), datagram.size(), kSsrc, &requests);
    FUZZ_CHECK(requests.ranges.size() <= rtpts::kMaxFeedbackRanges);

    // How often each number is asked for, by a difference array over the circle.
    std::fill(coverage.begin(), coverage.end(), 0);
    for (const rtpts::SequenceRange& r : requests.ranges) {
      const uint32_t end = uint32_t{r.start} + r.extra + 1;
      coverage[r.start]++;
      if (end <= 65536) {
        coverage[end]--;
      } else {
        coverage[65536]--;
        coverage[0]++;
        coverage[end - 65536]--;
      }
    }
    for (size_t q = 1; q < 65536; ++q)
      coverage[q] += coverage[q - 1];
    // What may go out: asked for, held, and not resent within the hold-off.
    uint64_t due = 0;
    const size_t held = std::min(model.stored, model.capacity);
    for (size_t back = 0; back < held; ++back) {
      const uint16_t q = static_cast<uint16_t>(model.first + model.stored - 1 - back);
      const bool resting =
          model.lastAnswerMs[q] >= 0 && nowMs - model.lastAnswerMs[q] < holdOff.count();
      due += coverage[q] > 0 && !resting;
    }

    const Clock::time_point now{std::chrono::milliseconds(nowMs)};
    AnswerCounts counts;
    answer.begin(requests, ring, &counts);
    std::fill(answeredNow.begin(), answeredNow.end(), 0);
    while (answer.next(&ring, now, Clock::time_point{}, holdOff, &budget, &batch[0], &counts)) {
      for (size_t k = 0; k < batch[0].count; ++k) {
        const uint8_t* p = batch[0].packets[k];
        const uint16_t s = static_cast<uint16_t>((p[2] << 8) | p[3]);
        FUZZ_CHECK(coverage[s] > 0);
        FUZZ_CHECK(model.held(s));
        FUZZ_CHECK(answeredNow[s] == 0);
        answeredNow[s] = 1;
        FUZZ_CHECK(batch[0].lengths[k] == packetLength(s));
        buildPacket(s, packet.data());
        FUZZ_CHECK(std::memcmp(p, packet.data(), packetLength(s)) == 0);
        FUZZ_CHECK(model.lastAnswerMs[s] < 0 || nowMs - model.lastAnswerMs[s] >= holdOff.count());
        model.lastAnswerMs[s] = nowMs;
      }
    }
    // The work of one datagram: no more lookups than packets the ring can hold, one answer per
    // held packet at most, and every number asked for accounted for once.
    FUZZ_CHECK(ring.span() <= ring.capacity());
    FUZZ_CHECK(counts.lookups <= ring.span());
    FUZZ_CHECK(counts.answered <= std::min(model.stored, model.capacity));
    FUZZ_CHECK(counts.requested == requests.requested());
    FUZZ_CHECK(counts.answered + counts.notHeld + counts.repeated + counts.rateRefused ==
               counts.requested);
    FUZZ_CHECK(counts.answered + counts.rateRefused == due);
    answeredTotal += counts.answered;
    // The token bucket: its burst, then its rate.
    const double elapsedS = static_cast<double>(nowMs - startMs) / 1000.0;
    FUZZ_CHECK(static_cast<double>(answeredTotal) <= burst + perS * elapsedS + 1e-6);
  }
  return 0;
}
