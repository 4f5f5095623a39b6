/*
 * Builds one HTML page by putting the text of named parts where the source refers to them.
 * ConsolePage collects the shared and the caller's parts, then runs Inline twice over one working
 * copy, scripts before stylesheets. Matching is literal, so a tag with other attributes or spacing
 * stays untouched.
 */
#include "foundation/console_page.hpp"

#include <stdexcept>
#include <vector>

extern const std::string_view foundation_console_js;
extern const std::string_view foundation_console_css;

namespace foundation::web {

namespace {

struct Reference {
  std::string_view open;   // what precedes the name
  std::string_view close;  // what follows it
  std::string_view element;
};

constexpr Reference kScript{"<script src=\"", "\"></script>", "script"};
constexpr Reference kStyle{"<link rel=\"stylesheet\" href=\"", "\">", "style"};

// The first match wins, and the shared parts come first in the list, so a caller's part named
// "console.js" does not replace the shared one.
const Part* Find(const std::vector<Part>& parts, std::string_view name) {
  for (const auto& p : parts)
    if (p.name == name) return &p;
  return nullptr;
}

// Inline replaces every reference of one kind with its part's text.
void Inline(std::string& page, const Reference& ref, const std::vector<Part>& parts) {
  const std::string end = "</" + std::string(ref.element);
  for (size_t at = page.find(ref.open); at != std::string::npos; at = page.find(ref.open, at)) {
    const size_t name_at = at + ref.open.size();
    const size_t close_at = page.find(ref.close, name_at);
    if (close_at == std::string::npos) throw std::logic_error("console page: unclosed reference");
    const std::string name = page.substr(name_at, close_at - name_at);
    const Part* part = Find(parts, name);
    if (!part) throw std::logic_error("console page: no part named " + name);
    // An HTML parser ends a script at the first "</script", even inside a string literal, and the
    // rest would spill into the page.
    if (part->text.find(end) != std::string_view::npos)
      throw std::logic_error("console page: " + name + " contains " + end);
    const std::string text =
        "<" + std::string(ref.element) + ">\n" + std::string(part->text) + end + ">";
    page.replace(at, close_at + ref.close.size() - at, text);
    // Continuing after the inserted text keeps a part that mentions its own reference from being
    // expanded forever.
    at += text.size();
  }
}

}  // namespace

std::string ConsolePage(std::string_view html, std::initializer_list<Part> parts) {
  std::vector<Part> all{{"console.js", foundation_console_js},
                        {"console.css", foundation_console_css}};
  all.insert(all.end(), parts.begin(), parts.end());
  std::string page(html);
  Inline(page, kScript, all);
  Inline(page, kStyle, all);
  return page;
}

}  // namespace foundation::web
