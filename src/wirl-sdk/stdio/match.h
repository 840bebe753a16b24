// The matching of dotted names: the splitting at dots that the topic and subject matchers share,
// and the subject matcher of provers.
#pragma once

#include <string_view>
#include <vector>

namespace wirl::stdio {

// True when the dot-separated subject matches the pattern ("*" one token, ">" the rest).
bool subjectMatches(std::string_view pattern, std::string_view subject);

namespace detail {

// Cuts a dotted name at every "."; an empty text gives one empty token, two dots in a row an
// empty token between them.
std::vector<std::string_view> splitDots(std::string_view s);

}  // namespace detail
}  // namespace wirl::stdio
