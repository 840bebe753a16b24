// The page of the checker's state without the program: its escaping, and the page made from
// tools' answers given by hand (failures, hostile texts, large parts, the node bars).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>

#include "page/html.h"
#include "page/page.h"

namespace devhost::testing {
namespace {

constexpr const char* kEsc = "<span class=\"esc\">";
constexpr const char* kBad =
    "<span class=\"bad\" title=\"U+FFFD: a byte that is not valid UTF-8, or U+FFFD itself\">&#xfffd;</span>";

TEST(PageEscaping, every_text_is_shown_as_text_and_nothing_is_dropped) {
  struct Case {
    std::string in, text, attr;
  };
  const Case cases[] = {
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"\"><img src=x onerror=alert(1)>", "&quot;&gt;&lt;img src=x onerror=alert(1)&gt;",
       "&quot;&gt;&lt;img src=x onerror=alert(1)&gt;"},
      {"a&b 'c'", "a&amp;b &#39;c&#39;", "a&amp;b &#39;c&#39;"},
      {"&lt;", "&amp;lt;", "&amp;lt;"},
      // Controls, the line break and the tab among them, and DEL and C1 controls.
      {"a\x07z", std::string("a") + kEsc + "\\u0007</span>z", "a\\u0007z"},
      {"1\n2\t3", std::string("1") + kEsc + "\\u000a</span>2" + kEsc + "\\u0009</span>3", "1\\u000a2\\u00093"},
      {std::string("\0x", 2), std::string(kEsc) + "\\u0000</span>x", "\\u0000x"},
      {"\x7f\xc2\x85", std::string(kEsc) + "\\u007f</span>" + kEsc + "\\u0085</span>", "\\u007f\\u0085"},
      // Characters that change what is shown without being seen: a bidi override, the line
      // separator, a tag character above U+FFFF.
      {"a" + std::string{'\xe2', '\x80', '\xae'} + "b", std::string("a") + kEsc + "\\u202e</span>b", "a\\u202eb"},
      {"\xe2\x80\xa8", std::string(kEsc) + "\\u2028</span>", "\\u2028"},
      {"\xf3\xa0\x80\x81", std::string(kEsc) + "\\U000e0001</span>", "\\U000e0001"},
      // U+FFFD and bytes that are not UTF-8 (a lone byte, a cut sequence) are marked, each byte.
      {"\xef\xbf\xbd", kBad, "&#xfffd;"},
      {"a\xff"
       "b",
       std::string("a") + kBad + "b", "a&#xfffd;b"},
      {"\xe6\x97", std::string(kBad) + kBad, "&#xfffd;&#xfffd;"},
      // What prints stands as it is.
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(html::Text(c.in), c.text) << c.in;
    EXPECT_EQ(html::Attr(c.in), c.attr) << c.in;
  }
}

// A verdicts answer with one verdict of the state and report given.
std::string verdictsAnswer(std::string_view group, std::string_view state, std::string_view report) {
  std::string groupJSON, stateJSON, reportJSON;
  json::AppendString(groupJSON, group);
  json::AppendString(stateJSON, state);
  json::AppendString(reportJSON, report);
  return R"({"verdicts":[{"key":"g.0123456789ab","verdict":{"v":1,"group":)" + groupJSON +
         R"(,"heads":"0123456789ab","state":)" + stateJSON + R"(},"reports":{"acme/api#1":)" + reportJSON + "}}]}";
}

PageInput sampleInput() {
  PageInput in;
  in.made = "2025-03-26T10:00:00Z";
  in.state = "memory";
  in.verdicts = {verdictsAnswer("main", "pass", "pass abc"), false};
  in.kept = {R"({"kept":{"unit.0a1b":{"package":"p"}}})", false};
  in.previews = {R"({"previews":[],"unreadable":["x.y"]})", false};
  in.status = {
      R"({"capacity":{"a":3,"b":0},"default_per_node":1,"plans_building":{"readable":true,"keys":[],"holds":false},)"
      R"("running_steps":[],"running_by_node":{"a":1,"c":2},"unjudged_candidates":[],"notes":["n1","n2"]})",
      false};
  in.tries = {{"try-1", {R"({"id":"try-1","state":"queued","repository":"acme/api"})", false}}};
  return in;
}

size_t count(const std::string& page, const std::string& what) {
  size_t n = 0;
  for (size_t at = page.find(what); at != std::string::npos; at = page.find(what, at + 1)) ++n;
  return n;
}

// The text between a part's opening and the next part.
std::string part(const std::string& page, const std::string& id) {
  size_t from = page.find("<section id=\"" + id + "\"");
  if (from == std::string::npos) return "";
  return page.substr(from, page.find("</section>", from) - from);
}

// Every anchor a link of the page points at, and every id it holds: a link that goes nowhere,
// or an id given twice, is a fault of the page.
void expectLinksResolve(const std::string& page) {
  std::set<std::string> ids;
  std::regex idRe("\\sid=\"([^\"]*)\"");
  for (std::sregex_iterator it(page.begin(), page.end(), idRe), end; it != end; ++it) {
    EXPECT_TRUE(ids.insert((*it)[1]).second) << "id given twice: " << (*it)[1];
  }
  std::regex hrefRe("href=\"#([^\"]*)\"");
  size_t links = 0;
  for (std::sregex_iterator it(page.begin(), page.end(), hrefRe), end; it != end; ++it, ++links) {
    EXPECT_TRUE(ids.contains((*it)[1])) << "a link to nothing: #" << (*it)[1];
  }
  EXPECT_GT(links, 0u);
}

TEST(Page, a_failed_tool_shows_its_message_in_its_part_and_the_others_stand) {
  PageInput in = sampleInput();
  in.kept = {"the kept state cannot be read here", true};
  in.tries.push_back({"try-2", {"no try try-2: it was never asked, or <gone>", true}});
  PageCounts c;
  std::string page = WritePage(in, &c);
  EXPECT_NE(part(page, "kept").find("<b>checker_kept</b> failed: the kept state cannot be read here"),
            std::string::npos);
  EXPECT_NE(part(page, "tries").find("failed: no try try-2: it was never asked, or &lt;gone&gt;"), std::string::npos);
  EXPECT_EQ(count(part(page, "verdicts"), "class=\"verdict\""), 1u);
  EXPECT_EQ(count(part(page, "tries"), "<tr class=\"try\">"), 2u);
  EXPECT_EQ(c.failed, 2u);
  EXPECT_EQ(c.verdicts, 1u);
  EXPECT_EQ(c.kept, 0u);

  // The tries bucket that cannot be listed, and a status answer that is no JSON object: what
  // holds the checker cannot be told, and the page says so where it would tell it.
  in = sampleInput();
  in.tries.clear();
  in.triesFailure = "disk I/O error";
  in.status = {"[1]", false};
  page = WritePage(in, &c);
  EXPECT_NE(part(page, "tries").find("<b>the tries bucket</b> failed: disk I/O error"), std::string::npos);
  EXPECT_NE(part(page, "status").find("failed: its answer is not a JSON object: [1]"), std::string::npos);
  EXPECT_NE(part(page, "holds").find("<b>checker_status</b> failed, so what holds the checker cannot be told"),
            std::string::npos);
  EXPECT_EQ(c.failed, 2u);
  // Without the verdicts, no pull request can be listed, and the index says why.
  in.verdicts = {"the verdicts state cannot be read here", true};
  page = WritePage(in, &c);
  EXPECT_NE(part(page, "pulls").find("no pull request can be listed: checker_verdicts failed"), std::string::npos);
  EXPECT_EQ(c.failed, 3u);
}

TEST(Page, hostile_texts_stand_as_text_and_the_page_allows_no_script) {
  PageInput in = sampleInput();
  const std::string hostile = "<script>window.ran=1</script>\"><img src=x onerror=alert(1)>";
  in.verdicts = {verdictsAnswer(hostile, hostile, hostile), false};
  std::string tried;
  json::AppendString(tried, hostile);
  // A head that is no commit is shown whole, not cut inside a character as a commit is cut.
  in.tries = {{"try-1",
               {R"({"id":"try-1","state":)" + tried + R"(,"said":)" + tried +
                    R"(,"head":"a\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9","<x-try>":1})",
                false}}};
  in.state = hostile;
  std::string page = WritePage(in);
  // Nothing of a record opens an element: the only tags are the page's own.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;window.ran=1&lt;/script&gt;&quot;&gt;&lt;img src=x onerror=alert(1)&gt;"),
            std::string::npos);
  EXPECT_NE(page.find(">a\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9</code>"), std::string::npos);
  EXPECT_EQ(page.find("class=\"bad\""), std::string::npos);
  // The policy loads nothing and runs nothing; the style block is allowed by its hash alone.
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(page, m, std::regex("<meta http-equiv=\"Content-Security-Policy\" content=\"([^\"]*)\"")));
  EXPECT_TRUE(std::regex_match(m[1].str(), std::regex("default-src 'none'; style-src 'sha256-[A-Za-z0-9+/]{43}='; "
                                                      "base-uri 'none'; form-action 'none'")))
      << m[1];

  // The keys of rows and the member names inside stored values are record texts too: a verdict
  // key, a pull request's key, and the names inside a kept verdict, a preview and a try.
  in = sampleInput();
  in.verdicts = {R"({"verdicts":[{"key":"<x-key>\".0123456789ab","verdict":{"group":"g","state":"fail",)"
                 R"("failed":{"test":"<x-test>"}},"reports":{"<x-pull>#1":"r"}}]})",
                 false};
  in.kept = {R"({"kept":{"unit.<x-kept>":{"<x-member>":"v"}}})", false};
  in.previews = {R"({"previews":[{"key":"k","repository":"r","head":"h","trunk":"t",)"
                 R"("preview":{"conflicts":["<x-file>"],"<x-name>":1}}],"unreadable":null})",
                 false};
  in.tries = {{"try-1", {R"({"id":"try-1","state":"queued","<x-try>":1})", false}}};
  page = WritePage(in);
  EXPECT_EQ(page.find("<x-"), std::string::npos) << page;
  for (std::string_view t : {"x-key", "x-test", "x-pull", "x-kept", "x-member", "x-file", "x-name", "x-try"}) {
    EXPECT_NE(page.find("&lt;" + std::string(t) + "&gt;"), std::string::npos) << t;
  }
  expectLinksResolve(page);
}

