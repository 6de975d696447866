// Counters of one stream, for hosts and tools that show how reception goes.
#pragma once

#include <cstdint>

#include "RTPReceiverSettings.h"

namespace android {

// One path of a stream received on several (SMPTE 2022-7).
struct RTPPathStatistics {
  int64_t packets;         // datagrams of the stream from the path's sender
  int64_t firstArrivals;   // of them, the first copy of their number: taken into the stream
  int64_t pathDuplicates;  // of them, numbers another path had delivered first (dropped)
  // Numbers another path delivered that this one never did within the window, counted once the
  // window has passed (from the path's first packet on)
  int64_t lostOnPath;
  // Smoothed delay of this path's copy behind the first copy of the same number (us; 0 on the
  // path that is first)
  int64_t skewUs;
  int64_t silentUs;          // since the path's last packet; -1 before its first
  int64_t numberingRefused;  // kept out: numbered far from the stream while another path agreed
};

// A snapshot; every figure counts from the start of the stream. Safe to take on any thread
// while the worker runs (each figure is read whole, not all at one instant).
struct RTPStatistics {
  // Parser
  int64_t totalPackets;        // datagrams handed to the parser
  int64_t droppedPackets;      // sequence numbers found missing when packets were delivered
  int64_t outOfOrderPackets;   // refused as older than the next expected packet (late or copies)
  int64_t invalidPackets;      // refused; by cause from invalidHeader on
  int64_t duplicatePackets;    // copies of a packet already waiting in the reorder queue
  // Precise figures: each packet that reached the sequence checks counts in at most one.
  int64_t reordered;           // arrived out of order and put back in place
  int64_t late;                // arrived after its gap was given up
  int64_t duplicates;          // every copy of a packet already received, queued or released
  int64_t lost;                // never received; refusals by the overwrite guard are not in it
  int64_t sourceChanges;       // takeovers by a new source after the locked one fell silent
  int64_t probationDiscards;   // held while their source was on probation, which it never passed
  int64_t sequenceJumps;       // jumps in sequence that no next packet confirmed, dropped
  int64_t overwriteDiscards;   // refused because the reader had not consumed the bytes yet
  int64_t queuedPackets;       // waiting in the reorder queue now
  int64_t bytesReceived;       // stream bytes delivered to the ring (its length so far)
  int64_t headOffset;          // oldest byte still held, -1 before the first
  int64_t tailOffset;          // newest byte, -1 before the first
  int64_t maxReadOffset;       // end of the furthest completed read, -1 before the first
  int64_t ringCapacity;        // bytes; 0 before start
  // Receiver
  int64_t datagramsReceived;   // receives that returned data (UDP datagrams, TCP records)
  int64_t emptyDatagrams;      // 0-byte UDP datagrams, ignored
  int64_t foreignSenderPackets;  // UDP datagrams from an address other than the locked sender
  int64_t reorderTimeoutFlushes;  // reorder-queue releases forced by the reorder timeout
  int64_t socketReceiveBuffer;  // SO_RCVBUF as the kernel reports it, -1 when unknown
  int64_t tcpAcceptTimeouts;   // waits for a TCP peer that ran out with none: reception ended
  // Parser: RFC 3550 interarrival jitter of the locked source, restarted when the source or its
  // numbering changes; and the largest it has been since the stream began.
  int64_t jitterUs;
  int64_t maxJitterUs;
  // Network sources and framing
  int64_t framing;             // RTPFraming in use; RTP_FRAMING_AUTO while not yet decided
  int64_t rawTsDatagrams;      // bare TS datagrams appended (or refused by the overwrite guard)
  // An estimate, bare TS only: TS packets missing by the continuity counters of their PIDs
  // (null packets and packets without payload are not seen; 16 or more in a row look like fewer)
  int64_t ccErrorsEstimatedLost;
  int64_t unjoinedSourceDatagrams;  // source-specific: from a sender not joined, never parsed
  // Recovery mode (retransmission on request, RIST); all 0 when it is off.
  int64_t recoveredPackets;          // gaps filled by a retransmission
  int64_t nackedPackets;             // sequence numbers requested, each request counted
  int64_t nackPacketsSent;           // RTCP packets sent that carried requests
  int64_t retransmissionsReceived;   // datagrams under the retransmission SSRC (SSRC | 1)
  int64_t retransmissionsDuplicate;  // of them, for a packet already held or delivered
  int64_t retransmissionsLate;       // of them, for a gap already given up
  int64_t residualLost;              // given up after the buffer time: lost for good
  int64_t rttUs;                     // smoothed round trip, 0 until measured
  int64_t recoveryBufferFill;        // packets held in the recovery queue now
  int64_t recoveryOverflowGaps;      // gaps given up early: the queue's memory was full
  // FEC reception (SMPTE 2022-1); all 0 when it is off.
  int64_t fecPacketsReceived;    // datagrams on the column and row ports from the locked sender
  int64_t fecPacketsInvalid;     // of them, refused: a failed check or parity that disagrees
  int64_t fecRecoveredByColumn;  // media packets rebuilt from column FEC
  int64_t fecRecoveredByRow;     // media packets rebuilt from row FEC
  int64_t fecUnrecoverable;      // lost packets no FEC could rebuild, once FEC was seen
  int64_t fecColumns;            // the matrix seen: L, 0 before any FEC
  int64_t fecRows;               // D, 0 while only row FEC has been seen
  // New numberings followed: a jump in sequence that the next packet confirmed (RFC 3550 A.1),
  // under the same source; nothing between the old and the new numbers counts as lost.
  int64_t sequenceRestarts;
  // This host (UDP): datagrams the kernel dropped because the socket's receive buffer was full
  // (its SO_RXQ_OVFL count; rarely a bad checksum). They are in `lost` too when a later packet
  // showed their gap; a larger receive buffer keeps them.
  int64_t hostDroppedPackets;     // on the media socket
  int64_t fecHostDroppedPackets;  // on the two FEC sockets
  // The receive buffer asked for (setReceiveBufferSize; 0: none, the default rule) and the size
  // the kernel took, in the request's terms (Linux reports twice it, as socketReceiveBuffer
  // shows); -1 when unknown. Below the request: the system's cap (net.core.rmem_max) held it.
  int64_t receiveBufferRequested;
  int64_t receiveBufferGranted;
  // The refusals in invalidPackets by cause; they add up to it.
  int64_t invalidHeader;       // not RTP version 2, or shorter than the header it announces
  int64_t invalidPayloadType;  // RTP of a payload type other than the one taken
  int64_t invalidForeignSsrc;  // from the locked sender, under another SSRC
  // Recovery mode: under an odd SSRC (a retransmission stream) that is not the locked source's
  // SSRC | 1, or while no source is locked, as from a sender that does not pair its SSRCs.
  int64_t invalidRetransmissionSsrc;
  int64_t invalidTooLong;  // payload over 1316 bytes; datagram or TCP frame over 65536
  int64_t invalidBareTs;   // RTP framing: bare TS datagrams (0x47 every 188 bytes)
  int64_t invalidRtp;      // bare TS framing: RTP datagrams carrying TS
  // Bare TS or auto framing: neither RTP carrying TS nor bare TS, or not of the framing taken.
  int64_t invalidNotTs;
  // Of invalidPayloadType: the type most of them carried (-1 before any) and how many did.
  int64_t refusedPayloadType;
  int64_t refusedPayloadTypeCount;
  int64_t payloadType;  // the RTP payload type taken: 33 unless set otherwise
  // Source selection. Both are also in foreignSenderPackets: of the datagrams from another
  // sender, those refused while the locked source was still live (silent for less than a few of
  // its own packet intervals), and those that repeated a packet the locked source had delivered
  // (its SSRC, sequence number and timestamp), which never take over.
  int64_t secondSenderPackets;
  int64_t replayedPackets;
  // Datagrams from senders outside the allowed prefixes (RTPReceiverSettings::allowedSources),
  // never parsed.
  int64_t disallowedSourceDatagrams;
  // Recovery mode: RTCP compounds taken from the locked sender (0: nothing could be asked for,
  // gaps were given up after the reorder timeout); the packets the recovery queue holds at most
  // now (sized from the buffer and the rate, within the memory bound); the packet rate it
  // measured last (pkt/s, 0 before a second of media); the longest a gap held the stream
  // before it was given up (us; the stop's final release not counted).
  int64_t senderRtcpPackets;
  int64_t recoveryQueueSlots;
  int64_t measuredPacketRate;
  int64_t recoveryLongestWaitUs;
  // Seamless protection: the paths received (1 without extra paths, whose figures stay 0) and
  // each one's figures, the primary first.
  int64_t pathCount;
  RTPPathStatistics paths[RTP_MAX_PATHS];
};

}  // namespace android
