// A receive URL (and --iface) as the library's network settings, for every host that takes URLs.
#pragma once

#include <cstddef>
#include <string>

#include "NetworkUrl.h"
#include "RTPReceiverSettings.h"

namespace rtpts {

// Into a fixed text field of the settings, cut to fit and always terminated.
void copyText(const std::string& text, char* to, size_t size);

// The group or local address, the sources and the interface (a name, or an index in digits) of
// a URL that parseNetworkUrl has read.
android::RTPNetworkSettings receiverNetwork(const NetworkUrl& url, const std::string& iface);

}  // namespace rtpts
