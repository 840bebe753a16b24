#include "json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

namespace {

std::string compact(std::string_view in) {
  auto r = json::Compact(in);
  return r ? r->bytes : "ERROR " + r.error().text();
}

TEST(Parse, accepts_one_whole_value) {
  for (const char* ok : {"{}", " [ ] ", "0", "-0", "1.5e-3", "-12E+2", "\"\"", "true", "false", "null",
                         "{\"a\":[1,{\"b\":null}],\"c\":\"\\u00e9\\n\"}", "\t\r\n7\n"}) {
    EXPECT_TRUE(json::Parse(ok)) << ok;
  }
}

// Each text is also read where it is borrowed from a block of exactly its size, so that a read
// past its end shows under the address sanitizer.
TEST(Parse, refuses_what_is_not_one_whole_value) {
  std::string cases[] = {"", " ", "[1,,2]", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{1:2}", "01", "1.", ".5", "-", "1e",
                         "+1", "tru", "nul", "\"abc", "\"a\\x\"", "\"\\u12g4\"", "[1] [2]", "1 2", "[", "{\"a\":1]",
                         "[1}", "'a'", "NaN", "Infinity", "\"tab\there\"", std::string("\"a\0b\"", 5),
                         std::string("1\0", 2),
                         // cut inside an escape: right after the backslash, and inside \u's digits
                         "\"ab\\", "[\"\\", "\"\\u00e", std::string(9, '['), "{\"a\":"};
  for (const std::string& bad : cases) {
    EXPECT_FALSE(json::Parse(bad)) << bad;
    std::unique_ptr<char[]> exact(new char[bad.size()]);
    std::memcpy(exact.get(), bad.data(), bad.size());
    EXPECT_FALSE(json::ParseBorrowed(std::string_view(exact.get(), bad.size()))) << bad;
  }
}

// Input that ends inside a string escape is told as such, also where the text is borrowed from a
// block of exactly its size (so that a read past its end shows under the address sanitizer).
TEST(Parse, an_escape_cut_by_the_end_of_input_is_told_as_such) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\"ab\\", "json: unexpected end of input in a string escape at offset 3"},
      {"[\"\\", "json: unexpected end of input in a string escape at offset 2"},
      {"\"\\", "json: unexpected end of input in a string escape at offset 1"},
      {"\"\\u00e", "json: unexpected end of input in a string escape at offset 1"},
      {"\"\\u", "json: unexpected end of input in a string escape at offset 1"},
  };
  for (const Case& c : cases) {
    auto owned = json::Parse(c.in);
    ASSERT_FALSE(owned) << c.in;
    EXPECT_EQ(owned.error().text(), c.want) << c.in;
    std::unique_ptr<char[]> exact(new char[c.in.size()]);
    std::memcpy(exact.get(), c.in.data(), c.in.size());
    auto borrowed = json::ParseBorrowed(std::string_view(exact.get(), c.in.size()));
    ASSERT_FALSE(borrowed) << c.in;
    EXPECT_EQ(borrowed.error().text(), c.want) << c.in;
  }
}

