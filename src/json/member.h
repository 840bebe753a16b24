// One member of an object, for code that reads a few members of a message by hand rather than
// binding a record: a host's request, a reply's error, a tool's answer in a test.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace json {

// How a member's key is matched: exactly, or as a record's field binds it, without regard to
// letter case (Unicode simple folding, so an exact match is one too).
enum class KeyMatch { Exact, Fold };

// The last member of `obj` whose key matches `key`; none when obj is no object or none matches.
std::optional<Value> FindMember(Value obj, std::string_view key, KeyMatch match = KeyMatch::Exact);

// The decoded text of that member; none when there is no such member or it is not a string.
std::optional<std::string> TextMember(Value obj, std::string_view key, KeyMatch match = KeyMatch::Exact);

}  // namespace json
