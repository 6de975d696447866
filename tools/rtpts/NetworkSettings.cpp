// A receive URL (and --iface) as the library's network settings, for every host that takes URLs.
#include "NetworkSettings.h"

#include <cstdio>

namespace rtpts {

void copyText(const std::string& text, char* to, size_t size) {
  std::snprintf(to, size, "%s", text.c_str());
}

android::RTPNetworkSettings receiverNetwork(const NetworkUrl& url, const std::string& iface) {
  android::RTPNetworkSettings network;
  if (url.multicast) {
    copyText(url.address, network.group, sizeof network.group);
  } else {
    copyText(url.address, network.localAddress, sizeof network.localAddress);
  }
  for (const std::string& source : url.sources)
    copyText(source, network.sources[network.sourceCount++], android::RTP_ADDRESS_TEXT_SIZE);
  unsigned int index = 0;
  if (interfaceIndexText(iface, &index)) {
    network.interfaceIndex = index;
  } else {
    copyText(iface, network.interfaceName, sizeof network.interfaceName);
  }
  return network;
}

}  // namespace rtpts
