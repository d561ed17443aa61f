/*
 * Decodes and checks UTF-8 one character at a time, and converts between UTF-8 text and file
 * system paths. decode_utf8 is the one decoder: is_valid_utf8 walks the text with it, and
 * to_lossy_utf8 copies each character it accepts or puts U+FFFD for each byte it refuses.
 * path_from_utf8 relies on is_valid_utf8 to choose how to build the path. path_to_utf8 goes the
 * other way, and encodes wide native names by hand through append_utf8.
 */
#include "common/utf8.hpp"

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace common {

std::optional<Utf8Char> decode_utf8(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return Utf8Char{lead, 1};

  std::size_t length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The lead byte's high bits give the length, and its low bits start the code point. `min` is the
  // smallest value that needs this length, so C0 80 decodes to 0 and is refused as overlong.
  // Continuation bytes (0x80 to 0xBF) and 0xF8 to 0xFF reach the else.
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // Cannot wrap, since pos < size was checked above; a sequence cut off by the end of the text is
  // refused here.
  if (text.size() - pos < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (next & 0x3F);
  }
  // This also catches F5 to F7 leads, whose values pass 0x10FFFF, and ED A0 to ED BF, which encode
  // surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Utf8Char{cp, length};
}

bool is_valid_utf8(std::string_view text) {
  constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;
  for (std::size_t pos = 0; pos < text.size();) {
    // Most text is ASCII: runs of it are passed eight bytes at a time.
    if (std::uint64_t word = 0; text.size() - pos >= sizeof word) {
      // memcpy reads the eight bytes whatever their alignment. The mask tests every byte, so byte
      // order does not matter.
      std::memcpy(&word, text.data() + pos, sizeof word);
      if ((word & HIGH_BITS) == 0) {
        pos += sizeof word;
        continue;
      }
    }
    const auto ch = decode_utf8(text, pos);
    if (!ch) return false;
    pos += ch->length;
  }
  return true;
}

std::string to_lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (auto c = decode_utf8(text, i)) {
      out.append(text.substr(i, c->length));
      i += c->length;
    } else {
      // Each refused byte gets its own U+FFFD, so E2 82 at the end of the text becomes two of
      // them.
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

std::filesystem::path path_from_utf8(std::string_view text) {
  // The bytes are read as a narrow native string, by the library's narrow rules.
  if (!is_valid_utf8(text)) return std::filesystem::path(std::string(text));
  // A char8_t view makes the library read the bytes as UTF-8.
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

namespace {

void append_utf8(std::string& out, char32_t cp) {
  const auto put = [&](char32_t bits) { out.push_back(static_cast<char>(bits)); };
  // Example: 0x20AC takes the three-byte branch: E0|2, 80|0x02, 80|0x2C, giving E2 82 AC.
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | (cp >> 6)), put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | (cp >> 12)), put(0x80 | ((cp >> 6) & 0x3F)), put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18)), put(0x80 | ((cp >> 12) & 0x3F)), put(0x80 | ((cp >> 6) & 0x3F)), put(0x80 | (cp & 0x3F));
  }
}

bool is_high_surrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

template <typename Char>
std::string utf8_of_native(std::basic_string_view<Char> name) {
  // One-byte native names are copied as they are, with no check.
  if constexpr (sizeof(Char) == 1) {
    return std::string(name.begin(), name.end());
  } else {
    // Built by hand rather than through the library, which throws on a lone surrogate.
    std::string out;
    out.reserve(name.size());
    // Going through the unsigned type keeps a signed wide char from sign-extending past 0xFFFF.
    const auto unit = [&](std::size_t i) { return static_cast<char32_t>(static_cast<std::make_unsigned_t<Char>>(name[i])); };
    for (std::size_t i = 0; i < name.size(); ++i) {
      char32_t cp = unit(i);
      if (is_high_surrogate(cp) && i + 1 < name.size() && is_low_surrogate(unit(i + 1))) {
        // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the low unit is
        // consumed too.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
        ++i;
      } else if (is_high_surrogate(cp) || is_low_surrogate(cp)) {
        cp = 0xFFFD;
      }
      append_utf8(out, cp);
    }
    return out;
  }
}

}  // namespace

std::string path_to_utf8(const std::filesystem::path& path) {
  using Char = std::filesystem::path::value_type;
  return utf8_of_native(std::basic_string_view<Char>(path.native()));
}

}  // namespace common