// A node's capacity, its running steps and what they mean, in words beside the bar; every bar on
// one scale, and a bar as long as its running steps even beyond the capacity.
TEST(Page, node_bars_and_words_follow_capacity_and_running_steps) {
  PageInput in = sampleInput();
  in.status = {
      R"({"capacity":{"a":3,"b":0,"d":2,"e":0},"default_per_node":1,"plans_building":{"readable":true,"keys":[],)"
      R"("holds":false},"running_steps":[],"running_by_node":{"a":1,"c":2,"d":2,"e":1},"unjudged_candidates":[],)"
      R"("notes":["n1","n2"]})",
      false};
  std::string page = WritePage(in);
  std::string status = part(page, "status");
  struct Bar {
    std::string cls;
    int width = 0, capacity = 0, running = 0, beyond = -1;  // beyond: -1 when there is none
    std::string words;
  };
  std::regex row(
      "<tr class=\"node([^\"]*)\"><td><code>(\\w)</code></td><td><svg class=\"bar\"[^>]*width=\"(\\d+)\"[^>]*"
      "data-unit=\"(\\d+)\">.*?class=\"capacity\"[^>]*width=\"(\\d+)\"/><rect class=\"running[^\"]*\"[^>]*"
      "width=\"(\\d+)\"/>(?:<rect class=\"beyond\" x=\"(\\d+)\\.5\"[^>]*/>)?</svg></td><td>(.*?)</td></tr>");
  std::map<std::string, Bar> bars;
  int unit = 0;
  for (std::sregex_iterator it(status.begin(), status.end(), row), end; it != end; ++it) {
    const std::smatch& m = *it;
    unit = std::stoi(m[4]);
    bars[m[2]] = Bar{m[1], std::stoi(m[3]), std::stoi(m[5]), std::stoi(m[6]), m[7].matched ? std::stoi(m[7]) : -1,
                     m[8]};
  }
  ASSERT_GT(unit, 0);
  int u = unit;
  const std::string dflt = " <span class=\"note\">(the default per node)</span>";
  std::map<std::string, Bar> want = {
      {"a", {"", 3 * u + 2, 3 * u, 1 * u, -1, "1 running of capacity 3, room for 2"}},
      {"b", {"", 2, 0, 0, -1, "capacity 0: no step starts on this node"}},
      {"c",
       {" over", 2 * u + 2, 1 * u, 2 * u, 1 * u,
        "<span class=\"load-over\">over capacity</span>: 2 running of capacity 1, 1 beyond it" + dflt}},
      {"d", {" full", 2 * u + 2, 2 * u, 2 * u, -1, "<span class=\"load-full\">full</span>: 2 running of capacity 2"}},
      {"e",
       {" over", 1 * u + 2, 0, 1 * u, 0,
        "<span class=\"load-over\">over capacity</span>: 1 running of capacity 0, 1 beyond it"}},
  };
  for (const auto& [n, b] : want) {
    ASSERT_TRUE(bars.contains(n)) << n;
    const Bar& got = bars[n];
    EXPECT_EQ(got.cls, b.cls) << n;
    EXPECT_EQ(got.width, b.width) << n;
    EXPECT_EQ(got.capacity, b.capacity) << n;
    EXPECT_EQ(got.running, b.running) << n;
    EXPECT_EQ(got.beyond, b.beyond) << n;
    EXPECT_EQ(got.words, b.words) << n;
  }
  EXPECT_EQ(bars.size(), want.size());
  EXPECT_NE(status.find("<p class=\"legend\">"), std::string::npos);
  EXPECT_EQ(count(status, "<li class=\"status-note\">"), 2u);
  // What is full, over or closed is told at the top too; a node with room is not.
  std::string holds = part(page, "holds");
  EXPECT_NE(holds.find("Node <code>c</code> is <b class=\"load-over\">over its capacity</b>: it runs 2 steps of 1"),
            std::string::npos)
      << holds;
  EXPECT_NE(holds.find("Node <code>d</code> is <b class=\"load-full\">full</b>: it runs 2 steps, its capacity"),
            std::string::npos);
  EXPECT_NE(holds.find("Node <code>b</code> has a capacity of 0: no step starts on it."), std::string::npos);
  EXPECT_EQ(holds.find("<code>a</code>"), std::string::npos);
}

