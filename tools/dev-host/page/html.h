// Escaping for the page of the checker's state: every text that comes from a record or a tool's
// answer goes through one of these two functions, each for where the text stands. Nothing of a
// record can then open markup, end an attribute or run a script, and nothing of it is dropped:
// a character that does not print (a control character, a format character such as a bidi
// override, a line separator) is shown as its \u escape, and U+FFFD (what a byte that is not
// valid UTF-8 became on its way through JSON, or such a byte here) is shown marked.
#pragma once

#include <string>
#include <string_view>

namespace devhost::html {

// Appends s as element text (also inside SVG <text>): a shown escape is marked up as
// <span class="esc">\u0007</span>, and U+FFFD as <span class="bad" title="...">&#xfffd;</span>,
// so that neither reads as the same characters typed into a record.
void AppendText(std::string& out, std::string_view s);
std::string Text(std::string_view s);

// Appends s as the value of an attribute written inside double quotes: escapes stand as plain
// text there.
void AppendAttr(std::string& out, std::string_view s);
std::string Attr(std::string_view s);

}  // namespace devhost::html
