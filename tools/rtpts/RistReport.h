// The figures of a RIST send, as a person reads them and as JSON.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>

#include "RistSender.h"

namespace rtpts {

void printRistSendReport(FILE* to, const RistSendReport& r);
nlohmann::json ristSendFigures(const RistSendOptions& options, const RistSendReport& r);

}  // namespace rtpts
