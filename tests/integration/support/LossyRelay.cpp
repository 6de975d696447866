// The lossy two-way relay: seeded drops, delay and jitter between a sender and a receiver.
#include "LossyRelay.h"

#include "LoopbackSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

// Bounds the search, so open() fails after a finite number of tries when no suitable group of
// ports is free.
constexpr int kBindAttempts = 200;
// Also the longest the loop goes without looking at stopping_ and its end time, so stop() need not
// wait for traffic.
constexpr int kMaxPollMs = 20;

// Steps the state and scrambles it, so one option seed yields a separate seed for each generator.
uint64_t splitMix(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

using loopback::bindUdp;
using loopback::boundPort;

void closeAll(std::vector<int>* fds) {
  for (int fd : *fds) {
    if (fd >= 0)
      close(fd);
  }
  fds->clear();
}

// An even ephemeral port P with P + every offset free, all bound.
bool bindEvenGroup(const std::vector<int>& offsets, std::vector<int>* fds, int* base) {
  for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
    int first = bindUdp(0);
    if (first < 0)
      return false;
    int port = boundPort(first);
    // The other ports are reached by adding offsets, so the base must leave room for the last and
    // largest: with offset 4, 65530 fits (65534) but 65532 does not (65536).
    if (port == 0 || port % 2 != 0 || port + offsets.back() > 65535) {
      close(first);
      continue;
    }
    fds->assign(1, first);
    for (size_t k = 1; k < offsets.size(); ++k) {
      int fd = bindUdp(port + offsets[k]);
      if (fd < 0)
        break;
      fds->push_back(fd);
    }
    if (fds->size() == offsets.size()) {
      *base = port;
      return true;
    }
    // A neighbour was taken: give the partial group back before trying another base.
    closeAll(fds);
  }
  return false;
}

}  // namespace

LossDecider::LossDecider(const LossModel& model, uint64_t seed) : model_(model), rng_(seed) {}

// mt19937_64's output is fixed by the standard, unlike the distributions: 53 bits of it make
// the same uniform double everywhere.
bool LossDecider::chance(double probability) {
  // Returns without drawing, so a zero probability does not advance the generator.
  if (probability <= 0)
    return false;
  // u lies in [0, 1), so a probability of 1 hits on every draw.
  double u = static_cast<double>(rng_() >> 11) * (1.0 / 9007199254740992.0);
  return u < probability;
}

bool LossDecider::drop() {
  // Both draws are made every time, so the state's walk does not depend on the losses.
  bool random = chance(model_.rate);
  bool burst = bad_ && chance(model_.badLoss);
  // The state changes after the burst decision, so a datagram that turns it bad is not itself
  // exposed to badLoss; the next one is.
  bad_ = bad_ ? !chance(model_.badToGood) : chance(model_.goodToBad);
  return random || burst;
}

LossyRelay::LossyRelay(LossyRelayOptions options) : options_(std::move(options)) {
  offsets_ = options_.fecPorts ? std::vector<int>{0, 1, 2, 4} : std::vector<int>{0, 1};
  // Two seeds are taken per channel whether or not its link is overridden, so overriding one
  // channel leaves the others' random sequences as they were. Adding the FEC ports does shift the
  // seeds of the channels towards the sender.
  uint64_t state = options_.seed;
  for (int direction = 0; direction < 2; ++direction) {
    for (int offset : offsets_) {
      LinkProfile link = direction == 0 ? options_.toReceiver : options_.toSender;
      // An entry replaces the direction's whole profile, not single fields; the last match wins.
      for (const auto& special : options_.channels) {
        if (static_cast<int>(special.first.direction) == direction &&
            special.first.portOffset == offset) {
          link = special.second;
        }
      }
      uint64_t lossSeed = splitMix(&state);
      uint64_t jitterSeed = splitMix(&state);
      channels_.push_back(Channel{link, LossDecider(link.loss, lossSeed),
                                  std::mt19937_64(jitterSeed), Clock::time_point{}});
    }
  }
  senderHosts_.assign(offsets_.size(), 0);
  // Port 0 marks a stream on which the sender has not been heard yet; deliver() tests for it.
  senderSourcePorts_.assign(offsets_.size(), 0);
}

LossyRelay::~LossyRelay() {
  // The worker polls these sockets, so it must be joined before they are closed.
  stop();
  closeAll(&senderFds_);
  closeAll(&receiverFds_);
}