// A document parsed into the storage of an earlier one reads as if parsed fresh, whatever the
// earlier one held (longer, shorter, borrowed, in a block), and owns its copy of the text.
TEST(Parse, a_copy_parsed_into_reused_storage_reads_as_fresh) {
  const std::string texts[] = {
      R"({"a":[1,2,{"b":"\u00e9"}],"c":{"d":[[],{}]},"e":"long enough to outgrow the short ones"})",
      R"({"id":7,"method":"ping"})",
      R"([1,[2,[3]]])",
      "\"s\"",
      R"({"jsonrpc":"2.0","id":"bundle-1","result":{"key":"k","value":[true,null]}})",
  };
  char* bytes = new char[64]();
  std::memcpy(bytes, "[]", 2);
  auto block = std::shared_ptr<const char>(bytes, std::default_delete<char[]>());
  auto inBlock = json::Parse(block, std::string_view(block.get(), 2));
  ASSERT_TRUE(inBlock);
  std::string borrowedText = "[1,2,3,4,5,6,7,8]";
  auto borrowed = json::ParseBorrowed(borrowedText);
  ASSERT_TRUE(borrowed);
  for (json::Document* first : {&*inBlock, &*borrowed}) {
    json::Document doc = std::move(*first);
    for (const std::string& t : texts) {
      std::string source = t;  // overwritten below: the document must read its own copy
      auto next = json::ParseCopy(source, std::move(doc));
      ASSERT_TRUE(next) << t << ": " << next.error().text();
      source.assign(source.size(), 'x');
      EXPECT_EQ(next->text(), t);
      EXPECT_EQ(json::Sorted(next->root()).bytes, json::Sorted(json::Parse(t)->root()).bytes) << t;
      doc = std::move(*next);
    }
  }
  // A text that does not parse is refused, its reused storage aside.
  auto bad = json::ParseCopy("[1,", std::move(*json::Parse("[1,2]")));
  EXPECT_FALSE(bad);
  auto fresh = json::ParseCopy("{\"x\":1}", json::Document());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->root().find("x")->raw().bytes, "1");
}

// Every hex digit stands in a \u escape in either case.
TEST(Parse, takes_hex_digits_of_either_case_in_u_escapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"("\u00FF")", "\xc3\xbf"},
      {R"("\uFEFF")", "\xef\xbb\xbf"},
      {R"("\u00ff\ufeff")", "\xc3\xbf\xef\xbb\xbf"},
      {R"("\u0123\u4567\u89aB\uCdEf")", "\xc4\xa3\xe4\x95\xa7\xe8\xa6\xab\xec\xb7\xaf"},
  };
  for (const Case& c : cases) {
    auto doc = json::Parse(c.in);
    ASSERT_TRUE(doc) << c.in << ": " << doc.error().text();
    EXPECT_EQ(doc->root().str(), c.want) << c.in;
    EXPECT_EQ(doc->root().raw().bytes, c.in) << c.in;
  }
}

// A value nested far deeper than any record is read, written back, sorted and bound; every one
// of these walks would run out of C stack if it recursed.
TEST(Deep, reads_writes_sorts_and_binds_any_depth) {
  constexpr size_t kDeep = 100000;
  std::string arrays = std::string(kDeep, '[') + std::string(kDeep, ']');
  std::string objects;
  for (size_t i = 0; i < kDeep; ++i) objects += "{\"b\":1,\"a\":";
  objects += "\"<\"" + std::string(kDeep, '}');
  std::string spaced;  // white space takes the compacting path rather than the copy
  for (size_t i = 0; i < kDeep; ++i) spaced += "[ ";
  spaced += "0" + std::string(kDeep, ']');

  for (const std::string* text : {&arrays, &objects, &spaced}) {
    auto doc = json::Parse(*text);
    ASSERT_TRUE(doc) << doc.error().text();
    std::string once = doc->root().raw().bytes;
    auto again = json::Compact(once);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->bytes, once);
  }
  EXPECT_EQ(json::Compact(arrays)->bytes, arrays);
  EXPECT_EQ(json::Compact(spaced)->bytes, std::string(kDeep, '[') + "0" + std::string(kDeep, ']'));
  std::string sorted;
  for (size_t i = 0; i < kDeep; ++i) sorted += "{\"a\":";
  sorted += "\"\\u003c\"";
  for (size_t i = 0; i < kDeep; ++i) sorted += ",\"b\":1}";
  EXPECT_EQ(json::Sorted(json::Parse(objects)->root()).bytes, sorted);

  json::Writer w;
  for (size_t i = 0; i < kDeep; ++i) w.beginArray();
  for (size_t i = 0; i < kDeep; ++i) w.endArray();
  EXPECT_EQ(w.text(), arrays);

  // Binding skips a deep member it does not know, keeps one it takes raw, and refuses one of the
  // wrong kind with the decoder's own message.
  struct Holder {
    int64_t n = 0;
    json::Raw raw;
    std::string name;
  } h;
  auto doc = json::Parse("{\"skip\":" + arrays + ",\"raw\":" + arrays + ",\"n\":5}");
  ASSERT_TRUE(doc);
  ASSERT_TRUE(json::ReadObject(doc->root(), {json::F("n", h.n), json::F("raw", h.raw), json::F("name", h.name)}));
  EXPECT_EQ(h.n, 5);
  EXPECT_EQ(h.raw.bytes, arrays);
  auto wrong = json::Parse("{\"name\":" + objects + "}");
  ASSERT_TRUE(wrong);
  auto st = json::ReadObject(wrong->root(), {json::F("name", h.name)});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "json: the member \"name\": cannot read an object as a string");

  // A deep text that is not whole is still refused with its place.
  auto cut = json::Parse(std::string(kDeep, '['));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "json: unexpected end of input at offset 100000");
}

