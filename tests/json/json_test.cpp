#include "json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>

namespace {

std::string compact(std::string_view in) {
  auto r = json::Compact(in);
  return r ? r->bytes : "ERROR " + r.error().text();
}

TEST(Parse, AcceptsOneWholeValue) {
  for (const char* ok : {"{}", " [ ] ", "0", "-0", "1.5e-3", "-12E+2", "\"\"", "true", "false", "null",
                         "{\"a\":[1,{\"b\":null}],\"c\":\"\\u00e9\\n\"}", "\t\r\n7\n"}) {
    EXPECT_TRUE(json::Parse(ok)) << ok;
  }
}

TEST(Parse, RefusesWhatIsNotOneWholeValue) {
  for (const char* bad : {"", " ", "[1,,2]", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{1:2}", "01", "1.", ".5", "-",
                          "1e", "+1", "tru", "nul", "\"abc", "\"a\\x\"", "\"\\u12g4\"", "[1] [2]", "1 2", "[",
                          "{\"a\":1]", "[1}", "'a'", "NaN", "Infinity", "\"tab\there\""}) {
    EXPECT_FALSE(json::Parse(bad)) << bad;
  }
  EXPECT_FALSE(json::Parse(std::string("\"a\0b\"", 5)));
  EXPECT_FALSE(json::Parse(std::string("1\0", 2)));
}

TEST(Parse, BoundsNestingWithoutRecursion) {
  std::string deep(100000, '[');
  auto r = json::Parse(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("nesting deeper than 10000"), std::string::npos);
  std::string ok = std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']');
  EXPECT_TRUE(json::Parse(ok));
  std::string over = std::string(json::kMaxDepth + 1, '[') + std::string(json::kMaxDepth + 1, ']');
  EXPECT_FALSE(json::Parse(over));
}

TEST(Compact, WritesRawValuesBackAsTheSameValue) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {" { \"a\" : [ 1 , 2.50 , -0 , 1E400 ] } ", "{\"a\":[1,2.50,-0,1E400]}"},
      {"\"<b>&amp;\"", "\"\\u003cb\\u003e\\u0026amp;\""},
      {"\"keep \\u0041 \\/ escapes\"", "\"keep \\u0041 \\/ escapes\""},
      {"\"\xe2\x80\xa8\xe2\x80\xa9\"", "\"\\u2028\\u2029\""},
      {"\"bad \xff byte\"", "\"bad \\ufffd byte\""},
      {"{\"b\":1,\"a\":2}", "{\"b\":1,\"a\":2}"},  // a raw value keeps its own member order
      {"\"spaces stay \"", "\"spaces stay \""},
      // Without white space a container may be its own written form, but only when its strings
      // need none of the writer's escapes.
      {"[\"<\",{\"a\":\"\xe2\x80\xa8\xff&\"}]", "[\"\\u003c\",{\"a\":\"\\u2028\\ufffd\\u0026\"}]"},
      {"{\"caf\xc3\xa9\":[1,\"\\n\"]}", "{\"caf\xc3\xa9\":[1,\"\\n\"]}"},
      {"[[1],[2, 3]]", "[[1],[2,3]]"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact(c.in), c.want) << c.in;
}

