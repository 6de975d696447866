// The parser's deadlines as the receive loop asks for them, each apart: a NACK can be due
// only where an RTCP peer is known, while a gap is given up in any case.
#include <climits>

#include "RTPParser.h"
#include "repair/RTPRecoveryRepair.h"

namespace android {

int64_t RTPParser::nextNackDueUs() const {
  return recoveryStage != nullptr ? recoveryStage->nextNackDueUs() : INT64_MAX;
}

int64_t RTPParser::nextRecoveryGiveUpUs() const {
  return recoveryStage != nullptr ? recoveryStage->nextGiveUpUs() : INT64_MAX;
}

}  // namespace android