TEST(Page, a_part_folds_only_past_twelve_rows) {
  struct Case {
    int rows;
    const char* fold;
  } cases[] = {{1, "<details open><summary>1 kept verdict</summary>"},
               {12, "<details open><summary>12 kept verdicts</summary>"},
               {13, "<details><summary>13 kept verdicts</summary>"}};
  for (const Case& c : cases) {
    PageInput in = sampleInput();
    std::string kept = R"({"kept":{)";
    for (int i = 0; i < c.rows; ++i) kept += (i ? "," : "") + std::string(R"("unit.)") + std::to_string(i) + R"(":{})";
    in.kept = {kept + "}}", false};
    EXPECT_NE(part(WritePage(in), "kept").find(c.fold), std::string::npos) << c.rows;
  }
}

// Times to the second with their age as of when the page was made; the full time on hover.
TEST(Page, each_time_shows_its_age) {
  struct Case {
    const char* at;
    const char* shown;
  } cases[] = {
      {"2025-03-26T09:59:30.25Z", "2025-03-26T09:59:30Z</time> <span class=\"age\">(now)</span>"},
      {"2025-03-26T09:05:00Z", "2025-03-26T09:05:00Z</time> <span class=\"age\">(55 min ago)</span>"},
      {"2025-03-26T07:55:00Z", "2025-03-26T07:55:00Z</time> <span class=\"age\">(2 h 5 min ago)</span>"},
      {"2025-03-23T06:00:00Z", "2025-03-23T06:00:00Z</time> <span class=\"age\">(3 days 4 h ago)</span>"},
      {"2025-02-14T10:00:00Z", "2025-02-14T10:00:00Z</time> <span class=\"age\">(40 days ago)</span>"},
      {"2025-03-26T10:30:00Z", "2025-03-26T10:30:00Z</time> <span class=\"age\">(in 30 min)</span>"},
      {"not a time", "<td>not a time</td>"},
  };
  for (const Case& c : cases) {
    PageInput in = sampleInput();  // made 2025-03-26T10:00:00Z
    in.status = {std::string(R"({"capacity":{},"default_per_node":1,"running_steps":[{"module":"m","node":"n",)"
                             R"("id":"s","tool":"t","since":")") +
                     c.at + R"("}],"running_by_node":{"n":1},"unjudged_candidates":[]})",
                 false};
    EXPECT_NE(part(WritePage(in), "status").find(c.shown), std::string::npos) << c.at;
  }
  // A try's times, and a time inside a stored value, get theirs too.
  PageInput in = sampleInput();
  in.tries = {
      {"try-1",
       {R"({"id":"try-1","state":"pass","asked":"2025-03-26T09:00:00.123456789Z","ended":"2025-03-26T09:05:00Z"})",
        false}}};
  in.kept = {R"({"kept":{"unit.0a1b":{"kept":"2025-03-26T08:00:00Z"}}})", false};
  std::string page = WritePage(in);
  EXPECT_NE(part(page, "tries")
                .find("asked <time datetime=\"2025-03-26T09:00:00.123456789Z\" "
                      "title=\"2025-03-26T09:00:00.123456789Z\">2025-03-26T09:00:00Z</time> "
                      "<span class=\"age\">(1 h ago)</span><br>ended "),
            std::string::npos)
      << part(page, "tries");
  EXPECT_NE(part(page, "kept").find("(2 h ago)"), std::string::npos);
}

