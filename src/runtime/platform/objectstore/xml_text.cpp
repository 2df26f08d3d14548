/*
 * Reads element text from XML by plain substring search. find_element locates a start tag, the
 * inner text and the matching close tag. xml_first decodes the first match with xml_unescape.
 * xml_all returns raw inner XML, so callers can run xml_first inside each result, as the S3
 * listing does with Contents.
 */
#include "runtime/platform/objectstore/xml_text.hpp"

#include <cstdlib>

#include "runtime/util/utf8.hpp"

namespace tarv::platform::objectstore {

namespace {

// Finds the element `name` from `from`: the position after its start tag
// and the position of its end tag (equal for an empty element).
bool find_element(std::string_view xml, std::string_view name, std::size_t from, std::size_t& inner,
                  std::size_t& end, std::size_t& after) {
  std::string open = "<" + std::string(name);
  for (std::size_t pos = xml.find(open, from); pos != std::string_view::npos; pos = xml.find(open, pos + 1)) {
    std::size_t p = pos + open.size();
    if (p >= xml.size()) return false;
    // The character after the name must end it, so a search for "<Key" skips "<KeyMarker>".
    if (xml[p] != '>' && xml[p] != '/' && xml[p] != ' ') continue;
    std::size_t gt = xml.find('>', p);
    if (gt == std::string_view::npos) return false;
    // A self-closing "<name/>" gives an empty inner range right after the tag.
    if (xml[gt - 1] == '/') {
      inner = end = gt + 1;
      after = gt + 1;
      return true;
    }
    std::string close = "</" + std::string(name) + ">";
    std::size_t c = xml.find(close, gt + 1);
    if (c == std::string_view::npos) return false;
    inner = gt + 1;
    end = c;
    after = c + close.size();
    return true;
  }
  return false;
}

}  // namespace

// For example, "a&amp;b" gives "a&b" and "&#x41;" gives "A". Unknown entities are copied verbatim,
// and an "&" with no later ';' copies the rest unchanged.
std::string xml_unescape(std::string_view t) {
  std::string out;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '&') {
      out += t[i];
      continue;
    }
    std::size_t semi = t.find(';', i);
    if (semi == std::string_view::npos) {
      out += t.substr(i);
      break;
    }
    std::string_view ent = t.substr(i + 1, semi - i - 1);
    if (ent == "amp") out += '&';
    else if (ent == "lt") out += '<';
    else if (ent == "gt") out += '>';
    else if (ent == "quot") out += '"';
    else if (ent == "apos") out += '\'';
    else if (ent.size() > 1 && ent[0] == '#') {
      std::string num(ent.substr(1));
      bool hex = !num.empty() && (num[0] == 'x' || num[0] == 'X');
      unsigned long cp = std::strtoul(hex ? num.c_str() + 1 : num.c_str(), nullptr, hex ? 16 : 10);
      util::append_utf8(out, static_cast<char32_t>(cp));
    } else {
      out += t.substr(i, semi - i + 1);
    }
    // Together with the loop's increment, this resumes the scan just past the ';'.
    i = semi;
  }
  return out;
}

std::optional<std::string> xml_first(std::string_view xml, std::string_view name) {
  std::size_t inner, end, after;
  if (!find_element(xml, name, 0, inner, end, after)) return std::nullopt;
  return xml_unescape(xml.substr(inner, end - inner));
}

std::vector<std::string> xml_all(std::string_view xml, std::string_view name) {
  std::vector<std::string> out;
  std::size_t from = 0, inner, end, after;
  while (find_element(xml, name, from, inner, end, after)) {
    // Kept undecoded, so the nested elements can still be found.
    out.emplace_back(xml.substr(inner, end - inner));
    // The next search starts after this element's close tag.
    from = after;
  }
  return out;
}

}  // namespace tarv::platform::objectstore
