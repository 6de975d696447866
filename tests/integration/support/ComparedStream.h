// The checks every reception test makes, whatever the receiver and the transport: the bytes
// received are exactly the sent transport stream, and ffprobe agrees on what is in it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DatagramRelay.h"
#include "Senders.h"

namespace peers {

// Whether the sender's program and ffmpeg/ffprobe (which make and read the media) are here.
bool peersInstalled(SenderKind kind);

// Compares `received` with the payloads of `sentPackets` byte for byte, and ffprobe's programs,
// streams and packet counts of both (and the streams of the source `media`); prints what was
// compared. `what` names the case in the printout.
void expectExactStream(const std::string& what, const std::vector<CapturedDatagram>& sentPackets,
                       const std::vector<uint8_t>& received, const std::string& media,
                       SenderKind kind);

}  // namespace peers
