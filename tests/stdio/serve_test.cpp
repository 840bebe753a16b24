// The serve loop in-process over pipes: dispatch of calls to tools, ids, the catalogue, callers,
// bad input, line framing and the failed output.
#include <fcntl.h>

#include <atomic>
#include <future>
#include <mutex>
#include <new>
#include <set>

#include "tests/stdio/harness.h"
#include "wirl-sdk/stdio/caller.h"
#include "wirl-sdk/stdio/server.h"
#include "wirl-sdk/stdio/state.h"

namespace {

using stdio_test::callReply;
using stdio_test::Loop;
using stdio_test::member;
using stdio_test::tool;
using wirl::stdio::Tool;

// What a tools/call reply says: the text of its content and whether it is a failure.
struct Outcome {
  // An Outcome that was not filled in also says isError false, so a check on this flag has to go
  // with one on the text or on read.
  bool isError = false;
  std::string text;
  // Turns true as the last step of outcome(), which tells a reply with empty text from a line that
  // had no result or content.
  bool read = false;
};

// Walks result, then content, then the text of the elements. A line that does not parse, or an
// error reply without a result, comes back as the default Outcome with read still false, and no
// test failure is raised here.
Outcome outcome(const std::string& line) {
  Outcome o;
  auto doc = json::Parse(line);
  if (!doc) return o;
  auto result = doc->root().find("result");
  if (!result) return o;
  auto content = result->find("content");
  if (!content) return o;
  // With more than one text element the last one wins; the replies compared in these tests carry
  // one.
  for (json::Value c : content->elements()) {
    if (auto t = c.find("text")) o.text = t->str();
  }
  if (auto e = result->find("isError")) o.isError = e->boolean();
  o.read = true;
  return o;
}

// A tool returns JSON text and not plain text, so the string is encoded first: fast becomes "fast"
// with its quotes. The reply carries that JSON inside a string of its own, which is why the
// expected lines show the quotes escaped.
base::Result<std::string> text(const std::string& s) { return json::Encode(s); }

// Hands back the bytes of the arguments as they stand, without decoding and writing them again, so
// a test sees the spelling the tool was given, such as 1.0 with its zero.
Tool echoArgs(std::string name = "echo") {
  return tool(std::move(name), [](json::Value args) -> base::Result<std::string> { return args.raw().bytes; });
}

// Shows that calls run side by side and that replies go out as calls end, not as they came in. A
// loop that ran one call at a time would hang at the first read, because the release comes after
// it.
TEST(ServeLoop, slow_first_call_is_answered_second) {
  std::promise<void> release;
  // A shared future can be copied into the tool's closure, which a promise cannot, and a tool can
  // wait on it in more than one call at a time.
  std::shared_future<void> released = release.get_future().share();
  Loop loop({tool("slow",
                  [released](json::Value) {
                    released.wait();
                    return text("slow");
                  }),
             tool("fast", [](json::Value) { return text("fast"); })});
  loop.send(R"({"id":1,"method":"tools/call","params":{"name":"slow"}})");
  loop.send(R"({"id":"two","method":"tools/call","params":{"name":"fast"}})");
  // The slow call is held until the fast call's reply has been read.
  EXPECT_EQ(loop.next(), callReply(R"("two")", R"("\"fast\"")"));
  // Letting the slow call go before the first read would leave the order of the two replies to
  // chance.
  release.set_value();
  EXPECT_EQ(loop.next(), callReply("1", R"("\"slow\"")"));
}

TEST(ServeLoop, ids_come_back_as_sent) {
  struct Case {
    const char* id;
    const char* written;
  } cases[] = {
      {"1", "1"},
      {"\"1\"", "\"1\""},
      {"1.0", "1.0"},
      {"-0", "-0"},
      {"1e3", "1e3"},
      {"1E+3", "1E+3"},
      {"12345678901234567890123456789", "12345678901234567890123456789"},
      {"1e999", "1e999"},
      {"\"a\\u00e9\"", "\"a\\u00e9\""},
      {"\"<x>\"", "\"\\u003cx\\u003e\""},
      {" 7 ", "7"},
      {"[1, 2]", "[1,2]"},
      {"true", "true"},
      {"{\"k\" : 1}", "{\"k\":1}"},
  };
  Loop loop({echoArgs()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    loop.send(std::string("{\"id\":") + c.id + ",\"method\":\"ping\"}");
    EXPECT_EQ(loop.next(), std::string("{\"id\":") + c.written + ",\"jsonrpc\":\"2.0\",\"result\":{}}");
    // The same id is sent a second time through a tool call, whose reply is built as a call result
    // and not as the ping's empty object. The line has no arguments, so the echo tool sees {}.
    loop.send(std::string("{\"id\":") + c.id + ",\"method\":\"tools/call\",\"params\":{\"name\":\"echo\"}}");
    EXPECT_EQ(loop.next(), callReply(c.written, R"("{}")"));
  }
}

TEST(ServeLoop, the_dispatch_table) {
  // A method name is echoed whole up to 1,024 bytes and cut beyond.
  const std::string atBound(1024, 'm'), pastBound = atBound + "\u00e9";
  // Pairs with the reply below it: a name of exactly 1,024 bytes comes back without a mark.
  const std::string atBoundLine = R"({"id":16,"method":")" + atBound + R"("})";
  const std::string atBoundReply = R"({"error":{"code":-32601,"message":"no )" + atBound +
                                   R"("},"id":16,"jsonrpc":"2.0"})";
  // The added letter takes two bytes in UTF-8, so the name has 1,024 + 2 = 1,026 bytes. The reply
  // keeps the first 1,024, drops the letter whole and reports the full length.
  const std::string pastBoundLine = R"({"id":17,"method":")" + pastBound + R"("})";
  // The second literal needs the delimiter x, because its text holds a closing parenthesis
  // followed by a quote, which would end a plain raw string early.
  const std::string pastBoundReply = R"({"error":{"code":-32601,"message":"no )" + atBound +
                                     R"x(... (1026 bytes)"},"id":17,"jsonrpc":"2.0"})x";
  // Both members are plain pointers, so the strings built above for the long names must outlive
  // the table. An empty reply stands for silence, which is checked as strictly as an answer.
  struct Case {
    const char* line;
    const char* reply;  // empty: nothing is written
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","method":"ping"})", ""},
      {R"({"id":null,"method":"ping"})", ""},
      {R"({"id":"a","method":"initialize","params":{"protocolVersion":"1999"}})",
       R"({"id":"a","jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-03-26","serverInfo":{"name":"test","version":"1"}}})"},
      {R"({"method":"initialize"})",
       R"({"id":null,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-03-26","serverInfo":{"name":"test","version":"1"}}})"},
      {R"({"id":2,"method":"notifications/initialized"})", ""},
      {R"({"method":"notifications/initialized"})", ""},
      {R"({"id":3,"method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"no resources/list"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"method":"resources/list"})", ""},
      {R"({"id":4,"method":"PING"})", R"({"error":{"code":-32601,"message":"no PING"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":5,"method":"tools/list","params":{"cursor":"x"}})",
       R"({"id":5,"jsonrpc":"2.0","result":{"tools":[]}})"},
      {R"({"method":"tools/list"})", R"({"id":null,"jsonrpc":"2.0","result":{"tools":[]}})"},
      {R"({"id":6,"method":"tools/call","params":{"name":"nope"}})",
       R"({"error":{"code":-32602,"message":"test has no tool nope"},"id":6,"jsonrpc":"2.0"})"},
      {R"({"id":7,"method":"tools/call","params":{"arguments":{}}})",
       R"({"error":{"code":-32602,"message":"test has no tool "},"id":7,"jsonrpc":"2.0"})"},
      {R"({"id":8,"method":"tools/call"})",
       R"({"error":{"code":-32602,"message":"test has no tool "},"id":8,"jsonrpc":"2.0"})"},
      {R"({"id":9,"method":"tools/call","params":{"name":5}})",
       R"({"error":{"code":-32602,"message":"test has no tool "},"id":9,"jsonrpc":"2.0"})"},
      {R"({"method":"tools/call","params":{"name":"nope"}})",
       R"({"error":{"code":-32602,"message":"test has no tool nope"},"id":null,"jsonrpc":"2.0"})"},
      // Member names match without regard to case; unknown members are ignored.
      {R"({"ID":10,"Method":"ping","extra":[1]})", R"({"id":10,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":5,"id":11,"method":"ping"})", R"({"id":11,"jsonrpc":"2.0","result":{}})"},
      // An id and no method: a reply to a request nobody made.
      {R"({"id":"bundle-77","result":{}})", ""},
      {R"({"id":12,"result":{}})", ""},
      {R"({"id":13,"method":"","result":{}})", ""},
      // A later duplicate overrides an earlier one, null included.
      {R"({"id":14,"id":null,"method":"ping"})", ""},
      {R"({"id":null,"id":15,"method":"ping"})", R"({"id":15,"jsonrpc":"2.0","result":{}})"},
      {atBoundLine.c_str(), atBoundReply.c_str()},
      {pastBoundLine.c_str(), pastBoundReply.c_str()},
  };
  // The loop has no tools, so tools/list gives an empty list and a tools/call ends in the
  // unknown-tool error, whatever name it carries. One loop serves the whole table, so a line that
  // upset its state would show in the cases after it.
  Loop loop({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    loop.send(c.line);
    // The fence gives back the lines that came before it. That makes silence testable without a
    // timed wait, and it also catches a second, unwanted reply.
    auto before = loop.fence();
    if (*c.reply == '\0') {
      // The streamed message is evaluated when the check fails, so front() is not called on an
      // empty list.
      EXPECT_TRUE(before.empty()) << before.front();
    } else {
      // Stops the test here on a wrong count, since the next line reads element 0.
      ASSERT_EQ(before.size(), 1u);
      EXPECT_EQ(before[0], c.reply);
    }
  }
}

