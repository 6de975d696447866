// `rtpts recv --streams LIST`: many streams recorded in one process, on one receive group.
#pragma once

#include <string>

#include "RTPStreamPort.h"

namespace rtpts {

struct MultiRecvSettings {
  std::string listPath;
  unsigned int workers = 0;  // receive loops; 0: RTPReceiveGroup::DefaultWorkers
  unsigned int coalesceUs = 500;
  // Every stream's receiver settings but where it listens (network, framing).
  RTPStreamPortOptions receiver;
  std::string format;  // rtp, raw or auto for every stream; empty: as each URL's scheme says
  std::string iface;   // where a group is joined, unless its line says ?iface=
  double durationS = 0;
  double idleTimeoutS = 0;
  std::string statsJson;
  double statsIntervalS = 0;
  bool overwrite = false;
  bool quiet = false;
  int verbose = 0;
};

// Runs the whole capture and says its figures; the exit status.
int runMultiRecv(const MultiRecvSettings& settings);

}  // namespace rtpts
