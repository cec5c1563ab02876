// Service steps of the ORVEL-2 (V1) CPU board: its real-time clock and its 32-KiB FRAM.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/serial_variants.h"
#include "protocol/session.h"

namespace zq {

inline constexpr int kFramBlocks = 32;
inline constexpr std::size_t kFramSize = kFramBlocks * 1024;

// Clock fields as the board keeps them.
std::uint8_t toBcd(int value);    // two decimal digits, tens in the high nibble
int fromBcd(std::uint8_t value);  // low nibble + 10 * high nibble
// The clock-set payload: seconds, minutes, hours (BCD), weekday, day, month, year (BCD).
std::array<std::uint8_t, 7> clockPayload(const LocalDateTime& time);
// "Понедельник" .. "Воскресение" for 1..7, "Некорректный день недели" otherwise.
std::string weekdayName(int weekday);
// "DD.MM.YYYY HH:MM:SS".
std::string formatDateTime(const LocalDateTime& time);

// The FRAM image file is written by writeFramHexFile (image/record_writers.h).

// A FRAM file that holds no data record for the FRAM is refused with this text.
inline constexpr std::string_view kNoFramDataText =
    "Файл не содержит данных для FRAM: FRAM не изменена";

// The fill-byte field's text as an integer (decimal, or hexadecimal after "0x" or "$"), low
// byte; nullopt when it is no integer.
std::optional<std::uint8_t> parseFillByte(std::string_view text);

// Steps, each for its bit; they end by posting UiState 2 unless they ended the session.
bool clockSet(SerialContext& ctx);   // 0x0400, time from localNow()
bool clockRead(SerialContext& ctx);  // 0x0800
bool framWrite(SerialContext& ctx);  // 0x0100
bool framRead(SerialContext& ctx);   // 0x0080
bool framFill(SerialContext& ctx);   // 0x0200, byte from fillByteText / fillByteValid

}  // namespace zq