// The name handed in goes first, then the variable, then the fixed word bundle. An empty value
// counts as absent in both places, as the third case shows.
TEST(ServeLoop, module_name_comes_from_the_environment_when_none_is_handed_in) {
  struct Case {
    const char* handedIn;
    const char* env;  // null: unset
    const char* name;
  } cases[] = {
      {"given", "from-env", "given"},
      {"", "from-env", "from-env"},
      {"", "", "bundle"},
      {"", nullptr, "bundle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The variable is set or removed before the loop is built, so the loop cannot meet the value
    // of the case before.
    if (c.env) {
      setenv("WIRL_SERVED_MODULE", c.env, 1);
    } else {
      unsetenv("WIRL_SERVED_MODULE");
    }
    Loop loop({}, c.handedIn);
    // No tool exists, so the call fails and the error text names the module; that text is where
    // the test reads the name.
    loop.send(R"({"id":1,"method":"tools/call","params":{"name":"x"}})");
    EXPECT_EQ(loop.next(), std::string(R"({"error":{"code":-32602,"message":")") + c.name +
                               R"( has no tool x"},"id":1,"jsonrpc":"2.0"})");
  }
  // The environment belongs to the whole process, so the variable is removed again for the tests
  // that run after this one.
  unsetenv("WIRL_SERVED_MODULE");
}

