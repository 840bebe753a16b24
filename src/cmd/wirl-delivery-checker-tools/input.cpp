/*
 * Writes input schemas as JSON text and picks single arguments out of a call's parsed object, with
 * an empty or zero value standing in for whatever does not fit.
 */
#include "input.h"

#include <algorithm>
#include <cmath>
#include <limits>

json::Raw Schema(std::vector<Property> properties, const std::vector<std::string_view>& required) {
  std::stable_sort(properties.begin(), properties.end(),
                   [](const Property& a, const Property& b) { return a.name < b.name; });
  json::Writer w;
  // The writer emits keys in the order given, so sorted output rests on the calls below:
  // description, enum, type inside a property, and properties, required, type outside.
  w.beginObject().key("properties").beginObject();
  for (const Property& p : properties) {
    w.key(p.name).beginObject().key("description").str(p.description);
    if (!p.values.empty()) {
      w.key("enum").beginArray();
      for (auto v : p.values) w.str(v);
      w.endArray();
    }
    w.key("type").str(p.type).endObject();
  }
  w.endObject();
  if (!required.empty()) {
    w.key("required").beginArray();
    for (auto r : required) w.str(r);
    w.endArray();
  }
  w.key("type").str("object").endObject();
  return json::Raw{w.take()};
}

std::string_view TextArg(const json::Value& args, std::string_view name, std::string& scratch) {
  if (!args.isObject()) return {};
  auto m = args.find(name);
  return m && m->isString() ? m->strView(scratch) : std::string_view();
}

std::string TextArg(const json::Value& args, std::string_view name) {
  std::string scratch;
  std::string_view v = TextArg(args, name, scratch);
  // The view points into scratch only when the text had to be decoded there; scratch is then
  // returned itself, sparing a second copy.
  if (v.data() == scratch.data()) return scratch;
  return std::string(v);
}

int64_t IntegerArg(const json::Value& args, std::string_view name) {
  if (!args.isObject()) return 0;
  auto m = args.find(name);
  if (!m || !m->isNumber()) return 0;
  double d = m->toDouble();
  if (std::isnan(d)) return 0;
  // 2^63 itself is past the top: the cast would be undefined.
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  // Now within range, the cast drops the fraction: 12.9 gives 12 and -12.9 gives -12, while 1e400
  // was read as infinity and clamped above.
  return static_cast<int64_t>(d);
}
