// The console page is assembled from its source and its parts: every named
// part in place, the shared script and stylesheet always available, and a
// missing or unsafe part found when the service starts.

#include "foundation/console_page.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

extern const std::string_view foundation_console_js;
extern const std::string_view foundation_console_css;

namespace foundation::web {
namespace {

TEST(ConsolePage, PutsEveryNamedPartInPlace) {
  const std::string page = ConsolePage(
      "<head><link rel=\"stylesheet\" href=\"console.css\"><script src=\"console.js\"></script>"
      "</head><body><script src=\"tab-a.js\"></script><script src=\"tab-b.js\"></script></body>",
      {{"tab-a.js", "const a = 1;\n"}, {"tab-b.js", "const b = 2;\n"}});
  EXPECT_EQ(page.find(" src="), std::string::npos) << page;
  EXPECT_EQ(page.find(" href="), std::string::npos) << page;
  EXPECT_NE(page.find("<style>\n" + std::string(foundation_console_css) + "</style>"),
            std::string::npos);
  EXPECT_NE(page.find("<script>\n" + std::string(foundation_console_js) + "</script>"),
            std::string::npos);
  // The parts keep the order the page gives them.
  const size_t shared = page.find("function api(");
  const size_t a = page.find("const a = 1;");
  const size_t b = page.find("const b = 2;");
  ASSERT_NE(shared, std::string::npos);
  EXPECT_LT(shared, a);
  EXPECT_LT(a, b);
  EXPECT_NE(page.find("<body><script>\nconst a = 1;\n</script><script>\nconst b = 2;\n</script>"),
            std::string::npos)
      << page;
}

TEST(ConsolePage, AMissingOrUnsafePartIsAFaultOfTheBuild) {
  EXPECT_THROW(ConsolePage("<script src=\"tab-x.js\"></script>"), std::logic_error);
  EXPECT_THROW(ConsolePage("<script src=\"a.js\"></script>", {{"a.js", "x = '</script>';"}}),
               std::logic_error);
  EXPECT_EQ(ConsolePage("<p>no parts</p>"), "<p>no parts</p>");
}

}  // namespace
}  // namespace foundation::web