TEST(ServeLoop, catalogue_lists_what_was_handed_in_and_the_later_duplicate_answers) {
  // The tools cover the forms a schema may take: an empty one gives an object without properties,
  // a bare map of properties is wrapped into an object schema, a full object schema is kept as it
  // is, and text that is not JSON is treated like an empty one. The name a is there twice on
  // purpose.
  Loop loop({
      tool(
          "a", [](json::Value) { return text("first"); }, "", "the first a"),
      tool(
          "b", [](json::Value) { return text("b"); }, R"({"x":{"type":"string","description":"d"},"a":{},"a":[]})",
          "props"),
      tool(
          "c", [](json::Value) { return text("c"); }, "{ \"type\" : \"object\",\n \"required\" : [\"x\"] }"),
      tool(
          "d", [](json::Value) { return text("d"); }, "not json"),
      tool(
          "a", [](json::Value) { return text("second"); }, "", "the second a"),
  });
  loop.send(R"({"id":1,"method":"tools/list"})");
  EXPECT_EQ(
      loop.next(),
      R"({"id":1,"jsonrpc":"2.0","result":{"tools":[)"
      R"({"description":"the first a","inputSchema":{"properties":{},"type":"object"},"name":"a"},)"
      // A schema is a table: its members come in key order at every depth, the later duplicate kept.
      R"({"description":"props","inputSchema":{"properties":{"a":[],"x":{"description":"d","type":"string"}},"type":"object"},"name":"b"},)"
      R"({"description":"","inputSchema":{"required":["x"],"type":"object"},"name":"c"},)"
      R"({"description":"","inputSchema":{"properties":{},"type":"object"},"name":"d"},)"
      R"({"description":"the second a","inputSchema":{"properties":{},"type":"object"},"name":"a"}]}})");
  // The list shows both tools named a, in the order handed in, but a call by that name reaches the
  // later one.
  loop.send(R"({"id":2,"method":"tools/call","params":{"name":"a"}})");
  EXPECT_EQ(loop.next(), callReply("2", R"("\"second\"")"));
}

// A value is JSON and a failure is plain text, and the replies show it: the value of lt arrives
// with its own quotes inside the text, while the failure's message has none and sets isError. A
// failing tool still gives a result, not a protocol error.
TEST(ServeLoop, tool_values_and_failures) {
  Loop loop({
      tool("lt", [](json::Value) { return text("<&>"); }),
      tool("fail", [](json::Value) -> base::Result<std::string> { return base::Fail("boom <x>"); }),
      tool("big", [](json::Value) -> base::Result<std::string> { return std::string(R"({"a":[1,2.50,"\u2028"]})"); }),
  });
  loop.send(R"({"id":1,"method":"tools/call","params":{"name":"lt"}})");
  // The value's own escapes get their backslash escaped once more inside the line.
  EXPECT_EQ(loop.next(), callReply("1", R"("\"\\u003c\\u0026\\u003e\"")"));
  loop.send(R"({"id":2,"method":"tools/call","params":{"name":"fail"}})");
  EXPECT_EQ(
      loop.next(),
      R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"boom \u003cx\u003e","type":"text"}],"isError":true}})");
  loop.send(R"({"id":3,"method":"tools/call","params":{"name":"big"}})");
  EXPECT_EQ(loop.next(), callReply("3", R"("{\"a\":[1,2.50,\"\\u2028\"]}")"));
}

// A tool can count on getting an object: missing, null, text and array arguments all arrive as {}.
// A real object keeps its member order and number spelling, unlike a schema in the catalogue,
// whose members are sorted.
TEST(ServeLoop, arguments_are_an_object_of_their_own) {
  struct Case {
    const char* params;
    const char* seen;
  } cases[] = {
      {R"({"name":"echo"})", "{}"},
      {R"({"name":"echo","arguments":null})", "{}"},
      {R"({"name":"echo","arguments":"text"})", "{}"},
      {R"({"name":"echo","arguments":[1]})", "{}"},
      {R"({"name":"echo","arguments":{"n":1.0,"s":"x","l":[true,null]}})", R"({"n":1.0,"s":"x","l":[true,null]})"},
      {R"({"arguments":{"k":1},"Name":"echo"})", R"({"k":1})"},
  };
  Loop loop({echoArgs()});
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    loop.send("{\"id\":" + std::to_string(++id) + ",\"method\":\"tools/call\",\"params\":" + c.params + "}");
    Outcome o = outcome(loop.next());
    // An unreadable reply would pass this check too; the text compared next would then be empty
    // and fail, as no case expects empty text.
    EXPECT_FALSE(o.isError);
    EXPECT_EQ(o.text, c.seen);
  }
}