TEST(Sorted, WritesObjectsAsTablesAtEveryDepth) {
  auto doc = json::Parse(R"({"b":[{"z":1,"a":2}],"a":{"y":"\u0041","x":null},"b":{"k":1},"\u0061a":0})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(json::Sorted(doc->root()).bytes, R"({"a":{"x":null,"y":"\u0041"},"aa":0,"b":{"k":1}})");
  auto list = json::Parse(R"([{"b":1,"a":2}, "<"])");
  ASSERT_TRUE(list);
  EXPECT_EQ(json::Sorted(list->root()).bytes, R"([{"a":2,"b":1},"\u003c"])");
}

TEST(Strings, DecodeEscapesAndReplaceBadBytes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u20ac")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83d")", "\xef\xbf\xbd"},
      {R"("\ude00x")", "\xef\xbf\xbdx"},
      {R"("\ud83d\u0041")", "\xef\xbf\xbd" "A"},
      {"\"\xff\xfe ok\"", "\xef\xbf\xbd\xef\xbf\xbd ok"},
      {"\"\xc3\xa9\"", "\xc3\xa9"},
      // Long enough to be scanned by words: a bad byte in a full word and in the word of the quote.
      {"\"abcdefgh\xffijklmnop\"", "abcdefgh\xef\xbf\xbdijklmnop"},
      {"\"abcdefgh\xffz\"        ", "abcdefgh\xef\xbf\xbdz"},
      {R"("\u0000")", std::string("\0", 1)},
  };
  for (const auto& c : cases) {
    auto doc = json::Parse(c.in);
    ASSERT_TRUE(doc) << c.in;
    EXPECT_EQ(doc->root().str(), c.want) << c.in;
  }
}

TEST(Values, WalkObjectsAndArrays) {
  auto doc = json::Parse(R"({"a":[1,[2,3],{"x":4}],"b":{},"a":"last"})");
  ASSERT_TRUE(doc);
  json::Value root = doc->root();
  EXPECT_EQ(root.size(), 3u);
  std::vector<std::string> keys;
  for (json::Value k : root.keys()) keys.push_back(k.str());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "a"}));
  ASSERT_TRUE(root.find("a"));
  EXPECT_EQ(root.find("a")->str(), "last");  // the last of duplicate keys
  EXPECT_FALSE(root.find("A"));
  auto first = (*root.keys().begin()).memberValue();
  EXPECT_EQ(first.size(), 3u);
  std::vector<std::string> raws;
  for (json::Value e : first.elements()) raws.push_back(e.raw().bytes);
  EXPECT_EQ(raws, (std::vector<std::string>{"1", "[2,3]", "{\"x\":4}"}));
}

struct Inner {
  int64_t n = 0;
};
base::Status Read(json::Value v, Inner& in) { return json::ReadObject(v, {json::F("n", in.n)}); }

struct Rec {
  std::string name;
  int64_t count = 0;
  uint64_t rev = 0;
  bool on = false;
  std::vector<std::string> list;
  std::map<std::string, Inner> table;
  json::Raw raw;
  base::Time at;
  std::optional<Inner> opt;
};
base::Status Read(json::Value v, Rec& r) {
  return json::ReadObject(v, {json::F("name", r.name), json::F("count", r.count), json::F("rev", r.rev),
                              json::F("on", r.on), json::F("list", r.list), json::F("table", r.table),
                              json::F("raw", r.raw), json::F("at", r.at), json::F("Name", r.name),
                              json::F("opt", r.opt)});
}

TEST(Binding, MatchesKeysExactlyThenWithoutCase) {
  Rec r;
  ASSERT_TRUE(json::Decode(R"({"COUNT":3,"nAmE":"folded","unknown":[1],"list":["a","b"],"table":{"k":{"N":7}},
                               "raw":{"z":1, "a":[ ]},"at":"2025-03-26T09:05:07.5Z","on":true,"rev":18446744073709551615})",
                           r));
  EXPECT_EQ(r.count, 3);
  EXPECT_EQ(r.name, "folded");
  EXPECT_EQ(r.list, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.table["k"].n, 7);
  EXPECT_EQ(r.raw.bytes, "{\"z\":1,\"a\":[]}");
  EXPECT_EQ(base::FormatRFC3339(r.at), "2025-03-26T09:05:07.5Z");
  EXPECT_TRUE(r.on);
  EXPECT_EQ(r.rev, 18446744073709551615ULL);

  Rec later;
  ASSERT_TRUE(json::Decode(R"({"name":"first","name":"second","count":1,"count":null})", later));
  EXPECT_EQ(later.name, "second");
  EXPECT_EQ(later.count, 1);  // null leaves the field as it is

  Rec cleared;  // a later null makes an optional record absent again
  ASSERT_TRUE(json::Decode(R"({"opt":{"n":1},"opt":null})", cleared));
  EXPECT_FALSE(cleared.opt.has_value());
  Rec merged;
  ASSERT_TRUE(json::Decode(R"({"opt":null,"opt":{"n":2}})", merged));
  ASSERT_TRUE(merged.opt.has_value());
  EXPECT_EQ(merged.opt->n, 2);

  Rec exact;  // "Name" binds to its own field first, then "name" (exact) to the same one
  ASSERT_TRUE(json::Decode(R"({"Name":"upper"})", exact));
  EXPECT_EQ(exact.name, "upper");

  Rec folded;  // U+017F LATIN SMALL LETTER LONG S folds to s
  ASSERT_TRUE(json::Decode("{\"li\xc5\xbft\":[\"x\"]}", folded));
  EXPECT_EQ(folded.list, (std::vector<std::string>{"x"}));
}

