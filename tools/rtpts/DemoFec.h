// What rtpts demo --fec expects: the packets the sender's matrices can rebuild from the dropped
// set alone (rows and columns with one packet missing, repeated until nothing changes).
#pragma once

#include <cstddef>
#include <set>
#include <vector>

namespace rtpts {

// Of `dropped` (packet indices, the matrices start at index 0), those no FEC can give back:
// column FEC comes for complete matrices only, row FEC for complete rows. A drop at the start
// of the stream counts too: the receiver locks onto the first packet that arrives.
std::set<size_t> unrecoverableDrops(const std::vector<size_t>& dropped,
                                    size_t packets,
                                    unsigned columns,
                                    unsigned rows,
                                    bool rowFec);

}  // namespace rtpts