// A name is accepted when it is made of letters, digits, underscores, hyphens and dots, with
// something on both sides of each dot; anything else gives unproven. The key must match in case,
// unlike the member names of a request, and the later of two duplicates counts.
TEST(ServeLoop, caller_is_believed_only_as_a_dotted_bus_name) {
  struct Case {
    const char* meta;  // the "_meta" member, or empty for none
    const char* caller;
  } cases[] = {
      {"", "unproven"},
      {R"(,"_meta":null)", "unproven"},
      {R"(,"_meta":{})", "unproven"},
      {R"(,"_meta":"ci.bot")", "unproven"},
      {R"(,"_meta":{"wirl/caller":"ci.bot"})", "ci.bot"},
      {R"(,"_meta":{"wirl/caller":"A_b-9"})", "A_b-9"},
      {R"(,"_meta":{"wirl/caller":"a.b.c"})", "a.b.c"},
      {R"(,"_meta":{"wirl/caller":"a..b"})", "unproven"},
      {R"(,"_meta":{"wirl/caller":".a"})", "unproven"},
      {R"(,"_meta":{"wirl/caller":"a."})", "unproven"},
      {R"(,"_meta":{"wirl/caller":""})", "unproven"},
      {R"(,"_meta":{"wirl/caller":"a b"})", "unproven"},
      {R"(,"_meta":{"wirl/caller":"ci.bot\n"})", "unproven"},
      {R"(,"_meta":{"wirl/caller":"\u00e9"})", "unproven"},
      {R"(,"_meta":{"wirl/caller":5})", "unproven"},
      {R"(,"_meta":{"Wirl/Caller":"ci.bot"})", "unproven"},
      {R"(,"_meta":{"wirl/caller":"x","wirl/caller":"y.z"})", "y.z"},
  };
  Loop loop({tool("who", [](const wirl::stdio::Call& call, json::Value) { return text(call.Caller()); })});
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.meta);
    // The meta text brings its own leading comma, so an empty one still leaves valid JSON.
    loop.send("{\"id\":" + std::to_string(++id) + R"(,"method":"tools/call","params":{"name":"who","arguments":{})" +
              c.meta + "}}");
    Outcome o = outcome(loop.next());
    // The tool's value is JSON, so the expected name is encoded in the same way before the two are
    // compared.
    EXPECT_EQ(o.text, json::Encode(std::string(c.caller)));
  }
}