TEST(Compact, writes_raw_values_back_as_the_same_value) {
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
  for (const auto& c : cases) {
    EXPECT_EQ(compact(c.in), c.want) << c.in;
    // A parsed value written in place is the same bytes, separators and all.
    auto doc = json::Parse(c.in);
    ASSERT_TRUE(doc) << c.in;
    json::Writer w;
    w.beginObject().key("a").value(doc->root()).key("b").beginArray().value(doc->root()).value(doc->root());
    w.endArray().endObject();
    EXPECT_EQ(w.text(), std::string("{\"a\":") + c.want + ",\"b\":[" + c.want + "," + c.want + "]}") << c.in;
  }
}

TEST(Sorted, writes_objects_as_tables_at_every_depth) {
  auto doc = json::Parse(R"({"b":[{"z":1,"a":2}],"a":{"y":"\u0041","x":null},"b":{"k":1},"\u0061a":0})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(json::Sorted(doc->root()).bytes, R"({"a":{"x":null,"y":"\u0041"},"aa":0,"b":{"k":1}})");
  auto list = json::Parse(R"([{"b":1,"a":2}, "<"])");
  ASSERT_TRUE(list);
  EXPECT_EQ(json::Sorted(list->root()).bytes, R"([{"a":2,"b":1},"\u003c"])");
}

TEST(Strings, decode_escapes_and_replace_bad_bytes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u20ac")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\u00C9\u20AC\uD83D\uDE00")", "\xc3\x89\xe2\x82\xac\xf0\x9f\x98\x80"},  // upper-case hex digits
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83d")", "\xef\xbf\xbd"},
      {R"("\ude00x")", "\xef\xbf\xbdx"},
      {R"("\ud83d\u0041")", "\xef\xbf\xbd"
                            "A"},
      // Lone surrogates at the edges of both ranges, and pairs made of the edges.
      {R"("\udc00")", "\xef\xbf\xbd"},
      {R"("\udfff")", "\xef\xbf\xbd"},
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("a\udbffb")", "a\xef\xbf\xbd"
                        "b"},
      {R"("\udc00\ud800")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {R"("\ud800\udc00\udbff\udfff")", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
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

TEST(Values, walk_members_and_elements_in_order) {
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
  double ratio = 0;
};
base::Status Read(json::Value v, Rec& r) {
  return json::ReadObject(v, {json::F("name", r.name), json::F("count", r.count), json::F("rev", r.rev),
                              json::F("on", r.on), json::F("list", r.list), json::F("table", r.table),
                              json::F("raw", r.raw), json::F("at", r.at), json::F("Name", r.name),
                              json::F("opt", r.opt), json::F("ratio", r.ratio)});
}

// A Value left unset (a request without params, say) reads as null instead of pointing nowhere.
TEST(Values, an_unset_value_reads_as_null) {
  json::Value none;
  EXPECT_TRUE(none.isNull());
  EXPECT_FALSE(none.isObject());
  EXPECT_EQ(none.source(), "");
  EXPECT_TRUE(none.raw().empty());
  EXPECT_EQ(none.str(), "");
  EXPECT_EQ(none.size(), 0u);
  EXPECT_FALSE(none.find("params"));
  EXPECT_EQ(none.toDouble(), 0);
  Inner kept{.n = 5};
  EXPECT_TRUE(Read(none, kept));
  EXPECT_EQ(kept.n, 5);
}

TEST(Binding, matches_keys_exactly_then_without_case) {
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

// A reader of a member that fails with an error of its own, not the decoder's.
struct Checked {
  std::string why;
};
base::Status Read(json::Value v, Checked& c) {
  if (auto st = json::Read(v, c.why); !st) return st;
  return base::Fail(c.why);
}
struct Outer {
  Rec rec;
  std::vector<std::map<std::string, Inner>> deep;
  Checked checked;
};
base::Status Read(json::Value v, Outer& o) {
  return json::ReadObject(v, {json::F("rec", o.rec), json::F("deep", o.deep), json::F("checked", o.checked)});
}

// The message names the innermost member that failed, once, then the decoder's reason.
TEST(Binding, refuses_what_does_not_fit_naming_the_innermost_member) {
  struct Case {
    const char* in;
    const char* says;
  } cases[] = {
      {R"({"count":1.0})", R"(json: the member "count": cannot read the number 1.0 as a 64-bit integer)"},
      {R"({"count":1e2})", R"(json: the member "count": cannot read the number 1e2 as a 64-bit integer)"},
      {R"({"count":9223372036854775808})",
       R"(json: the member "count": the number 9223372036854775808 is out of the range of a 64-bit integer)"},
      {R"({"rev":-1})", R"(json: the member "rev": the number -1 is out of the range of an unsigned 64-bit integer)"},
      {R"({"count":"1"})", R"(json: the member "count": cannot read a string as a 64-bit integer)"},
      {R"({"name":5})", R"(json: the member "name": cannot read a number as a string)"},
      {R"({"NAME":5})", R"(json: the member "name": cannot read a number as a string)"},
      {R"({"list":{}})", R"(json: the member "list": cannot read an object as an array)"},
      {R"({"list":["a",1]})", R"(json: the member "list": cannot read a number as a string)"},
      {R"({"table":{"k":{"n":true}}})", R"(json: the member "n": cannot read a boolean as a 64-bit integer)"},
      {R"({"opt":{"n":"x"}})", R"(json: the member "n": cannot read a string as a 64-bit integer)"},
      {R"({"at":"2024-05-01 10:00:00"})", R"(json: the member "at": the time 2024-05-01 10:00:00 is not RFC 3339)"},
      {R"({"at":1})", R"(json: the member "at": cannot read a number as an RFC 3339 time)"},
      {R"({"ratio":1e400})", R"(json: the member "ratio": the number 1e400 is out of the range of a double)"},
      {R"({"ratio":-1E+309})", R"(json: the member "ratio": the number -1E+309 is out of the range of a double)"},
      {R"({"ratio":"1"})", R"(json: the member "ratio": cannot read a string as a number)"},
      {R"([])", "json: cannot read an array as an object"},
      {R"({"count":1)", "json: unexpected end of input at offset 10"},
  };
  for (const auto& c : cases) {
    Rec r;
    auto st = json::Decode(c.in, r);
    ASSERT_FALSE(st) << c.in;
    EXPECT_EQ(st.error().text(), c.says) << c.in;
  }
  Rec r;
  EXPECT_TRUE(json::Decode("null", r));

  // Through records, lists and tables the innermost member keeps its name; a reader's own error
  // is given whole, also when its text looks like the decoder's.
  struct Nested {
    const char* in;
    const char* says;
  } nested[] = {
      {R"({"rec":{"table":{"k":{"n":[]}}}})", R"(json: the member "n": cannot read an array as a 64-bit integer)"},
      {R"({"rec":{"count":true}})", R"(json: the member "count": cannot read a boolean as a 64-bit integer)"},
      {R"({"rec":[]})", R"(json: the member "rec": cannot read an array as an object)"},
      {R"({"deep":[{"a":{"n":1}},{"b":{"n":0.5}}]})",
       R"(json: the member "n": cannot read the number 0.5 as a 64-bit integer)"},
      {R"({"deep":[{"a":1}]})", R"(json: the member "deep": cannot read a number as an object)"},
      {R"({"checked":"check: too odd"})", R"(json: the member "checked": check: too odd)"},
      {R"({"checked":"json: the member \"x\": odd"})", R"(json: the member "checked": json: the member "x": odd)"},
      {R"({"checked":7})", R"(json: the member "checked": cannot read a number as a string)"},
  };
  for (const auto& c : nested) {
    Outer o;
    auto st = json::Decode(c.in, o);
    ASSERT_FALSE(st) << c.in;
    EXPECT_EQ(st.error().text(), c.says) << c.in;
  }
}

// Members match by key without regard to letter case, and only letters fold: the bytes that
// differ from a letter by the case bit ("@" and "`", "[" and "{") stay apart.
TEST(EqualFold, folds_letters_and_nothing_else) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"Name", "nAME", true},
      {"a@", "a`", false},
      {"a[", "a{", false},
      {"a]", "a}", false},
      {"^", "~", false},
      {"a", "ab", false},
      {"li\xc5\xbft", "LIST", true},                     // U+017F folds to s
      {"\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\x89", true},  // É and é
      {"\xc3\xa9", "e", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(json::EqualFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(Writer, writes_compact_json_with_the_escapes) {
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

// Each byte that needs an escape is written with it, also where it stands alone in a word of
// plain bytes that the writer would otherwise copy whole. A text read back compacts the same.
TEST(Writer, escapes_every_byte_that_needs_it_wherever_it_stands) {
  struct Case {
    std::string byte, escaped;
  } cases[] = {
      {"<", "\\u003c"},
      {">", "\\u003e"},
      {"&", "\\u0026"},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\n", "\\n"},
      {"\r", "\\r"},
      {"\t", "\\t"},
      {"\b", "\\b"},
      {"\f", "\\f"},
      {std::string("\0", 1), "\\u0000"},
      {"\x1f", "\\u001f"},
      {"\x1b", "\\u001b"},
      {"\x7f", "\x7f"},
      {"\xe2\x80\xa8", "\\u2028"},
      {"\xe2\x80\xa9", "\\u2029"},
      {"\xff", "\\ufffd"},
      {"\xc0\x80", "\\ufffd\\ufffd"},
      {"\xc3\xa9", "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    for (const std::string& around : {std::string(), std::string("abcdefgh"), std::string("abcdefghijklmno")}) {
      std::string in = around + c.byte + around, want = "\"" + around + c.escaped + around + "\"";
      std::string out;
      json::AppendString(out, in);
      EXPECT_EQ(out, want) << around.size() << ": " << c.escaped;
      auto back = json::Parse(out);
      ASSERT_TRUE(back) << out;
      EXPECT_EQ(back->root().raw().bytes, want);
      if (static_cast<unsigned char>(c.byte[0]) >= 0x20 && c.byte != "\"" && c.byte != "\\") {
        // Written raw into the source, the byte takes the same escape when compacted.
        EXPECT_EQ(compact("[ \"" + in + "\" ]"), "[" + want + "]") << around.size() << ": " << c.escaped;
      }
    }
  }
}

// A double field takes any number a double holds, the largest and a value too small to hold
// (it reads as zero) included; one beyond the range is refused above.
TEST(Binding, a_double_takes_every_number_within_its_range) {
  struct {
    const char* in;
    double want;
  } rows[] = {
      {R"({"ratio":-2.5e3})", -2500},
      {R"({"ratio":1.7976931348623157e308})", 1.7976931348623157e308},
      {R"({"ratio":1e-400})", 0},
      {R"({"ratio":null})", 0},
  };
  for (const auto& row : rows) {
    Rec r;
    auto st = json::Decode(row.in, r);
    ASSERT_TRUE(st) << row.in << ": " << st.error().text();
    EXPECT_EQ(r.ratio, row.want) << row.in;
  }
}

TEST(Numbers, read_as_doubles_with_infinity_beyond_range) {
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
