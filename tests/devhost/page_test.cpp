// The page of the checker's state without the program: its escaping, and the page made from
// tools' answers given by hand (failures, hostile texts, large parts, the node bars).
#include <gtest/gtest.h>

#include <regex>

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

TEST(Page, a_failed_tool_shows_its_message_in_its_part_and_the_others_stand) {
  PageInput in = sampleInput();
  in.kept = {"the kept state cannot be read here", true};
  in.tries.push_back({"try-2", {"no try try-2: it was never asked, or <gone>", true}});
  PageCounts c;
  std::string page = WritePage(in, &c);
  EXPECT_NE(part(page, "kept").find("<b>checker_kept</b> failed: the kept state cannot be read here"),
            std::string::npos);
  EXPECT_NE(part(page, "tries").find("failed: no try try-2: it was never asked, or &lt;gone&gt;"), std::string::npos);
  EXPECT_EQ(count(part(page, "verdicts"), "<tr class=\"verdict\">"), 1u);
  EXPECT_EQ(count(part(page, "tries"), "<tr class=\"try\">"), 2u);
  EXPECT_EQ(c.failed, 2u);
  EXPECT_EQ(c.verdicts, 1u);
  EXPECT_EQ(c.kept, 0u);

  // The tries bucket that cannot be listed, and an answer that is no JSON object.
  in = sampleInput();
  in.tries.clear();
  in.triesFailure = "disk I/O error";
  in.status = {"[1]", false};
  page = WritePage(in, &c);
  EXPECT_NE(part(page, "tries").find("<b>the tries bucket</b> failed: disk I/O error"), std::string::npos);
  EXPECT_NE(part(page, "status").find("failed: its answer is not a JSON object: [1]"), std::string::npos);
  EXPECT_EQ(c.failed, 2u);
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
                    R"(,"head":"a\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"})",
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
}

TEST(Page, node_bars_follow_capacity_and_running_steps_on_one_scale) {
  std::string page = WritePage(sampleInput());
  // Nodes a (capacity 3, 1 running), b (0, none running), c (not named: the default 1, 2 running).
  std::regex bar(
      "<tr class=\"node\"><td><code>(\\w)</code>.*?data-unit=\"(\\d+)\".*?class=\"capacity\"[^>]*width=\"(\\d+)\".*?"
      "class=\"running[^\"]*\"[^>]*width=\"(\\d+)\"");
  std::map<std::string, std::pair<int, int>> bars;
  int unit = 0;
  for (std::sregex_iterator it(page.begin(), page.end(), bar), end; it != end; ++it) {
    unit = std::stoi((*it)[2]);
    bars[(*it)[1]] = {std::stoi((*it)[3]), std::stoi((*it)[4])};
  }
  ASSERT_GT(unit, 0);
  EXPECT_EQ(bars, (std::map<std::string, std::pair<int, int>>{
                      {"a", {3 * unit, 1 * unit}}, {"b", {0, 0}}, {"c", {1 * unit, 2 * unit}}}));
  EXPECT_NE(page.find("2 running of 1 <span class=\"note\">(the default per node)</span>"), std::string::npos);
  EXPECT_EQ(count(part(page, "status"), "<li class=\"status-note\">"), 2u);
}

TEST(Page, a_large_part_is_folded_so_the_page_opens_at_its_summary) {
  PageInput in = sampleInput();
  std::string list = R"({"verdicts":[)";
  for (int i = 0; i < 10000; ++i) {
    char key[64];
    std::snprintf(key, sizeof key, "g%d.%012x", i % 100, i);
    list += std::string(i ? "," : "") + R"({"key":")" + key + R"(","verdict":{"state":"pass"},"note":"n"})";
  }
  in.verdicts = {list + "]}", false};
  PageCounts c;
  std::string page = WritePage(in, &c);
  EXPECT_EQ(c.verdicts, 10000u);
  std::string verdicts = part(page, "verdicts");
  EXPECT_EQ(count(verdicts, "<tr class=\"verdict\">"), 10000u);
  EXPECT_EQ(count(verdicts, "<details class=\"group\">"), 100u);  // each group folded
  EXPECT_EQ(count(verdicts, " open>"), 0u);
  EXPECT_NE(verdicts.find("<details><summary>10000 verdicts</summary>"), std::string::npos);
  // The small parts stay open.
  EXPECT_NE(part(page, "tries").find("<details open><summary>1 try</summary>"), std::string::npos);
}

}  // namespace
}  // namespace devhost::testing
