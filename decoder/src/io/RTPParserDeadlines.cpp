// The parser's deadlines as the receive loop asks for them, each apart: a NACK can be due
// only where an RTCP peer is known, while a gap is given up in any case.
#include <climits>

#include "RTPParser.h"
#include "RTPRecovery.h"

namespace android {

int64_t RTPParser::nextNackDueUs() const {
  return recovery != nullptr ? recovery->scheduler.nextDueUs() : INT64_MAX;
}

int64_t RTPParser::nextRecoveryGiveUpUs() const {
  return recovery != nullptr && recovery->queue.held() != 0
             ? recovery->queue.frontGapSinceUs() + recovery->bufferUs
             : INT64_MAX;
}

}  // namespace android
