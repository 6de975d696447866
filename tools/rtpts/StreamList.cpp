// The list of streams `recv --streams` records, read and checked line by line.
#include "StreamList.h"

#include <map>
#include <sstream>
#include <utility>

#include "GatewayOutput.h"
#include "RTPReceiverSettings.h"

namespace rtpts {

namespace {

// The words of one line up to a `#` that starts a word (a comment to the end of the line).
std::vector<std::string> wordsOf(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  std::string word;
  while (in >> word) {
    // Only the first character counts: "out#1.ts" stays whole, while "#1" ends the line. `in >>
    // word` never yields an empty word, so word[0] exists.
    if (word[0] == '#')
      break;
    words.push_back(word);
  }
  return words;
}

// rtp://...?iface=NAME: the one key a line's URL takes beside what a recv URL has.
std::string splitInterface(const std::string& text, std::string* address, std::string* iface) {
  // Without a '?' this is npos, and substr(0, npos) then takes the whole text as the address.
  const size_t query = text.find('?');
  *address = text.substr(0, query);
  iface->clear();
  if (query == std::string::npos)
    return "";
  const std::string keys = text.substr(query + 1);
  // 6 is the length of "iface=": a size of exactly 6 means an empty name, and the search from
  // there refuses a second key. "iface=eth0" passes and leaves "eth0".
  if (keys.compare(0, 6, "iface=") != 0 || keys.size() == 6 ||
      keys.find_first_of("&?=", 6) != std::string::npos)
    return "a stream's URL takes one key, ?iface=NAME (the interface to join on)";
  *iface = keys.substr(6);
  // The size itself is already too long, hence >= here and the size less one in the message.
  if (iface->size() >= android::RTP_INTERFACE_NAME_SIZE)
    return "an interface name has at most " + std::to_string(android::RTP_INTERFACE_NAME_SIZE - 1) +
           " characters";
  return "";
}

// Returns the first problem found, or "" when the line is good. On a problem the entry may be half
// filled, so the caller must drop it.
std::string entryProblem(const std::vector<std::string>& words, StreamEntry* entry) {
  if (words.size() < 2)
    return "give an output file after the URL (URL OUTPUT)";
  if (words.size() > 2)
    return "one URL and one output per line; '" + words[2] + "' is one too many";
  entry->urlText = words[0];
  entry->output = words[1];
  std::string address;
  // The URL parser gets the address with the query cut off, and runs only if the query was good,
  // so the first problem is the one told.
  std::string problem = splitInterface(words[0], &address, &entry->iface);
  if (problem.empty())
    problem = parseNetworkUrl(address, &entry->url, true);
  if (!problem.empty())
    return words[0] + ": " + problem;
  // Needs the parsed URL, so it has to come after parseNetworkUrl.
  if (!entry->iface.empty() && !entry->url.multicast)
    return words[0] + ": iface= names the interface to join a group on";
  if (entry->output == "-")
    return "'-' (standard output) cannot take one of many streams; give a file";
  if (isGatewayOutput(entry->output))
    return entry->output + ": a stream of the list is written to a file, not sent on";
  return "";
}

}  // namespace

// Returns "" on success, otherwise the message for the first bad line. `streams` then still holds
// the entries before that line, so check the result before using the list.
std::string parseStreamList(const std::string& name,
                            const std::string& text,
                            std::vector<StreamEntry>* streams) {
  streams->clear();
  std::map<std::string, int> outputs;                  // output -> its line
  std::map<std::pair<int, std::string>, int> listens;  // (port, address) -> its line
  std::istringstream in(text);
  std::string line;
  // Blank and comment lines are counted too, so the number in a message is the line's place in the
  // text.
  for (int number = 1; std::getline(in, line); ++number) {
    const std::vector<std::string> words = wordsOf(line);
    if (words.empty())
      continue;
    StreamEntry entry;
    entry.line = number;
    const std::string at = name + ":" + std::to_string(number) + ": ";
    const std::string problem = entryProblem(words, &entry);
    if (!problem.empty())
      return at + problem;
    // emplace leaves an existing key alone, so on a duplicate the iterator leads to the earlier
    // line's number, which the message names.
    const auto output = outputs.emplace(entry.output, number);
    if (!output.second)
      return at + "output " + entry.output + " is already that of line " +
             std::to_string(output.first->second);
    // Port 0 is any free port: two of them never meet.
    if (entry.url.port != 0) {
      // Port and address together form the key: two groups may share a port, but the same pair is
      // refused even when the lines name different interfaces.
      const auto listen =
          listens.emplace(std::make_pair(entry.url.port, entry.url.address), number);
      if (!listen.second)
        return at + "udp port " + std::to_string(entry.url.port) +
               (entry.url.address.empty() ? "" : " on " + entry.url.address) +
               " is already that of line " + std::to_string(listen.first->second);
    }
    streams->push_back(entry);
  }
  // Reached when the text is empty or has only blank and comment lines; a list without streams is
  // an error, not an empty success.
  if (streams->empty())
    return name + ": no streams (one URL OUTPUT per line)";
  return "";
}

}  // namespace rtpts
