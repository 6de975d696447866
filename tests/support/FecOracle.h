// What SMPTE 2022-1 FEC can rebuild in theory, computed from the sets alone: a row or column
// with exactly one packet missing gives that packet back; repeat until nothing changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

namespace fec_oracle {

// groups: the sequence numbers each received FEC packet protects. lost: the media packets that
// never arrived. Returns the lost packets the groups can rebuild.
inline std::set<uint16_t> recoverable(const std::vector<std::vector<uint16_t>>& groups,
                                      const std::set<uint16_t>& lost) {
  std::set<uint16_t> missing = lost;
  std::set<uint16_t> rebuilt;
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& group : groups) {
      std::vector<uint16_t> absent;
      for (uint16_t s : group) {
        if (missing.count(s))
          absent.push_back(s);
      }
      if (absent.size() == 1) {
        missing.erase(absent[0]);
        rebuilt.insert(absent[0]);
        changed = true;
      }
    }
  }
  return rebuilt;
}

// The numbers a FEC packet protects, read off its bytes: SNBase (bytes 12-13), offset (25) and
// NA (26), as the sender wrote them.
inline std::vector<uint16_t> protectedBy(const std::vector<uint8_t>& fec) {
  const uint16_t base = static_cast<uint16_t>((fec[12] << 8) | fec[13]);
  std::vector<uint16_t> members;
  for (unsigned k = 0; k < fec[26]; ++k)
    members.push_back(static_cast<uint16_t>(base + k * fec[25]));
  return members;
}

// The groups of one sender's matrices as SMPTE 2022-1 draws them: L columns of D rows from
// `first`, `matrices` of them in a row; rows only when asked.
inline std::vector<std::vector<uint16_t>> matrixGroups(uint16_t first,
                                                       unsigned columns,
                                                       unsigned rows,
                                                       unsigned matrices,
                                                       bool rowFec,
                                                       bool columnFec = true) {
  std::vector<std::vector<uint16_t>> groups;
  for (unsigned m = 0; m < matrices; ++m) {
    uint16_t base = static_cast<uint16_t>(first + m * columns * rows);
    for (unsigned c = 0; c < columns && columnFec; ++c) {
      std::vector<uint16_t> g;
      for (unsigned r = 0; r < rows; ++r)
        g.push_back(static_cast<uint16_t>(base + r * columns + c));
      groups.push_back(g);
    }
    for (unsigned r = 0; r < rows && rowFec; ++r) {
      std::vector<uint16_t> g;
      for (unsigned c = 0; c < columns; ++c)
        g.push_back(static_cast<uint16_t>(base + r * columns + c));
      groups.push_back(g);
    }
  }
  return groups;
}

// Seeded losses over n datagrams: from the second on, each starts a burst of `burst` drops
// with probability `rate` (the first always arrives: a receiver locks onto it).
inline std::vector<bool> seededDrops(size_t n, double rate, unsigned burst, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> chance(0, 1);
  std::vector<bool> dropped(n, false);
  for (size_t i = 1; i < n; ++i) {
    if (chance(rng) < rate) {
      for (size_t k = i; k < n && k < i + burst; ++k) dropped[k] = true;
    }
  }
  return dropped;
}

}  // namespace fec_oracle