bool LossyRelay::open(int receiverPort) {
  if (!senderFds_.empty() || receiverPort <= 0)
    return false;
  receiverPort_ = receiverPort;
  // Two groups, so the socket a datagram arrives on tells its direction. If the second group
  // fails, the first is closed too and open() may be tried again.
  if (!bindEvenGroup(offsets_, &senderFds_, &senderPorts_[0]) ||
      !bindEvenGroup(offsets_, &receiverFds_, &receiverPorts_[0])) {
    closeAll(&senderFds_);
    closeAll(&receiverFds_);
    return false;
  }
  // Started last: the loop reads the sockets and ports without the lock.
  worker_ = std::thread(&LossyRelay::loop, this);
  return true;
}

LossyRelay::Channel& LossyRelay::channel(RelayDirection direction, size_t stream) {
  // Channels lie by direction, then by stream, as the constructor pushed them: with four offsets,
  // stream 2 towards the sender is 1 * 4 + 2 = 6.
  return channels_[static_cast<size_t>(direction) * offsets_.size() + stream];
}

// Socket index i < streams is the sender-facing socket of stream i, the rest face the receiver.
void LossyRelay::receive(size_t socketIndex, Clock::time_point now) {
  const size_t streams = offsets_.size();
  const bool fromSender = socketIndex < streams;
  const size_t stream = fromSender ? socketIndex : socketIndex - streams;
  const int fd = fromSender ? senderFds_[stream] : receiverFds_[stream];
  // Larger than any UDP payload, so no datagram is cut short.
  uint8_t buffer[65536];
  sockaddr_in from{};
  socklen_t fromLen = sizeof from;
  ssize_t n = recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                       &fromLen);
  if (n < 0)
    return;
  const RelayDirection direction =
      fromSender ? RelayDirection::ToReceiver : RelayDirection::ToSender;
  RelayRecord record;
  record.bytes.assign(buffer, buffer + n);
  record.channel = RelayChannel{direction, offsets_[stream]};
  record.arrival = now;
  Channel& ch = channel(direction, stream);
  record.spared = ch.link.spare && ch.link.spare(record.bytes);
  const bool cut = !record.spared && ch.link.cut && ch.link.cut(record.bytes);
  // A spared or cut datagram never reaches the decider, so it does not advance the loss sequence.
  record.dropped = cut || (!record.spared && ch.decider.drop());
  Clock::time_point due = now + ch.link.delay;
  if (ch.link.jitter.count() > 0) {
    // Adds 0 to count - 1 microseconds. It is drawn for dropped datagrams too, so the jitter
    // sequence does not depend on the losses.
    due +=
        std::chrono::microseconds(ch.jitterRng() % static_cast<uint64_t>(ch.link.jitter.count()));
  }
  if (ch.link.keepOrder)
    due = std::max(due, ch.lastDue);
  std::lock_guard<std::mutex> lock(mutex_);
  if (fromSender) {
    // Noted for dropped datagrams as well, and renewed each time, so replies follow a sender that
    // changes its source port.
    senderHosts_[stream] = from.sin_addr.s_addr;
    senderSourcePorts_[stream] = from.sin_port;
  }
  if (!record.dropped) {
    ch.lastDue = due;
    // Holds the index the record gets from the push_back below, under the same lock. Records are
    // only appended, so the index stays valid.
    queue_.push_back(Pending{due, order_++, records_.size()});
    std::push_heap(queue_.begin(), queue_.end(), std::greater<Pending>());
  }
  records_.push_back(std::move(record));
  changed_.notify_all();
}

void LossyRelay::deliver(const Pending& pending) {
  std::unique_lock<std::mutex> lock(mutex_);
  RelayRecord& record = records_[pending.record];
  const size_t stream = static_cast<size_t>(
      std::find(offsets_.begin(), offsets_.end(), record.channel.portOffset) - offsets_.begin());
  sockaddr_in to{};
  int fd = -1;
  if (record.channel.direction == RelayDirection::ToReceiver) {
    to = loopback::address(receiverPort_ + record.channel.portOffset);
    // Sent from the receiver-facing socket, so that what the receiver answers to this source comes
    // back to the relay.
    fd = receiverFds_[stream];
  } else {
    // Back to where the sender sends this stream from; before it has, next to its RTP port.
    if (senderSourcePorts_[stream] != 0) {
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = senderHosts_[stream];
      to.sin_port = senderSourcePorts_[stream];
    } else if (senderSourcePorts_[0] != 0) {
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = senderHosts_[0];
      // The stored port is in network order, so it is converted before adding: RTP from 5000 puts
      // offset 1 at 5001.
      to.sin_port = htons(static_cast<uint16_t>(ntohs(senderSourcePorts_[0]) + offsets_[stream]));
    } else {
      return;  // nobody to send it to yet: it stays recorded as not delivered
    }
    fd = senderFds_[stream];
  }
  std::vector<uint8_t> bytes = record.bytes;
  // Sending works on a copy with the lock released, so threads reading the records are not held
  // up.
  lock.unlock();
  bool sent = sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to) == static_cast<ssize_t>(bytes.size());
  lock.lock();
  records_[pending.record].delivered = sent;
  records_[pending.record].delivery = Clock::now();
  changed_.notify_all();
}

