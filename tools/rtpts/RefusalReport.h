// The invalid packets of a capture by cause, each line with what would take them, and as JSON.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>

#include "RTPStatistics.h"

namespace rtpts {

// One line per cause that happened ("rtpts recv: ignored 2659 packets with payload type 96;
// MPEG-TS is 33 (--payload-type 96 takes them)"); recvHints adds what recv would do instead.
void printRefusals(FILE* to, const char* command, const android::RTPStatistics& s, bool recvHints);

// The causes as JSON figures (invalid_header, invalid_payload_type, ...), and the payload type.
void addRefusalFigures(nlohmann::json* json, const android::RTPStatistics& s);

}  // namespace rtpts