TEST(ServeLoop, callers_of_calls_side_by_side_do_not_disturb_each_other) {
  // Carries the address of the first call's context to the second tool. The pointer is good while
  // the first call runs, which the wait on released ensures until both names have been read.
  std::promise<const wirl::stdio::Call*> firstCall;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::shared_future<const wirl::stdio::Call*> first = firstCall.get_future().share();
  Loop loop({tool("first",
                  [&](const wirl::stdio::Call& call, json::Value) {
                    firstCall.set_value(&call);
                    released.wait();
                    return text(call.Caller());
                  }),
             tool("second", [&](const wirl::stdio::Call& call, json::Value) {
               // The first call still runs: each context holds its own caller.
               return text(call.Caller() + " " + first.get()->Caller());
             })});
  loop.send(R"({"id":1,"method":"tools/call","params":{"name":"first","_meta":{"wirl/caller":"op.one"}}})");
  // Without this wait the second call could be sent before the first has started, and the test
  // would not be sure to have two calls open at once.
  first.wait();
  loop.send(R"({"id":2,"method":"tools/call","params":{"name":"second","_meta":{"wirl/caller":"op.two"}}})");
  EXPECT_EQ(outcome(loop.next()).text, "\"op.two op.one\"");
  // Comes after the second reply has been read, so the first context was still in use when the
  // second tool looked at it. The first call then reads its own caller once more, after the other
  // call has come and gone.
  release.set_value();
  EXPECT_EQ(outcome(loop.next()).text, "\"op.one\"");
}

