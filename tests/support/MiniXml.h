// A small XML reader for the tests of the tool's SVG: elements, attributes, text and the five
// predefined entities; declarations, doctypes and comments are skipped. Anything malformed
// (an unclosed or mismatched tag, an unquoted attribute, a bare '&' or '<') is an error, as a
// browser would refuse the file.
#pragma once

#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace minixml {

// Turns XML text into a tree of elements in one forward pass and lets a test query the result. The
// parser keeps a single read position that its helper methods advance, and the element reader
// calls itself for nested tags, so the tree owns its children through unique pointers. Errors are
// not thrown: the first one is recorded, the readers return early once they see it, and the caller
// gets null plus a message. Attribute lists of numbers can then be split with the function at the
// end.
struct Element {
  std::string name;
  std::map<std::string, std::string> attributes;
  std::vector<std::unique_ptr<Element>> children;
  std::string text;  // the text directly inside, joined

  std::string attribute(const std::string& key) const {
    auto it = attributes.find(key);
    return it == attributes.end() ? std::string() : it->second;
  }
  bool has(const std::string& key) const { return attributes.count(key) != 0; }

  // Every element below this one (depth first) for which `match` holds.
  template <typename Match>
  void collect(Match match, std::vector<const Element*>* out) const {
    for (const auto& child : children) {
      if (match(*child))
        out->push_back(child.get());
      child->collect(match, out);
    }
  }
  // The element below this one whose attribute `key` is `value`, or null.
  const Element* find(const std::string& key, const std::string& value) const {
    // An absent attribute reads as empty, so searching for an empty value also matches elements
    // that lack the key. With several matches the first in document order wins.
    std::vector<const Element*> found;
    collect([&](const Element& e) { return e.attribute(key) == value; }, &found);
    return found.empty() ? nullptr : found.front();
  }
};

class Parser {
 public:
  // Only a reference to the text is kept, so the string must outlive the parser. The position is
  // never rewound, so use one parser per document.
  explicit Parser(const std::string& text) : s_(text) {}

  // The root element, or null with error() saying what was wrong and where.
  std::unique_ptr<Element> parse() {
    skipProlog();
    if (!failed() && (at_ >= s_.size() || s_[at_] != '<'))
      fail("no root element");
    std::unique_ptr<Element> root;
    if (!failed())
      root = element();
    skipMisc();
    if (!failed() && at_ != s_.size())
      fail("content after the root element");
    if (failed())
      return nullptr;
    return root;
  }
  const std::string& error() const { return error_; }

