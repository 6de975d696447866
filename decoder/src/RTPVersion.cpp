// The library's version and build, as compiled into it.
#include "RTPVersion.h"

#include "rtpts_revision.h"

#ifndef RTPTS_VERSION
#define RTPTS_VERSION "unknown"
#endif
#ifndef RTPTS_BUILD_TYPE
#define RTPTS_BUILD_TYPE "unknown build type"
#endif

namespace android {

const char* getRTPLibraryVersion() {
  return RTPTS_VERSION;
}

const char* getRTPLibraryBuild() {
  return sizeof(RTPTS_GIT_REVISION) > 1 ? RTPTS_BUILD_TYPE ", git " RTPTS_GIT_REVISION
                                        : RTPTS_BUILD_TYPE;
}

}  // namespace android
