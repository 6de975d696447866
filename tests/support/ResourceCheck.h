// Asserts that a scope gives back every tracked block, object and handle it took.
#pragma once

#include <gtest/gtest.h>

#include "mm_test.h"

class ResourceCheck {
 public:
  ResourceCheck() : before_(MM_Test_GetResourceCounts()) {}
  // Call at the end of the scope under test (after the objects are destroyed).
  void expectAllReleased() const {
    MM_ResourceCounts now = MM_Test_GetResourceCounts();
    EXPECT_EQ(now.liveBlocks, before_.liveBlocks) << "tracked blocks leaked";
    EXPECT_EQ(now.liveBytes, before_.liveBytes) << "tracked bytes leaked";
    EXPECT_EQ(now.liveObjects, before_.liveObjects) << "registered objects leaked";
    EXPECT_EQ(now.liveHandles, before_.liveHandles) << "OSAL handles leaked";
  }
  // Acquisitions made since construction.
  int64_t acquisitions() const {
    return MM_Test_GetResourceCounts().allocations - before_.allocations;
  }

 private:
  MM_ResourceCounts before_;
};