// Each of these lines must be dropped without a reply, and the fence after it shows that the loop
// still reads the next line from its start. Some would be good pings but for one part, such as an
// error member of the wrong type or a second value behind the first.
TEST(ServeLoop, bad_input_never_desynchronises_the_loop) {
  // A parser that goes one call deeper for each bracket would need 100,000 frames here, enough to
  // threaten the stack.
  std::string nested(100000, '[');
  // The members are std::string and not pointers, because some lines hold a NUL byte, where a C
  // string would end.
  struct Case {
    std::string name;
    std::string line;
  } cases[] = {
      {"not JSON", "hello there"},
      {"empty", ""},
      {"blanks", "  \t "},
      {"open brace", "{"},
      {"array", "[]"},
      {"null", "null"},
      {"string", "\"ping\""},
      {"no id no method", "{}"},
      {"number method", R"({"id":1,"method":5})"},
      {"object method", R"({"id":1,"method":{"x":"ping"}})"},
      {"text error", R"({"id":1,"method":"ping","error":"x"})"},
      {"text error code", R"({"id":1,"method":"ping","error":{"code":"x"}})"},
      {"fraction error code", R"({"id":1,"method":"ping","error":{"code":1.5}})"},
      {"two values", R"({"id":1,"method":"ping"} {})"},
      {"trailing comma", R"({"id":1,"method":"ping",})"},
      {"nested 100000", nested},
      {"nested 100000 closed", nested + std::string(100000, ']')},
      {"nested inside a call",
       R"({"id":1,"method":"tools/call","params":{"name":"echo","arguments":{"a":)" + nested + "}}}"},
      {"NUL in a string", std::string(R"({"id":1,"method":"pi)") + '\0' + R"(ng"})"},
      {"NUL after the value", std::string(R"({"id":1,"method":"ping"})") + '\0'},
      {"NUL alone", std::string(1, '\0')},
      {"invalid UTF-8 outside strings", "\xff{\"id\":1,\"method\":\"ping\"}"},
      {"lone high bytes", "\xc3\x28\xa0\xa1"},
      {"unterminated string", R"({"id":1,"method":"ping)"},
  };
  Loop loop({echoArgs()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loop.send(c.line);
    auto before = loop.fence();
    EXPECT_TRUE(before.empty()) << before.front();
  }
}

// The counterpart of the bad input: these lines look broken but must reach the tool. Bad bytes and
// lone surrogates become the replacement character, and numbers too large for a double do no harm
// to the members beside them.
TEST(ServeLoop, odd_but_valid_input_is_read) {
  // The tool runs on a thread other than the test's, so the string they share is guarded. Both
  // stand before the loop, since locals are destroyed in reverse order and the tool refers to
  // them.
  std::mutex m;
  std::string seen;
  Loop loop({tool("see", [&](json::Value args) {
    std::lock_guard lock(m);
    auto s = args.find("s");
    // The marker keeps a missing member apart from an empty string.
    seen = s ? s->str() : "<none>";
    return text("ok");
  })});
  // A cut-off sequence of two bytes gives two replacement characters, one for each byte. The split
  // literals keep the letter b from being read as a further digit of the hex escape before it.
  struct Case {
    std::string name;
    std::string arguments;
    std::string seen;
  } cases[] = {
      {"invalid UTF-8 in a string",
       "{\"s\":\"a\xff"
       "b\"}",
       "a\xef\xbf\xbd"
       "b"},
      {"truncated sequence", "{\"s\":\"\xe2\x82\"}", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"lone surrogate escape", R"({"s":"\ud800x"})", "\xef\xbf\xbdx"},
      {"escaped NUL", R"({"s":"a\u0000b"})", std::string("a\0b", 3)},
      {"huge number beside", R"({"n":1e99999,"s":"x"})", "x"},
      {"long integer beside", R"({"n":-123456789012345678901234567890,"s":"x"})", "x"},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loop.send("{\"id\":" + std::to_string(++id) + R"(,"method":"tools/call","params":{"name":"see","arguments":)" +
              c.arguments + "}}");
    // The reply is read before seen is checked, so the tool has already stored its value for this
    // case.
    EXPECT_EQ(outcome(loop.next()).text, "\"ok\"");
    std::lock_guard lock(m);
    EXPECT_EQ(seen, c.seen);
  }
}

TEST(ServeLoop, line_ends) {
  Loop loop({});
  loop.sendRaw("{\"id\":1,\"method\":\"ping\"}\r\n");
  EXPECT_EQ(loop.next(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  // The empty lines between the two pings get no reply, so the next two reads give the ids 2 and 3
  // directly.
  loop.sendRaw("{\"id\":2,\"method\":\"ping\"}\n\n\r\n{\"id\":3,\"method\":\"ping\"}\r\r\n");
  EXPECT_EQ(loop.next(), R"({"id":2,"jsonrpc":"2.0","result":{}})");
  // Only one "\r" is dropped; the other stays as white space after the value.
  EXPECT_EQ(loop.next(), R"({"id":3,"jsonrpc":"2.0","result":{}})");
  // This line has no line end, so it is complete only once the input ends. That is why finish()
  // comes before the read of its reply.
  loop.sendRaw("{\"id\":4,\"method\":\"ping\"}");
  EXPECT_TRUE(loop.finish().has_value());
  EXPECT_EQ(loop.next(), R"({"id":4,"jsonrpc":"2.0","result":{}})");
}

// The end of the input does not wait for open calls. If it did, finish() would hang, as the call
// is released after it; and the late reply must still reach the output after the loop has
// returned.
TEST(ServeLoop, end_of_input_returns_success_while_calls_still_run) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  Loop loop({tool("hold", [&](json::Value) {
    started.set_value();
    released.wait();
    return text("late");
  })});
  loop.send(R"({"id":1,"method":"tools/call","params":{"name":"hold"}})");
  // Makes sure the tool is running when the input ends, so the test is not about a call that was
  // still waiting to start.
  started.get_future().wait();
  EXPECT_TRUE(loop.finish().has_value());
  release.set_value();
  EXPECT_EQ(loop.next(), callReply("1", R"("\"late\"")"));
}

// A line of `size` bytes (line end not counted) that is a ping with the id 1.
std::string pingOfSize(size_t size) {
  std::string head = R"({"id":1,"method":"ping","pad":")";
  // The 2 stands for the closing quote and brace. The head has 31 bytes, so a size of 16,777,216
  // gives 16,777,183 fill bytes. A size under 33 would wrap around, as the type is unsigned.
  std::string line = head + std::string(size - head.size() - 2, 'x') + "\"}";
  return line;
}

TEST(ServeLoop, a_line_over_the_bound_ends_the_loop_with_its_error) {
  // The bound itself is the line reader's (reader_test); here the loop ends on it.
  Loop loop({});
  // The line is far larger than a pipe holds by default, so the write blocks until the loop reads.
  // It needs its own thread while the test waits for the loop to end.
  std::thread writer([&] { loop.sendRaw(pingOfSize(16777216) + "\n"); });
  // The loop ends by itself; the writer then meets a closed pipe.
  auto st = loop.awaitEnd();
  // The join stands before the first assertion that can leave the test, because destroying a
  // thread that is still joinable ends the process.
  writer.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().text().find("too long"), std::string::npos) << st.error().text();
}

TEST(ServeLoop, after_a_failed_write_nothing_more_is_written) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // One promise for each of the two mark calls, picked by the argument n. A promise can be set
  // once, so the two calls must send different numbers.
  std::promise<void> marked[2];
  Loop loop({tool("hold",
                  [&](json::Value) {
                    released.wait();
                    return text("held");
                  }),
             tool("mark",
                  [&](const wirl::stdio::Call& call, json::Value args) {
                    // A request written after the ping's answer: once it has come back, that
                    // write, or this request's own, has failed the output.
                    (void)wirl::stdio::KeptState(call, "b").Keys();
                    marked[int(args.find("n")->toDouble())].set_value();
                    return text("mark");
                  })},
            "test");
  // This call begins while the output still works and ends after the pipe is back, so its reply
  // tests that the failure is remembered and not tried afresh.
  loop.send(R"({"id":1,"method":"tools/call","params":{"name":"hold"}})");
  // The loop's output descriptor now names a device that refuses every write.
  int pipeEnd = ::dup(loop.outFd());
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  ASSERT_GE(::dup2(full, loop.outFd()), 0);
  ::close(full);
  // The reply to this ping is a write that the device refuses.
  loop.send(R"({"id":2,"method":"ping"})");
  // The call's request goes out behind the ping's answer: the output has failed once it returns.
  loop.send(R"({"id":3,"method":"tools/call","params":{"name":"mark","arguments":{"n":0}}})");
  marked[0].get_future().wait();
  // The pipe is back under the same descriptor: from now on a write would succeed, were any made.
  ASSERT_GE(::dup2(pipeEnd, loop.outFd()), 0);
  ::close(pipeEnd);
  loop.send(R"({"id":4,"method":"ping"})");
  loop.send(R"({"id":5,"method":"tools/call","params":{"name":"mark","arguments":{"n":1}}})");
  marked[1].get_future().wait();
  // By now the second mark call has run and the pipe works again, so the held call ends with an
  // output that would take its reply.
  release.set_value();
  std::string line;
  // With the output given up there is no reply to wait for, so silence is judged by a limited wait
  // here.
  EXPECT_FALSE(loop.lineWithin(300, line)) << line;
}

// A loop's options with lower bounds on calls.
wirl::stdio::Options callBounds(size_t calls, size_t bytes) {
  wirl::stdio::Options options;
  options.MostCalls = calls;
  options.MostCallBytes = bytes;
  return options;
}

// A refusal is a call result with isError and the caller's id, and it leaves the loop running. The
// two bounds are tested apart: first the number of calls, then the bytes of input.
TEST(ServeLoop, calls_over_the_bounds_are_refused_as_busy_and_the_loop_still_serves) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Atomic because the two held calls may count at the same time on different threads.
  std::atomic<int> started{0};
  Loop loop({tool("hold",
                  [&](json::Value) {
                    started++;
                    released.wait();
                    return text("held");
                  }),
             tool("quick", [](json::Value) { return text("quick"); })},
            "test", callBounds(2, 4096));
  const std::string busyCalls =
      R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"busy: 2 calls run at once, the most this program runs; ask again later","type":"text"}],"isError":true}})";
  loop.send(R"({"id":1,"method":"tools/call","params":{"name":"hold"}})");
  loop.send(R"({"id":2,"method":"tools/call","params":{"name":"hold"}})");
  // The test does not wait for the held calls to start: a call counts from the moment its line is
  // read, so the third one is over the bound of 2 however late the threads begin.
  loop.send(R"({"id":3,"method":"tools/call","params":{"name":"quick"}})");
  // The refusal comes from the reading loop, in input order, before the fence.
  auto before = loop.fence();
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0], busyCalls);
  // Pings and lists are answered at the bound.
  loop.send(R"({"id":4,"method":"tools/list"})");
  EXPECT_EQ(member(loop.next(), "id"), "4");

  release.set_value();
  // Both calls are released at once and may end in either order, so their replies are compared as
  // a set.
  std::set<std::string> held{loop.next(), loop.next()};
  EXPECT_EQ(held, (std::set<std::string>{callReply("1", R"("\"held\"")"), callReply("2", R"("\"held\"")")}));
  EXPECT_EQ(started.load(), 2);
  // Once they ended, a call runs again; a line over the bound on input bytes is refused.
  loop.send(R"({"id":5,"method":"tools/call","params":{"name":"quick"}})");
  EXPECT_EQ(loop.next(), callReply("5", R"("\"quick\"")"));
  // The padding alone is 5,000 bytes against a bound of 4,096, so the call is refused though no
  // other call is running.
  loop.send(R"({"id":6,"method":"tools/call","params":{"name":"quick","arguments":{"pad":")" + std::string(5000, 'x') +
            "\"}}}");
  EXPECT_EQ(
      loop.next(),
      R"({"id":6,"jsonrpc":"2.0","result":{"content":[{"text":"busy: the calls that run would hold more than 4096 bytes of input, the most this program holds; ask again later","type":"text"}],"isError":true}})");
  // Shows that the refused line left nothing counted against the bounds.
  loop.send(R"({"id":7,"method":"tools/call","params":{"name":"quick"}})");
  EXPECT_EQ(loop.next(), callReply("7", R"("\"quick\"")"));
}

TEST(ServeLoop, a_call_that_cannot_allocate_fails_alone) {
  // The return type is written out because the body only throws; without it the lambda would
  // return void and not fit a tool.
  Loop loop({tool("greedy", [](json::Value) -> base::Result<std::string> { throw std::bad_alloc(); }),
             tool("quick", [](json::Value) { return text("quick"); })});
  loop.send(R"({"id":1,"method":"tools/call","params":{"name":"greedy"}})");
  EXPECT_EQ(
      loop.next(),
      R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"out of memory: the call could not allocate what it needed; ask again later","type":"text"}],"isError":true}})");
  // The exception ended one call and not the process: the next call is served as usual.
  loop.send(R"({"id":2,"method":"tools/call","params":{"name":"quick"}})");
  EXPECT_EQ(loop.next(), callReply("2", R"("\"quick\"")"));
}

