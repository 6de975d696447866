// The gateway output's figures, as recv's summary says them and as its JSON gives them.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>

#include "GatewayOutput.h"

namespace rtpts {

// What was sent on, and (even when `warningsOnly`) the datagrams that could not be.
void printGatewaySummary(FILE* to, const GatewayFigures& g, bool warningsOnly);
nlohmann::json gatewayJson(const GatewayFigures& g, const GatewayOptions& options);

}  // namespace rtpts