TEST(Binding, RefusesWhatDoesNotFit) {
  struct Case {
    const char* in;
    const char* says;
  } cases[] = {
      {R"({"count":1.0})", "cannot read the number 1.0 as a 64-bit integer"},
      {R"({"count":1e2})", "cannot read the number 1e2"},
      {R"({"count":9223372036854775808})", "out of the range"},
      {R"({"rev":-1})", "out of the range"},
      {R"({"count":"1"})", "cannot read a string as a 64-bit integer"},
      {R"({"name":5})", "cannot read a number as a string"},
      {R"({"list":{}})", "cannot read an object as an array"},
      {R"({"table":{"k":{"n":true}}})", "the member \"n\""},
      {R"({"at":"2024-05-01 10:00:00"})", "is not RFC 3339"},
      {R"([])", "cannot read an array as an object"},
  };
  for (const auto& c : cases) {
    Rec r;
    auto st = json::Decode(c.in, r);
    ASSERT_FALSE(st) << c.in;
    EXPECT_NE(st.error().text().find(c.says), std::string::npos) << c.in << " -> " << st.error().text();
  }
  Rec r;
  EXPECT_TRUE(json::Decode("null", r));
}

TEST(Writer, WritesCompactWithTheEscapes) {
  json::Writer w;
  std::map<std::string, int64_t> table{{"b", 2}, {"a", 1}, {"\xc3\xa9", 3}, {"B", 0}};
  w.beginObject().key("s").str("<tag> & \"q\" \\ \n\t\x01\x7f\xe2\x80\xa8\xff");
  w.key("t");
  json::Write(w, table);
  w.key("l").beginArray().integer(-5).uinteger(7).boolean(false).null().raw(json::Raw{}).raw(json::Raw{"[1]"});
  w.endArray().key("d").number(0.5).key("e").beginArray().endArray().endObject();
  EXPECT_EQ(w.text(),
            "{\"s\":\"\\u003ctag\\u003e \\u0026 \\\"q\\\" \\\\ \\n\\t\\u0001\x7f\\u2028\\ufffd\","
            "\"t\":{\"B\":0,\"a\":1,\"b\":2,\"\xc3\xa9\":3},\"l\":[-5,7,false,null,null,[1]],\"d\":0.5,\"e\":[]}");
  auto back = json::Parse(w.text());
  ASSERT_TRUE(back);
}

TEST(Numbers, ReadAsDoubles) {
  auto doc = json::Parse("[12.9, -3.5, 1e400, -1e400, 1e-400, 17]");
  ASSERT_TRUE(doc);
  std::vector<double> got;
  for (json::Value e : doc->root().elements()) got.push_back(e.toDouble());
  EXPECT_EQ(got[0], 12.9);
  EXPECT_EQ(got[1], -3.5);
  EXPECT_TRUE(std::isinf(got[2]) && got[2] > 0);
  EXPECT_TRUE(std::isinf(got[3]) && got[3] < 0);
  EXPECT_EQ(got[4], 0.0);
  EXPECT_EQ(got[5], 17.0);
}

}  // namespace