TEST(CallResult, the_space_reserved_holds_every_escape) {
  // The strings cover the ways text grows when written: quotes and backslashes, the escaped <, &
  // and >, control bytes, the two Unicode line separators and invalid UTF-8. The one that starts
  // with NUL is given its length, or it would be empty.
  const std::string cases[] = {
      "",
      "plain",
      R"("quoted" \ back)",
      "<&>\x7f",
      std::string("\0\x01\x1f\n\t", 5),
      "\xe2\x80\xa8\xe2\x80\xa9",
      "\xff\xfe\xc3",
      "\xf0\x9f\x98\x80 \xc3\xa9",
  };
  for (const std::string& c : cases) {
    std::string written;
    json::AppendString(written, c);
    // The bound must count the quotes as well: an empty string is written as two bytes. The three
    // signs in <&> take six bytes each, so they grow from 3 to 18 before the quotes are added.
    EXPECT_GE(wirl::stdio::detail::escapedBound(c), written.size()) << written;
    // The text goes in unescaped; the line must match the reply built from the escaped form, so
    // the reserved space changes nothing in what is written.
    std::string line = wirl::stdio::detail::callResultLine(json::Raw{"1"}, c, false);
    EXPECT_EQ(line, callReply("1", written));
    // The line end that say() adds needs no second allocation.
    EXPECT_GT(line.capacity(), line.size());
  }
}

}  // namespace
