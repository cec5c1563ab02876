// How the login texts travel: over TCP one byte per UTF-16 code unit (its low 8 bits), in the
// UDP connect request in the ANSI code page of the systems the devices are configured from.
// The texts are credentials: nothing here prints or keeps them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zq {

// The low 8 bits of every UTF-16 code unit of the UTF-8 text ("пароль" gives 3f 30 40 3e 3b
// 4c); a byte that is no part of a UTF-8 character goes out as it is.
std::string tcpTextBytes(std::string_view utf8);

// The UTF-8 text in the ANSI code page: the system's on Windows, `codePage` (an iconv name such
// as "CP1251") elsewhere; a character the code page lacks becomes '?'. At most `limit` bytes,
// cut behind the last whole character that fits.
std::string ansiTextBytes(std::string_view utf8, const std::string& codePage, std::size_t limit);

}  // namespace zq