 private:
  bool failed() const { return !error_.empty(); }
  void fail(const std::string& why) {
    // Only the first error is kept, because callers that are unwinding may report again. The
    // offset counts from zero: for <a b=1> the message ends in "at byte 5", where the quote should
    // be.
    if (error_.empty())
      error_ = why + " at byte " + std::to_string(at_);
  }
  bool startsWith(const char* p) const {
    // Comparing at the very end of the text simply fails to match, but a position beyond the end
    // would make compare throw, so nothing may advance past the size.
    return s_.compare(at_, std::char_traits<char>::length(p), p) == 0;
  }
  void skipSpace() {
    while (at_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[at_])))
      ++at_;
  }
  // When the terminator is missing the position stays where it is, so a looping caller must check
  // failed() or it would spin forever.
  void skipPast(const char* end) {
    const size_t found = s_.find(end, at_);
    if (found == std::string::npos)
      return fail(std::string("no ") + end);
    at_ = found + std::char_traits<char>::length(end);
  }
  void skipMisc() {
    for (;;) {
      skipSpace();
      if (startsWith("<!--")) {
        skipPast("-->");
      } else if (startsWith("<?")) {
        skipPast("?>");
      } else {
        return;
      }
      if (failed())
        return;
    }
  }
  void skipProlog() {
    skipMisc();
    if (startsWith("<!DOCTYPE") || startsWith("<!doctype"))
      skipPast(">");
    skipMisc();
  }
  std::string name() {
    const size_t from = at_;
    while (at_ < s_.size() &&
           (std::isalnum(static_cast<unsigned char>(s_[at_])) || s_[at_] == '-' || s_[at_] == '_' ||
            s_[at_] == ':' || s_[at_] == '.')) {
      ++at_;
    }
    if (at_ == from)
      fail("a name expected");
    return s_.substr(from, at_ - from);
  }
  // Text up to `stop`, with entities decoded; a '<' or a bare '&' in it is an error.
  std::string decoded(char stop) {
    std::string out;
    while (at_ < s_.size() && s_[at_] != stop) {
      const char c = s_[at_];
      // Applies to attribute values only; in element text '<' is the stop character and ends the
      // loop first.
      if (c == '<' && stop != '<') {
        fail("'<' inside an attribute");
        return out;
      }
      if (c != '&') {
        out += c;
        ++at_;
        continue;
      }
      // Each entity is decoded once and skipped whole, so "&amp;lt;" becomes "&lt;" and not "<".
      // Numeric references such as "&#38;" are not in the table and are reported as errors.
      static const std::pair<const char*, char> entities[] = {
          {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
      bool known = false;
      for (const auto& e : entities) {
        if (startsWith(e.first)) {
          out += e.second;
          at_ += std::char_traits<char>::length(e.first);
          known = true;
          break;
        }
      }
      if (!known) {
        fail("a bare '&'");
        return out;
      }
    }
    return out;
  }
  std::unique_ptr<Element> element() {
    auto e = std::make_unique<Element>();
    ++at_;  // '<'
    e->name = name();
    for (;;) {
      if (failed())
        return e;
      skipSpace();
      if (startsWith("/>")) {
        at_ += 2;
        return e;
      }
      if (startsWith(">")) {
        ++at_;
        break;
      }
      const std::string key = name();
      skipSpace();
      if (at_ >= s_.size() || s_[at_] != '=') {
        fail("'=' expected after " + key);
        return e;
      }
      ++at_;
      skipSpace();
      if (at_ >= s_.size() || (s_[at_] != '"' && s_[at_] != '\'')) {
        fail("a quoted value expected for " + key);
        return e;
      }
      const char quote = s_[at_++];
      const std::string value = decoded(quote);
      // Reaching the end of input means the closing quote never came. If decoded() stopped on an
      // error instead, the check at the top of the loop returns.
      if (at_ >= s_.size()) {
        fail("unterminated value of " + key);
        return e;
      }
      ++at_;
      if (e->attributes.count(key)) {
        fail("attribute " + key + " twice");
        return e;
      }
      e->attributes[key] = value;
    }
    for (;;) {
      if (failed())
        return e;
      if (at_ >= s_.size()) {
        fail("<" + e->name + "> is never closed");
        return e;
      }
      if (startsWith("</")) {
        at_ += 2;
        const std::string closing = name();
        skipSpace();
        if (closing != e->name) {
          fail("</" + closing + "> closes <" + e->name + ">");
          return e;
        }
        if (!startsWith(">")) {
          fail("'>' expected");
          return e;
        }
        ++at_;
        return e;
      }
      // Comments and CDATA must be tested before the plain '<', which would otherwise be read as a
      // child tag.
      if (startsWith("<!--")) {
        skipPast("-->");
      } else if (startsWith("<![CDATA[")) {
        at_ += 9;
        const size_t end = s_.find("]]>", at_);
        if (end == std::string::npos) {
          fail("unterminated CDATA");
          return e;
        }
        // CDATA is copied raw, so '&' and '<' are legal inside it.
        e->text += s_.substr(at_, end - at_);
        at_ = end + 3;
      } else if (startsWith("<")) {
        e->children.push_back(element());
      } else {
        // Text pieces around children are appended: <p>a<b>x</b>c</p> gives p the text "ac".
        e->text += decoded('<');
      }
    }
  }

  const std::string& s_;
  size_t at_ = 0;
  std::string error_;
};

// Space-separated numbers, as the data- attributes hold them; NaN marks a value not measured.
inline std::vector<double> numbers(const std::string& text) {
  std::vector<double> out;
  std::istringstream in(text);
  std::string word;
  // Reading words and converting them with strtod lets "nan" through as NaN; a word that is no
  // number becomes 0.
  while (in >> word)
    out.push_back(std::strtod(word.c_str(), nullptr));
  return out;
}

}  // namespace minixml
