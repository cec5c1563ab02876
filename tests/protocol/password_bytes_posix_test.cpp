// How the login texts go out: over TCP the low 8 bits of each UTF-16 code unit, over UDP the
// ANSI code page of the device settings, cut between two characters.
#include <gtest/gtest.h>

#include <string>

#include "protocol/password_bytes.h"

using namespace std::string_literals;

namespace zq {
namespace {

TEST(PasswordBytes, TcpTakesTheLowByteOfEachUtf16CodeUnit) {
  struct Case {
    const char* text;
    std::string bytes;
  } cases[] = {
      {"plumb", "plumb"},
      {"пароль", "\x3f\x30\x40\x3e\x3b\x4c"},
      {"ё€", "\x51\xAC"},
      {"\xF0\x9F\x98\x80", "\x3D\x00"s},  // U+1F600: the surrogates D83D DE00
      {"a\xFFz", "a\xFFz"},               // a byte of no UTF-8 character goes as it is
  };
  for (const Case& c : cases) EXPECT_EQ(tcpTextBytes(c.text), c.bytes) << c.text;
}

TEST(PasswordBytes, UdpTakesTheCodePageAndCutsBetweenCharacters) {
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "ж";
  struct Case {
    const char* name;
    std::string text;
    const char* codePage;
    std::size_t limit;
    std::string bytes;
  } cases[] = {
      {"cyrillic", "пароль", "CP1251", 32, "\xEF\xE0\xF0\xEE\xEB\xFC"},
      {"yo and euro", "Ёё€", "CP1251", 32, "\xA8\xB8\x88"},
      {"missing from the code page", "a日b", "CP1251", 32, "a?b"},
      {"forty characters, one byte each", forty, "CP1251", 32, std::string(32, '\xE6')},
      // Two bytes a character: the 17th does not fit whole and is left out.
      {"forty characters, two bytes each", forty, "UTF-8", 33, [] {
         std::string s;
         for (int i = 0; i < 16; ++i) s += "ж";
         return s;
       }()},
      {"unknown code page", "пa", "NO-SUCH-CODE-PAGE", 32, "?a"},
  };
  for (const Case& c : cases) EXPECT_EQ(ansiTextBytes(c.text, c.codePage, c.limit), c.bytes) << c.name;
}

}  // namespace
}  // namespace zq