TEST(Page, the_state_is_named_by_its_file_name_alone) {
  PageInput in = sampleInput();
  in.state = "/home/you/.local/state/wirl-delivery-checker-tools/state.db";
  std::string page = WritePage(in);
  EXPECT_NE(page.find("state <code class=\"state-file\">state.db</code>"), std::string::npos);
  EXPECT_EQ(page.find("/home/you"), std::string::npos);
}

// A state as a person with a blocked pull request meets it: 200 verdicts in ten groups, each
// group with one verdict on its candidate's heads now and 19 stale ones that mostly failed; a
// plan in its build phase, nodes full, over and closed; a candidate without a verdict; a merge
// conflict; 30 tries asked out of key order.
PageInput richInput() {
  PageInput in = sampleInput();
  std::string verdicts = R"({"verdicts":[)";
  for (int g = 0; g < 10; ++g) {
    for (int i = 0; i < 20; ++i) {
      char heads[16];
      std::snprintf(heads, sizeof heads, "%012x", g * 100 + i);
      std::string group = "team-" + std::to_string(g);
      bool current = i == 7;  // not first in key order: the page, not the listing, puts it first
      std::string state = current ? (g == 0 ? "fail" : g == 1 ? "running" : "pass") : (i % 5 == 0 ? "pass" : "fail");
      std::string row = R"({"key":")" + group + "." + heads + R"(","verdict":{"v":1,"group":")" + group +
                        R"(","heads":")" + heads + R"(","trunk":{"acme/api":"0f1e2d3c4b5a"},"state":")" + state + "\"";
      if (state == "fail")
        row += R"(,"failed":{"test":"Test)" + std::to_string(g) + "_" + std::to_string(i) + R"(","words":"boom"})";
      row += "}";
      if (current) {
        row += R"(,"reports":{"acme/api#)" + std::to_string(100 + g) + R"(":")" + state + " report " + group +
               R"(","brimble/hq#)" + std::to_string(g) + R"(":"hq: judged by merge-check until issue 1296"}})";
      } else {
        row += R"(,"note":"the candidate no longer holds these heads"})";
      }
      verdicts += (g == 0 && i == 0 ? "" : ",") + row;
    }
  }
  in.verdicts = {verdicts + "]}", false};
  in.status = {
      R"({"capacity":{"ci-1":2,"ci-2":2,"ci-3":0},"default_per_node":1,"plans_building":{"readable":true,)"
      R"("keys":["delivery-9"],"holds":true},"running_steps":[],"running_by_node":{"ci-1":2,"ci-2":5,"ci-4":1},)"
      R"("unjudged_candidates":["team-new"],"notes":["closing"]})",
      false};
  in.previews = {
      R"({"previews":[{"key":"k","repository":"acme/web","head":"9e8d7c6b5a4f3e2d1c0b","trunk":"77aa88bb99cc",)"
      R"("preview":{"conflicts":["web/app/package-lock.json","web/app/src/router.ts"]}}],"unreadable":null})",
      false};
  in.tries.clear();
  for (int i = 0; i < 30; ++i) {
    // Minutes asked: a permutation of 0..29, so that key order is not time order.
    int minute = (i * 7) % 30;
    char asked[32];
    std::snprintf(asked, sizeof asked, "2025-03-26T09:%02d:00Z", minute);
    std::string id = "try-" + std::to_string(1000 + i);
    in.tries.push_back({id, {R"({"id":")" + id + R"(","state":"queued","asked":")" + asked + R"("})", false}});
  }
  return in;
}

