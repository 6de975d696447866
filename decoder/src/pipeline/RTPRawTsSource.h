// Source selection for datagrams without an SSRC: which sender of bare TS packets is the stream
// (probation, takeover after a silence), and which framing AUTO takes. No sockets, threads or
// clock of its own: the caller passes the time.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "pipeline/RTPTsFraming.h"

namespace android {

class RTPRawTsSource {
 public:
  static constexpr unsigned int CANDIDATES = 4;
  // A candidate holds one whole datagram, as long as a receive can take.
  static constexpr unsigned int HELD_CAPACITY = 65536;

  RTPRawTsSource();
  ~RTPRawTsSource();
  RTPRawTsSource(const RTPRawTsSource&) = delete;
  RTPRawTsSource& operator=(const RTPRawTsSource&) = delete;

  // Gets the memory for the held datagrams. Without it (false) a sender is taken on its first
  // datagram, as before there was probation.
  bool init();

  enum Verdict {
    TAKE,     // from the locked sender
    HELD,     // kept on probation; nothing to do yet
    PASSED,   // a second datagram of a candidate that agrees with the first: see takeOldest
    FOREIGN,  // another sender while the locked one is live (for good without a timeout)
  };
  struct Decision {
    Verdict verdict;
    unsigned int discarded;  // held datagrams this offer gave up: they will never be taken
    bool tookOver;           // PASSED in place of a locked sender that fell silent
    int64_t silentUs;        // with tookOver: how long that sender had been silent
  };

  // Offers a datagram of the given kind (RTP_GUESS_RAW_TS: whole TS packets; RTP_GUESS_RTP:
  // RTP carrying them, which only AUTO offers). A candidate is one sender and one kind; it
  // passes on its second datagram. A bare TS candidate that passes becomes the locked sender;
  // an RTP one locks nothing (the RTP path follows its sources itself). Once the locked sender
  // has been silent for timeoutMs (0: never), other senders are candidates again.
  Decision offer(const unsigned char* data,
                 unsigned int length,
                 const sockaddr_storage* from,
                 RTPFramingGuess kind,
                 int64_t nowUs,
                 uint32_t timeoutMs);

  struct Held {
    unsigned char* data;
    unsigned int length;
    RTPFramingGuess kind;
    const sockaddr_storage* from;
  };
  // After PASSED, before the next offer: the datagrams held, oldest first, the passing
  // candidate's first one among them. Each stays valid until the next call.
  bool takeOldest(Held* held);

  bool locked() const { return locked_; }
  const sockaddr_storage& sender() const { return sender_; }
  // After a takeover: the sender that fell silent.
  const sockaddr_storage& previousSender() const { return previous_; }

 private:
  struct Candidate {
    bool used;
    RTPFramingGuess kind;
    sockaddr_storage origin;
    unsigned char* storage;
    unsigned int length;
    uint32_t order;  // arrival order, for giving them back oldest first and replacing the stalest
  };
  unsigned int forgetCandidates();
  Decision pass(const sockaddr_storage* from,
                RTPFramingGuess kind,
                int64_t nowUs,
                unsigned int discarded);

  Candidate candidates_[CANDIDATES];
  unsigned char* memory_;
  uint32_t clock_;
  unsigned int heldCount_;
  bool draining_;
  bool locked_;
  sockaddr_storage sender_;
  sockaddr_storage previous_;
  int64_t lastHeardUs_;
};

}  // namespace android
