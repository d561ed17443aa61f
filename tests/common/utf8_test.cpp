#include "common/utf8.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.hpp"

namespace fs = std::filesystem;
using test_support::TempDir;

TEST(DecodeUtf8, WellFormedAndIllFormed) {
  struct Case {
    std::string bytes;
    char32_t want;  // 0 when the bytes are refused
    std::size_t length;
  };
  for (const auto& c : std::vector<Case>{
           {"A", U'A', 1},
           {"\xC3\xA9", U'\u00E9', 2},
           {"\xE2\x80\x94", U'\u2014', 3},
           {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
           {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
           {"\x80", 0, 0},              // stray continuation byte
           {"\xC0\xAF", 0, 0},          // overlong
           {"\xE0\x80\xAF", 0, 0},      // overlong
           {"\xED\xA0\x80", 0, 0},      // surrogate
           {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
           {"\xE2\x82", 0, 0},          // cut short
           {"\xFF", 0, 0},
       }) {
    const auto ch = common::decode_utf8(c.bytes, 0);
    if (c.want == 0) {
      EXPECT_FALSE(ch) << c.bytes;
    } else {
      ASSERT_TRUE(ch) << c.bytes;
      EXPECT_EQ(ch->code_point, c.want);
      EXPECT_EQ(ch->length, c.length);
    }
  }
  EXPECT_FALSE(common::decode_utf8("a", 1));
}

TEST(IsValidUtf8, WholeText) {
  EXPECT_TRUE(common::is_valid_utf8(""));
  EXPECT_TRUE(common::is_valid_utf8("plain — text \xF0\x9F\x98\x80"));
  EXPECT_FALSE(common::is_valid_utf8("ok then \xE2\x82"));
}

TEST(IsValidUtf8, ABadOrGoodCharacterAnywhereInALongAsciiRun) {
  // Long ASCII runs are checked a word at a time: a character at every offset, across word edges.
  const std::string ascii(40, 'a');
  for (std::size_t at = 0; at <= ascii.size(); ++at) {
    for (const auto& [ch, valid] : std::vector<std::pair<std::string, bool>>{
             {"\xFF", false}, {"\xC3", false}, {"\xE2\x82", false}, {"\xC3\xA9", true}, {"\xF0\x9F\x98\x80", true}}) {
      const std::string text = ascii.substr(0, at) + ch + ascii.substr(at);
      EXPECT_EQ(common::is_valid_utf8(text), valid) << at << " " << text;
    }
  }
}

namespace {

const std::vector<std::string> kNonAsciiNames = {
    "Zo\xC3\xAB \xC3\x91\xC3\xBA\xC3\xB1" "ez",             // Latin letters a Western code page holds
    "\xC5\x81ukasz \xC5\xBB\xC3\xB3\xC5\x82w",             // and ones it does not
    "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x98\x80",  // and a character past U+FFFF
};

}  // namespace

TEST(PathText, Utf8TextAndPathsRoundTrip) {
  for (const std::string& name : kNonAsciiNames) {
    const std::string text = "dir/" + name + "/file.txt";
    const fs::path path = common::path_from_utf8(text);
    EXPECT_EQ(common::path_to_utf8(path), text);
    EXPECT_EQ(path.filename(), "file.txt");
    EXPECT_EQ(common::path_to_utf8(path.parent_path().filename()), name);
    EXPECT_TRUE(path.u8string() == std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size())) << text;
  }
}

TEST(PathText, AFileNamedInUtf8IsFoundUnderThatName) {
  TempDir dir;
  for (const std::string& name : kNonAsciiNames) {
    const fs::path folder = dir / common::path_from_utf8(name);
    fs::create_directories(folder);
    test_support::write_file(folder / "note.txt", name);
    EXPECT_EQ(test_support::read_file(common::path_from_utf8(common::path_to_utf8(folder / "note.txt"))), name);
  }
  std::vector<std::string> listed;
  for (const auto& entry : fs::directory_iterator(dir.path())) listed.push_back(common::path_to_utf8(entry.path().filename()));
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> want = kNonAsciiNames;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed, want);
}

TEST(PathText, AHalfPairInAWideNameBecomesTheReplacementCharacter) {
  // Only where the system names files in UTF-16 can a name hold half a surrogate pair.
  []<typename Char>(Char) {
    if constexpr (sizeof(Char) == 2) {
      const fs::path path(std::basic_string<Char>{Char('a'), Char(0xD800), Char('b'), Char(0xDC00)});
      EXPECT_EQ(common::path_to_utf8(path), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    }
  }(fs::path::value_type{});
}

// Portable code turns paths into text and text into paths only through the two helpers: the
// library's own conversions read and write narrow text in the ANSI code page on Windows.
TEST(PathText, PortableCodeConvertsOnlyThroughTheHelpers) {
  const fs::path src = test_support::fixtures_dir().parent_path().parent_path() / "src";
  ASSERT_TRUE(fs::is_directory(src)) << src;
  const std::regex to_text(R"((\.|->)string\(\))");
  const std::regex from_text(R"(\bpath\s*[({]\s*std::string)");
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const fs::path relative = entry.path().lexically_relative(src);
    const auto ext = entry.path().extension();
    if (ext != ".cpp" && ext != ".hpp") continue;
    // The platform layer converts with the system's own calls; the helpers are where the rule ends.
    if (*relative.begin() == "platform" || relative == fs::path("common") / "utf8.cpp") continue;
    std::istringstream lines(test_support::read_file(entry.path()));
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
      ++number;
      const std::string code = line.substr(0, line.find("//"));
      if (code.find("string") == std::string::npos) continue;
      if (std::regex_search(code, to_text) || std::regex_search(code, from_text)) {
        found.push_back(fmt::format("src/{}:{}: {}", relative.generic_string(), number, line));
      }
    }
  }
  EXPECT_TRUE(found.empty()) << "use common::path_to_utf8 / common::path_from_utf8 instead:\n"
                             << fmt::format("{}", fmt::join(found, "\n"));
}
