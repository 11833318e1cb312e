// Page assembly over fixture files, and over the files the build embedded.
#include "ui/page_assembly.hpp"

#include <gtest/gtest.h>

#include <string>

#include "ui_test_server.hpp"

namespace tarvellon {
namespace {

TEST(FillUiPort, ReplacesEveryMarker) {
  // A marker missing its trailing underscores stays as it is, and an empty template gives an empty
  // result.
  EXPECT_EQ(fill_ui_port("a__UIPORT__b__UIPORT__", "7580"), "a7580b7580");
  EXPECT_EQ(fill_ui_port("__UIPORT", "1"), "__UIPORT");
  EXPECT_EQ(fill_ui_port("", "1"), "");
}

TEST(BuildIndexPage, InlinesScriptsFontsDrawingVersionAndPort) {
  // Ports 1 and 65535 check the port text at one digit and at five, the two ends of the 16-bit
  // range.
  for (std::uint16_t port : {std::uint16_t{7580}, std::uint16_t{1}, std::uint16_t{65535}})
    EXPECT_EQ(build_index_page(port, test::fixture_pages()), test::fixture_page(port));
}

TEST(BuildIndexPage, ReplacesEveryOccurrenceOfEachMarker) {
  PageFiles files = test::fixture_pages();
  files.template_html = "<!--GAMEPAD--><!--GAMEPAD-->__VERSION____VERSION__";
  // Both copies of each marker are replaced, not only the first. The fixture's drawing is "<svg/>"
  // and its version is "1.0.0", so the four markers become two drawings and then two versions.
  EXPECT_EQ(build_index_page(9, files), "<svg/><svg/>1.0.01.0.0");
}

TEST(AppJsBody, IsTransportThenPageScriptWithThePort) {
  EXPECT_EQ(app_js_body(4321, test::fixture_pages()), "B='http://127.0.0.1:4321'\nP");
}

// The real page: a build without one of its files fails, so these always run.
TEST(EmbeddedPage, AssembledDocumentHoldsNoMarkerAndScriptsInOrder) {
  const PageFiles& files = embedded_page_files();
  std::string doc = build_index_page(7580);
  for (std::string_view marker : {"__UIPORT__", "__VERSION__", "<!--FONTS-->", "<!--GAMEPAD-->",
                                  "<script src=\"/app.js\"></script>"})
    EXPECT_EQ(doc.find(marker), std::string::npos) << marker;
  EXPECT_NE(doc.find("http://127.0.0.1:7580"), std::string::npos);
  EXPECT_NE(doc.find("127.0.0.1:7580"), std::string::npos);
  std::size_t at = 0;
  // Each search starts where the previous script was found, so the three scripts must appear in
  // this order. Only the first 200 characters of each body are matched.
  for (std::string_view body : {files.messages, files.translation, files.page_script}) {
    std::string element = "<script>\n" + std::string(body.substr(0, 200));
    std::size_t found = doc.find(element, at);
    ASSERT_NE(found, std::string::npos);
    at = found;
  }
}

TEST(EmbeddedPage, BackgroundIsTheWholeJpeg) {
  std::string_view bg = embedded_page_files().background;
  // The exact size, with the JPEG start and end markers in the first and last two bytes, shows
  // that the whole file was embedded and not cut short.
  ASSERT_EQ(bg.size(), 2103939u);
  EXPECT_EQ(bg.substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(bg.substr(bg.size() - 2), "\xFF\xD9");
}

}  // namespace
}  // namespace tarvellon