TEST(Page, the_blocker_leads_and_current_verdicts_are_counted_apart) {
  PageCounts c;
  std::string page = WritePage(richInput(), &c);
  // What holds the checker is the first part, in words.
  size_t firstSection = page.find("<section ");
  ASSERT_NE(firstSection, std::string::npos);
  EXPECT_EQ(page.find("<section id=\"holds\""), firstSection);
  std::string holds = part(page, "holds");
  for (std::string_view said : std::initializer_list<std::string_view>{
           "The plan <code class=\"plan\">delivery-9</code> is in its build phase: <b>no new check starts</b>",
           "Node <code>ci-1</code> is <b class=\"load-full\">full</b>",
           "Node <code>ci-2</code> is <b class=\"load-over\">over its capacity</b>: it runs 5 steps of 2",
           "Node <code>ci-4</code> is <b class=\"load-full\">full</b>: it runs 1 step, its capacity",
           "Node <code>ci-3</code> has a capacity of 0",
           "The candidate of <b>team-new</b> has no verdict for its heads yet",
           std::string_view("The verdict on <b>team-0</b> <a href=\"#v-team-0.000000000007\">fails</a>, first at "
                            "<code>Test0_7: boom</code>: <a href=\"#pr-acme/api-100\">acme/api#100</a> waits for a "
                            "new head."),
           "does not merge onto <code class=\"h\" title=\"77aa88bb99cc\">77aa88bb99cc</code>: 2 files conflict",
       }) {
    EXPECT_NE(holds.find(said), std::string::npos) << said << "\n" << holds;
  }
  // Only the current verdict of each group is counted, in the header and in the part.
  EXPECT_EQ(c.verdicts, 200u);
  EXPECT_EQ(c.current, 10u);
  EXPECT_EQ(c.stale, 190u);
  EXPECT_EQ(c.verdictStates, (std::map<std::string, size_t>{{"fail", 1}, {"pass", 8}, {"running", 1}}));
  EXPECT_NE(page.find("<b>10</b>current verdicts"), std::string::npos);
  EXPECT_NE(page.find("190 stale, not counted"), std::string::npos);
  std::string verdicts = part(page, "verdicts");
  EXPECT_NE(verdicts.find("10 current verdicts (1 fail, 8 pass, 1 running) &middot; 190 stale verdicts"),
            std::string::npos);
  // The current ones first and open, the stale ones folded beneath, their group's count saying
  // they are stale rather than giving the group a state.
  size_t fold = verdicts.find("<details class=\"stale\"><summary>190 stale verdicts");
  ASSERT_NE(fold, std::string::npos);
  EXPECT_EQ(count(verdicts.substr(0, fold), "class=\"verdict\""), 10u);
  EXPECT_EQ(verdicts.find(" open"), std::string::npos);
  EXPECT_NE(verdicts.find("<h3>team-1</h3> <span class=\"note\">19 stale: 15 fail, 4 pass</span>"), std::string::npos);
  // A failing verdict says what failed first, current or stale.
  EXPECT_NE(verdicts.substr(0, fold).find("failed first: <code>Test0_7: boom</code>"), std::string::npos);
  EXPECT_NE(verdicts.substr(fold).find("failed first: <code>Test3_1: boom</code>"), std::string::npos);

  // Every pull request of a current verdict, with its own anchor, state and report; the one the
  // case leaves out says so instead of taking the verdict's state.
  std::string pulls = part(page, "pulls");
  EXPECT_EQ(c.pulls, 20u);
  EXPECT_EQ(count(pulls, "<tr class=\"pull-row\""), 20u);
  EXPECT_NE(pulls.find("<tr class=\"pull-row\" id=\"pr-acme/api-101\"><td class=\"pull\"><a "
                       "href=\"#pr-acme/api-101\">acme/api#101</a></td><td><span class=\"badge "
                       "st-running\">running</span></td><td><code class=\"report\">running report team-1</code>"),
            std::string::npos)
      << pulls;
  EXPECT_NE(pulls.find("id=\"pr-brimble/hq-1\"><td class=\"pull\"><a href=\"#pr-brimble/hq-1\">brimble/hq#1</a></td>"
                       "<td><span class=\"badge st-other\">left out</span>"),
            std::string::npos);
  EXPECT_NE(pulls.find("Not listed: the pull requests of team-new, whose candidate has no verdict yet."),
            std::string::npos);
  expectLinksResolve(page);

  // Conflicts are a blocker in the previews part too, the files a line each, not a JSON list.
  std::string previews = part(page, "previews");
  EXPECT_NE(previews.find("<span class=\"badge st-fail\">conflicts</span> does not merge onto its trunk"),
            std::string::npos);
  EXPECT_EQ(count(previews, "<li><code>web/app/"), 2u);
  EXPECT_EQ(previews.find("[&quot;"), std::string::npos);

  // Tries newest first by when they were asked, whatever their key order.
  std::string tries = part(page, "tries");
  std::regex asked("asked <time datetime=\"([^\"]+)\"");
  std::vector<std::string> times;
  for (std::sregex_iterator it(tries.begin(), tries.end(), asked), end; it != end; ++it) times.push_back((*it)[1]);
  ASSERT_EQ(times.size(), 30u);
  EXPECT_EQ(times.front(), "2025-03-26T09:29:00Z");
  EXPECT_EQ(times.back(), "2025-03-26T09:00:00Z");
  EXPECT_TRUE(std::is_sorted(times.rbegin(), times.rend()));
  EXPECT_NE(tries.find("<details><summary>30 tries, newest first</summary>"), std::string::npos);
}

TEST(Page, nothing_holding_the_checker_is_said_too) {
  PageInput in = sampleInput();
  in.status = {R"({"capacity":{"a":2},"default_per_node":1,"plans_building":{"readable":true,"keys":[],"holds":false},)"
               R"("running_steps":[],"running_by_node":{"a":1},"unjudged_candidates":[],"notes":["n"]})",
               false};
  std::string holds = part(WritePage(in), "holds");
  EXPECT_NE(holds.find("class=\"clear\""), std::string::npos);
  EXPECT_NE(holds.find("Nothing holds the checker now"), std::string::npos);
  EXPECT_EQ(holds.find("<li"), std::string::npos);
}

}  // namespace
}  // namespace devhost::testing