void LossyRelay::loop() {
  std::vector<pollfd> fds;
  for (int fd : senderFds_)
    fds.push_back({fd, POLLIN, 0});
  for (int fd : receiverFds_)
    fds.push_back({fd, POLLIN, 0});
  const Clock::time_point end = Clock::now() + options_.maxDuration;
  size_t seen = 0;
  while (!stopping_.load() && seen < options_.maxDatagrams) {
    Clock::time_point now = Clock::now();
    if (now >= end)
      break;
    // Deliver what is due, then wait for a datagram or the next due time, whichever is first.
    while (!queue_.empty() && queue_.front().due <= now) {
      std::pop_heap(queue_.begin(), queue_.end(), std::greater<Pending>());
      Pending due = queue_.back();
      queue_.pop_back();
      deliver(due);
    }
    int waitMs = kMaxPollMs;
    if (!queue_.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(queue_.front().due - now);
      // Rounded up to whole milliseconds: 1500 us waits 2 ms. Rounding down would turn the last
      // fraction into a busy loop of zero waits.
      waitMs = static_cast<int>(std::min<int64_t>(kMaxPollMs, (left.count() + 999) / 1000));
    }
    if (poll(fds.data(), fds.size(), waitMs) <= 0)
      continue;
    now = Clock::now();
    for (size_t i = 0; i < fds.size() && seen < options_.maxDatagrams; ++i) {
      if ((fds[i].revents & POLLIN) == 0)
        continue;
      // One datagram per ready socket and pass, so a burst on one socket delays neither the others
      // nor deliveries that fall due.
      receive(i, now);
      ++seen;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Ends the waits early, since no more records will come. Datagrams still queued here are not
  // sent.
  finished_ = true;
  changed_.notify_all();
}

bool LossyRelay::waitFor(const std::function<bool(const std::vector<RelayRecord>&)>& done,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // done runs with the mutex held, so it must not call back into the relay's locking methods. It
  // is asked again after the wait, so a finished relay still gives true if the condition holds.
  return changed_.wait_for(lock, timeout, [&] { return done(records_) || finished_; }) &&
         done(records_);
}

bool LossyRelay::waitUntilQuiet(std::chrono::milliseconds quiet,
                                std::chrono::milliseconds timeout) const {
  const Clock::time_point deadline = Clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    Clock::time_point last{};
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
      // Only traffic towards the receiver counts; feedback going back to the sender does not break
      // the quiet.
      if (it->channel.direction == RelayDirection::ToReceiver) {
        last = it->arrival;
        break;
      }
    }
    const Clock::time_point now = Clock::now();
    if (last != Clock::time_point{} && now - last >= quiet)
      return true;
    // Tested after the quiet check, so a finished relay whose last datagram is old enough still
    // returns true.
    if (now >= deadline || finished_)
      return false;
    // Woken early by any datagram; otherwise it is the quiet time that has to pass.
    Clock::time_point until = last == Clock::time_point{} ? deadline : last + quiet;
    changed_.wait_until(lock, std::min(deadline, until));
  }
}

void LossyRelay::stop() {
  // Harmless to repeat. The sockets stay open until destruction, so a stopped relay cannot be
  // opened again.
  stopping_.store(true);
  if (worker_.joinable())
    worker_.join();
}

std::vector<RelayRecord> LossyRelay::records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

std::vector<RelayRecord> LossyRelay::records(RelayDirection direction, int portOffset) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<RelayRecord> chosen;
  for (const RelayRecord& record : records_) {
    // Dropped and undelivered datagrams are included, in arrival order.
    if (record.channel.direction == direction && record.channel.portOffset == portOffset) {
      chosen.push_back(record);
    }
  }
  return chosen;
}

int LossyRelay::senderSourcePort(int portOffset) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t k = 0; k < offsets_.size(); ++k) {
    // In host order; 0 while nothing has come from the sender on this stream, as for an offset the
    // relay does not carry.
    if (offsets_[k] == portOffset) return ntohs(senderSourcePorts_[k]);
  }
  return 0;
}
