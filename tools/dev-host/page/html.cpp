#include "page/html.h"

#include "base/text.h"

namespace devhost::html {
namespace {

// Shown as they are: what prints, and the plain space. Everything else, the tab and the line
// break included, is shown as its escape, so that what the page shows is every character there.
bool shownAsIs(char32_t cp) { return cp == U' ' || (base::IsPrint(cp) && cp != 0xFFFD); }

void appendEscape(std::string& out, char32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  int digits = cp > 0xFFFF ? 8 : 4;
  out += cp > 0xFFFF ? "\\U" : "\\u";
  for (int i = digits - 1; i >= 0; --i) out += kHex[(cp >> (4 * i)) & 0xF];
}

void append(std::string& out, std::string_view s, bool element) {
  out.reserve(out.size() + s.size());
  size_t i = 0;
  while (i < s.size()) {
    // Plain ASCII runs, the common case, are copied with only the markup characters changed.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F) {
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        case '\'':
          out += "&#39;";
          break;
        default:
          out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    base::Rune r = base::DecodeRune(s, i);
    if (r.valid && shownAsIs(r.cp)) {
      out.append(s.substr(i, static_cast<size_t>(r.width)));
    } else if (r.cp == 0xFFFD) {
      // An invalid byte decodes as U+FFFD too: either way the record held no character here
      // that the page could show as it was.
      if (element) {
        out += "<span class=\"bad\" title=\"U+FFFD: a byte that is not valid UTF-8, or U+FFFD itself\">&#xfffd;</span>";
      } else {
        out += "&#xfffd;";
      }
    } else if (element) {
      out += "<span class=\"esc\">";
      appendEscape(out, r.cp);
      out += "</span>";
    } else {
      appendEscape(out, r.cp);
    }
    i += static_cast<size_t>(r.width);
  }
}

}  // namespace

void AppendText(std::string& out, std::string_view s) { append(out, s, true); }
void AppendAttr(std::string& out, std::string_view s) { append(out, s, false); }

std::string Text(std::string_view s) {
  std::string out;
  AppendText(out, s);
  return out;
}
std::string Attr(std::string_view s) {
  std::string out;
  AppendAttr(out, s);
  return out;
}

}  // namespace devhost::html
