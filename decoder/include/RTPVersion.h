// What the library loaded at run time is: a host may update the shared library alone, so these
// come from the library, not from the headers the host was built with.
#pragma once

#include "rtpts_export.h"

namespace android {

// "MAJOR.MINOR.PATCH".
RTPTS_EXPORT const char* getRTPLibraryVersion();
// How it was built: the build type and, when it was built from a git checkout, the revision
// ("RelWithDebInfo, git 0123456789ab").
RTPTS_EXPORT const char* getRTPLibraryBuild();

}  // namespace android
