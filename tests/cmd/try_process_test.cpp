// The try tools as the program serves them: in-process through their entries, and in the built
// program under a host that stores what it is sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time.h"
#include "json/json.h"
#include "support/host.h"
#include "trytools.h"

namespace {

// 40 hex digits, the length of a full commit, as is kTrunk; the two differ so that a head stored
// as a trunk would show.
const std::string kHead = "0123456789abcdef0123456789abcdef01234567";
const std::string kTrunk = "fedcba9876543210fedcba9876543210fedcba98";
// The gate's source record, which says what the trunk of acme/api stands at. It is built from
// kTrunk and so must stay below it: within one file, constants are initialised from top to bottom.
const std::string kSource = R"({"v":1,"group":"g","heads":{"acme/api":")" + kTrunk + R"("}})";

// A store that holds nothing and refuses every write.
class EmptyStore final : public check::TryStore {
 public:
  // Lets a valid ask get as far as the write and no further, which brings out the message for a
  // failed write.
  base::Status Create(std::string_view, std::string_view) const override { return base::Fail("read-only"); }
  // A default Held stands for a key that is not there, so no earlier try answers an ask.
  base::Result<json::Held> Get(std::string_view) const override { return json::Held{}; }
  base::Result<std::vector<std::string>> Keys() const override { return std::vector<std::string>{}; }
};

// Has no comparison of its own: every case in the table below must fail, so the flag is checked
// once for all and the texts one by one.
struct Outcome {
  std::string text;
  bool failed;
};

// Calls a tool's entry directly, in this process, with an empty Call. args has to be valid JSON,
// as the document is used after the expectation.
Outcome run(const wirl::stdio::Tool& tool, const std::string& args) {
  auto doc = json::Parse(args);
  EXPECT_TRUE(doc) << args;
  auto r = tool.Run(wirl::stdio::Call{}, doc->root());
  return r ? Outcome{*r, false} : Outcome{r.error().text(), true};
}

// The cases also fix the order of the checks: first the wiring, then the trunk heads, then the
// arguments. An empty repository is therefore not what the third case is refused for.
TEST(TryTools, refuse_without_their_wiring_and_read_arguments_leniently) {
  auto trunks = []() -> base::Result<check::TrunkHeads> { return check::TrunkHeads{{"acme/api", kTrunk}}; };
  auto broken = []() -> base::Result<check::TrunkHeads> { return base::Fail("the gate is away"); };
  auto store = std::make_shared<EmptyStore>();
  // A clock that stands still, so the id made from it, try-1742979907250000000, can be written out
  // in the wanted text.
  auto fixed = [] { return base::Time::FromUnixNanos(1742979907250000000); };
  // trying holds the store, the trunk reader and the clock, in that order. Asking needs the store
  // and the trunk reader, and either one missing gives the same refusal; reading needs only the
  // store, as the last case shows by getting as far as the id.
  struct Case {
    const char* name;
    check::Trying trying;
    int tool;  // 0 checker_try, 1 checker_try_read
    std::string args;
    std::string want;
  } cases[] = {
      {"no store", {nullptr, trunks, fixed}, 0, "{}", "the tries state cannot be written here"},
      {"no trunk reader", {store, nullptr, fixed}, 0, "{}", "the tries state cannot be written here"},
      {"trunks unreadable before the arguments",
       {store, broken, fixed},
       0,
       R"({"repository":""})",
       "the trunk heads cannot be read: the gate is away"},
      {"head as a number",
       {store, trunks, fixed},
       0,
       R"({"repository":"acme/api","head":12})",
       R"(the head "" is not a full commit, 40 or 64 hex digits)"},
      {"a member in another case is not the argument",
       {store, trunks, fixed},
       0,
       R"({"repository":"acme/api","Head":")" + kHead + R"("})",
       R"(the head "" is not a full commit, 40 or 64 hex digits)"},
      {"store refuses",
       {store, trunks, fixed},
       0,
       R"({"repository":"acme/api","head":")" + kHead + R"("})",
       "the try try-1742979907250000000 cannot be written: read-only"},
      {"read without a store",
       {nullptr, nullptr, nullptr},
       1,
       R"({"id":"try-1"})",
       "the tries state cannot be read here"},
      {"id as a number", {store, nullptr, nullptr}, 1, R"({"id":1})", R"("" is not a try's id, try-<digits>)"},
  };
  for (const Case& c : cases) {
    auto tools = TryTools(c.trying);
    // Stops the test before the index below could run past the end; the cases count on the ask
    // coming first and the read second.
    ASSERT_EQ(tools.size(), 2u);
    auto got = run(tools[c.tool], c.args);
    EXPECT_TRUE(got.failed) << c.name;
    EXPECT_EQ(got.text, c.want) << c.name;
  }
}

// ---- The built program ----

testhost::Buckets withSource() { return {{"wirl-delivery-gate.source", {{"main", testhost::RawOf(kSource)}}}}; }

// The repository is spelled with capitals and a ".git" ending on purpose: the stored record must
// hold it as acme/api. trunk may be a branch name or a full commit.
std::string askArgs(const std::string& trunk = "main") {
  return R"({"repository":"Acme/API.git","head":")" + kHead + R"(","trunk":")" + trunk + R"("})";
}

// The member names in the order the document gives them, so that comparing with a list checks the
// order as well as the names. Text that is not an object gives an empty list.
std::vector<std::string> keysOf(const std::string& objectText) {
  auto doc = json::Parse(objectText);
  EXPECT_TRUE(doc) << objectText;
  std::vector<std::string> keys;
  if (doc && doc->root().isObject())
    for (json::Value k : doc->root().keys()) keys.push_back(k.str());
  return keys;
}

// Counts the writes the program asked of its host, whether or not they were granted; each
// comparison adds 1 or 0.
size_t creates(const testhost::TestHost& host) {
  size_t n = 0;
  for (const auto& r : host.requests()) n += r.method == "wirl/state.create";
  return n;
}

TEST(TryProgram, stores_the_try_as_a_json_object_and_reads_it_back) {
  testhost::TestHost host(WIRL_PROGRAM, withSource());

  auto asked = testhost::ParseToolReply(host.call(2, "checker_try", askArgs()));
  ASSERT_FALSE(asked.isError) << asked.text;
  auto answer = json::Parse(asked.text);
  ASSERT_TRUE(answer) << asked.text;
  // The answer has the id and nothing else; the record itself is had through checker_try_read.
  EXPECT_EQ(keysOf(asked.text), std::vector<std::string>{"id"});
  const std::string id = answer->root().find("id")->str();
  // Fatal, because the id is used as a key and inside a request's JSON below.
  ASSERT_TRUE(RE2::FullMatch(id, check::tryKeyOK)) << id;

  // The host was handed an object under "value", never a string holding one.
  bool sawCreate = false;
  // Looks at the request as the host received it, since the host's own store would not tell how
  // the value was sent.
  for (const auto& r : host.requests()) {
    if (r.method != "wirl/state.create") continue;
    sawCreate = true;
    auto params = json::Parse(r.params);
    ASSERT_TRUE(params) << r.params;
    EXPECT_EQ(params->root().find("state")->str(), "tries");
    EXPECT_EQ(params->root().find("key")->str(), id);
    EXPECT_TRUE(params->root().find("value")->isObject()) << r.params;
  }
  EXPECT_TRUE(sawCreate);

  const std::string stored = host.buckets()["tries"][id].bytes;
  // The full list in order: a member that was not set in this ask, such as the tests, must not be
  // written.
  EXPECT_EQ(keysOf(stored),
            (std::vector<std::string>{"v", "id", "repository", "head", "trunk", "branch", "state", "asked"}));
  auto record = check::DecodeTry(json::Raw{stored});
  ASSERT_TRUE(record) << stored;
  EXPECT_EQ(record->V, 1);
  EXPECT_EQ(record->ID, id);
  EXPECT_EQ(record->Repository, "acme/api");
  // The ask named only the branch. Trunk holds the commit the source record gives for it, and
  // Branch keeps the name.
  EXPECT_EQ(record->Trunk, kTrunk);
  EXPECT_EQ(record->Branch, "main");
  EXPECT_EQ(record->State, "queued");
  // The id is "try-" and the nanoseconds of the asked time, so the written time must keep every
  // digit to give the same id when read back.
  EXPECT_EQ("try-" + std::to_string(record->Asked.UnixNanos()), id) << stored;

  auto read = testhost::ParseToolReply(host.call(3, "checker_try_read", R"({"id":")" + id + R"("})"));
  EXPECT_FALSE(read.isError) << read.text;
  // The reply is the stored text byte for byte, not the record written again.
  EXPECT_EQ(read.text, stored);

  // The same ask again is answered by the waiting try, and nothing more is written.
  auto again = testhost::ParseToolReply(host.call(4, "checker_try", askArgs(kTrunk)));
  EXPECT_EQ(again.text, asked.text);
  EXPECT_EQ(creates(host), 1u);
  EXPECT_EQ(host.closeAndWait(), 0);
}

// The program must tell a refusal by its host, a gate that has recorded nothing and a record it
// cannot use apart, each in words of its own.
TEST(TryProgram, reports_the_hosts_refusals_and_the_gates_source) {
  struct Case {
    const char* name;
    testhost::Buckets buckets;
    bool refuseCreate;
    std::string want;  // a whole message; with a trailing "*" its start
  } cases[] = {
      {"create refused", withSource(), true, "the try try-* cannot be written: the key try-1 exists"},
      {"no source record", {}, false, "no level of acme/api is checked by the checker"},
      {"source names no repository",
       {{"wirl-delivery-gate.source", {{"main", testhost::RawOf(R"({"v":1,"group":"g","heads":{}})")}}}},
       false,
       "the trunk heads cannot be read: delivery: a source names no repository"},
  };
  for (const Case& c : cases) {
    testhost::TestHost host(WIRL_PROGRAM, c.buckets);
    // Makes the host answer writes to "tries" with this error. The tool's reply carries the
    // message but not the code.
    if (c.refuseCreate) host.fail("wirl/state.create", -32010, "the key try-1 exists", "tries");
    auto got = testhost::ParseToolReply(host.call(1, "checker_try", askArgs()));
    EXPECT_TRUE(got.isError) << c.name;
    std::string want = c.want;
    // The program runs on the real clock, so the id in the message is not known beforehand. The
    // star stands for its 19 digits, the length of a present time in nanoseconds; the text on both
    // sides is quoted so that it matches only itself.
    if (auto star = want.find('*'); star != std::string::npos) {
      EXPECT_TRUE(RE2::FullMatch(got.text, RE2::QuoteMeta(want.substr(0, star)) + "[0-9]{19}" +
                                               RE2::QuoteMeta(want.substr(star + 1))))
          << c.name << ": " << got.text;
    } else {
      EXPECT_EQ(got.text, want) << c.name;
    }
    // Holds for each case: a failed ask leaves no record behind.
    EXPECT_TRUE(host.buckets()["tries"].empty()) << c.name;
  }
}

TEST(TryProgram, refuses_an_over_long_ask_before_any_read_and_serves_the_next) {
  // The longest text whose request still fits in one input line: stored, its record would come
  // back longer than a line.
  const size_t line = 16u << 20;
  // The request of the first case with its tests left empty, so that its size is what everything
  // but the long text takes up. The id has one digit, as in the first call below.
  const std::string frame = R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":)"
                            R"({"repository":"acme/api","head":")" +
                            kHead + R"(","tests":""},"name":"checker_try"}})";
  // With the text put in, the request comes to 16777207 bytes, 9 below the 16 MiB line. The trunk
  // case is just as long, since "trunk" and "tests" have the same number of letters, and the
  // repository case is shorter, so all three fit.
  const size_t n = line - 1 - frame.size() - 8;
  const std::string big(n, 'T');
  // The refusals give the length and not the text, which keeps them short however long the
  // argument is.
  const std::string bytes = std::to_string(n);
  struct Case {
    const char* name;
    std::string args;
    std::string want;
  } cases[] = {
      {"tests", R"({"repository":"acme/api","head":")" + kHead + R"(","tests":")" + big + R"("})",
       "the tests of " + bytes + " bytes are not a go test -run pattern: the most is 1024 bytes"},
      {"trunk", R"({"repository":"acme/api","head":")" + kHead + R"(","trunk":")" + big + R"("})",
       "the trunk of " + bytes + " bytes is neither a full commit nor a branch: the most is 1024 bytes"},
      {"repository", R"({"repository":")" + big + R"(","head":")" + kHead + R"("})",
       "a repository of " + bytes + " bytes is not a repository, <owner>/<name>: the most is 1024 bytes"},
  };
  for (const Case& c : cases) {
    testhost::TestHost host(WIRL_PROGRAM, withSource());
    auto refused = testhost::ParseToolReply(host.call(1, "checker_try", c.args));
    EXPECT_TRUE(refused.isError) << c.name;
    EXPECT_EQ(refused.text, c.want) << c.name;
    // Must come before the next ask, which does read from the host. It shows that the length is
    // checked before the source record or the tries are read.
    EXPECT_TRUE(host.requests().empty()) << c.name << ": the host was asked before the refusal";

    // Sent to the same process: after the refusal it must still take an ordinary ask, store it,
    // read it back and find it again.
    auto asked = testhost::ParseToolReply(host.call(2, "checker_try", askArgs()));
    ASSERT_FALSE(asked.isError) << c.name << ": " << asked.text;
    auto answer = json::Parse(asked.text);
    ASSERT_TRUE(answer && answer->root().find("id")) << asked.text;
    const std::string id = answer->root().find("id")->str();
    auto read = testhost::ParseToolReply(host.call(3, "checker_try_read", R"({"id":")" + id + R"("})"));
    EXPECT_FALSE(read.isError) << c.name << ": " << read.text;
    EXPECT_EQ(read.text, host.buckets()["tries"][id].bytes) << c.name;
    auto again = testhost::ParseToolReply(host.call(4, "checker_try", askArgs()));
    EXPECT_EQ(again.text, asked.text) << c.name;
    // The refused ask and the repeated one have both added nothing.
    EXPECT_EQ(host.buckets()["tries"].size(), 1u) << c.name;
    EXPECT_EQ(host.closeAndWait(), 0) << c.name << ": " << host.stderrText();
  }
}

}  // namespace
