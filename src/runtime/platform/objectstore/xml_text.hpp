// Just enough XML reading for S3 answers: the text of elements by name,
// with the five predefined entities and character references decoded.
// Attributes, namespaces prefixes and CDATA are not supported.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarv::platform::objectstore {

// The decoded text inside the first <name>...</name> (or <name/>).
std::optional<std::string> xml_first(std::string_view xml, std::string_view name);
// The raw inner XML of every <name>...</name>, in document order.
std::vector<std::string> xml_all(std::string_view xml, std::string_view name);
std::string xml_unescape(std::string_view text);

}  // namespace tarv::platform::objectstore
