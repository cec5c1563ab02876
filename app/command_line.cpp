#include "app/command_line.h"

#include <cctype>
#include <charconv>
#include <limits>
#include <optional>
#include <string_view>

#include "catalogue/catalogue.h"

namespace zq {
namespace {

// A 32-bit signed decimal integer, optionally signed; nothing may follow.
std::optional<std::int32_t> parseInt32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

ParseResult fail(int code, std::string message) {
  ParseResult r;
  r.exitCode = code;
  r.message = std::move(message);
  return r;
}

}  // namespace

ParseResult parseCommandLine(const std::vector<std::string>& args,
                             const std::optional<std::string>& environmentPassword) {
  ParseResult result;
  CommandLineOptions& o = result.options;
  o.consoleMode = true;
  if (!args.empty()) o.programPath = args[0];

  // Arguments count from 1; options come in pairs and an odd last word is never looked at.
  const std::size_t count = args.empty() ? 0 : args.size() - 1;
  int seenF = 0, seenC = 0, seenD = 0, seenI = 0, seenP = 0;
  std::string deviceKey;
  for (std::size_t n = 1; n < count; n += 2) {
    const std::string& word = args[n];
    const std::string& value = args[n + 1];
    if (word == "-f") {
      o.firmwarePath = value;
      ++seenF;
    } else if (word == "-c") {
      o.connection = value;
      ++seenC;
    } else if (word == "-d") {
      deviceKey = value;
      ++seenD;
    } else if (word == "-i") {
      o.ipAddress = value;
      ++seenI;
    } else if (word == "-p") {
      o.password = value;
      ++seenP;
    } else if (word == "-b") {
      o.baudText = value;
    } else if (word == "-a") {
      // The address field of the frames is one byte.
      const auto v = parseInt32(value);
      if (!v || *v < 0 || *v > 255) return fail(2, "Bad address");
      o.address = *v;
    } else if (word == "-s") {
      const auto v = parseInt32(value);
      if (!v || *v < 0) return fail(2, "Bad serial number");
      o.serialNumber = *v;
    } else {
      return fail(1, "Unknown parameter " + word);
    }
  }
  if (seenF != 1 || seenC != 1 || seenD != 1) return fail(3, "Cannot parse command line");
  if (seenP == 0 && environmentPassword) {
    o.password = *environmentPassword;
    seenP = 1;
  }

  const std::string word = lower(o.connection);
  if (word == "usb") {
    const int kind = keyToUsbKind(deviceKey);
    if (kind < 0) return fail(4, "Uncnown device");
    o.deviceIndex = kind;
    o.connection = "USB";
  } else if (word == "eth") {
    if (seenI != 1) return fail(6, "IP not found");
    if (seenP != 1) return fail(7, "Password not found");
    const int index = keyToEthernetIndex(deviceKey);
    if (index < 0) return fail(8, "Uncnown device");
    o.deviceIndex = index;
    o.connection = "TCP/IP";
  } else if (word.size() >= 4 && word.compare(0, 3, "com") == 0) {
    // The tail is the port number: decimal digits only, 1..255 as the port field allows.
    const std::string_view tail = std::string_view(word).substr(3);
    int port = 0;
    const auto [end, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), port);
    if (ec != std::errc() || end != tail.data() + tail.size() || port < 1 || port > 255 ||
        !std::isdigit(static_cast<unsigned char>(tail.front())))
      return fail(10, "Uncnown connection");
    const int index = keyToSerialIndex(deviceKey);
    if (index < 0) return fail(9, "Uncnown device");
    o.deviceIndex = index;
    o.portNumber = port;
    o.connection = upper(o.connection);
  } else {
    return fail(10, "Uncnown connection");
  }
  result.ok = true;
  return result;
}

}  // namespace zq
