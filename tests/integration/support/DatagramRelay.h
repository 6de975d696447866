// A loopback UDP relay that records every datagram a sender puts on the wire and forwards it
// to the receiver under test, so a test compares what arrived with what was actually sent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

struct CapturedDatagram {
  std::vector<uint8_t> bytes;
  std::chrono::steady_clock::time_point arrival;
};

class DatagramRelay {
 public:
  DatagramRelay() = default;
  ~DatagramRelay();
  DatagramRelay(const DatagramRelay&) = delete;
  DatagramRelay& operator=(const DatagramRelay&) = delete;

  // Binds 127.0.0.1 on a port P whose neighbour P+1 is bound too, as the sink for the RTCP a
  // sender sends there, and starts relaying. forwardPort 0 only records.
  bool open(int forwardPort);
  // Before open: the RTP datagrams (by arrival index from 0) recorded but not forwarded.
  void dropRtp(std::set<size_t> indices) { dropRtp_ = std::move(indices); }
  int port() const { return port_; }

  // Waits until a datagram has arrived and then none for `quiet`, at most `timeout`.
  bool waitUntilQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) const;
  // Stops relaying; the recordings stay.
  void stop();

  std::vector<CapturedDatagram> datagrams() const;
  std::vector<CapturedDatagram> rtcpDatagrams() const;

 private:
  void relayLoop();

  int rtpFd_ = -1;
  int rtcpFd_ = -1;
  int port_ = 0;
  int forwardPort_ = 0;
  std::set<size_t> dropRtp_;
  std::atomic<bool> stopping_{false};
  std::thread worker_;
  mutable std::mutex mutex_;
  std::vector<CapturedDatagram> rtp_;
  std::vector<CapturedDatagram> rtcp_;
};
