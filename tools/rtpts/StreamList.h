// The list of streams `recv --streams` records: one `URL OUTPUT` per line, read and checked
// before any socket is opened.
#pragma once

#include <string>
#include <vector>

#include "NetworkUrl.h"

namespace rtpts {

struct StreamEntry {
  std::string urlText;  // as written on its line (with ?iface=)
  std::string output;   // a file path
  NetworkUrl url;
  std::string iface;  // ?iface=NAME: the interface to join the group on; empty: --iface's
  int line = 0;       // in the list, from 1
};

// Reads `text` (the list's content; `name` is the list's path, for the messages). Empty when
// every line is a stream, a `#` comment or blank, and no two streams share an output or a port
// with its address; otherwise one line "NAME:LINE: what is wrong".
std::string parseStreamList(const std::string& name,
                            const std::string& text,
                            std::vector<StreamEntry>* streams);

}  // namespace rtpts
