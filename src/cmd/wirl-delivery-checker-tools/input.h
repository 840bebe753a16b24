// A tool's input, both sides of it: the schema that tools/list shows, and the reading of the
// arguments of a call. Arguments are read leniently: a member that is missing or of another JSON
// type reads as empty text, or 0, and nothing here fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

// One member of an input schema's "properties".
struct Property {
  std::string_view name;
  std::string_view type;  // "string" or "integer"
  std::string_view description;
  std::vector<std::string_view> values = {};  // the "enum", when the argument takes only these
};

// {"properties":{...},"required":[...],"type":"object"}: properties in ascending byte order of
// their names whatever order they are given in, each {"description","enum","type"}; "required" in
// the order given, left out when empty, like an empty "enum".
json::Raw Schema(std::vector<Property> properties, const std::vector<std::string_view>& required = {});

// A text argument. Its bytes are decoded into `scratch` only when they need decoding; else the
// view is of the call's own line, which a long argument is not worth copying out of.
std::string_view TextArg(const json::Value& args, std::string_view name, std::string& scratch);
// The same, copied out.
std::string TextArg(const json::Value& args, std::string_view name);

// An integer argument from any JSON number: truncated toward zero, and clamped to the ends of the
// 64-bit range beyond them, so that such a number finds nothing like any other.
int64_t IntegerArg(const json::Value& args, std::string_view name);
