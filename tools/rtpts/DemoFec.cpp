// The demo's own account of what SMPTE 2022-1 FEC can rebuild: sets of packet indices, no
// parity, so that the receiver's figures are checked against something it does not share.
#include "DemoFec.h"

#include <algorithm>

namespace rtpts {

std::set<size_t> unrecoverableDrops(const std::vector<size_t>& dropped,
                                    size_t packets,
                                    unsigned columns,
                                    unsigned rows,
                                    bool rowFec) {
  std::set<size_t> missing(dropped.begin(), dropped.end());
  const size_t cells = static_cast<size_t>(columns) * rows;
  std::vector<std::vector<size_t>> groups;
  for (size_t base = 0; base + cells <= packets; base += cells) {
    for (unsigned c = 0; c < columns; ++c) {
      std::vector<size_t> g;
      for (unsigned r = 0; r < rows; ++r)
        g.push_back(base + r * columns + c);
      groups.push_back(g);
    }
  }
  if (rowFec) {
    for (size_t base = 0; base + columns <= packets; base += columns) {
      std::vector<size_t> g;
      for (unsigned c = 0; c < columns; ++c)
        g.push_back(base + c);
      groups.push_back(g);
    }
  }
  // Each pass rebuilds at least one packet or ends: bounded by the drops.
  for (bool changed = true; changed;) {
    changed = false;
    for (const std::vector<size_t>& g : groups) {
      size_t absent = 0, which = 0;
      for (size_t i : g) {
        if (missing.count(i) != 0) {
          ++absent;
          which = i;
        }
      }
      if (absent == 1) {
        missing.erase(which);
        changed = true;
      }
    }
  }
  // Before the first packet that arrives, nothing is part of the stream yet.
  for (size_t i = 0; i < packets && std::binary_search(dropped.begin(), dropped.end(), i); ++i)
    missing.insert(i);
  return missing;
}

}  // namespace rtpts
