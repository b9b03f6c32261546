// Text and address helpers shared by every subsystem of the core.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// UTF-16 texts are std::u16string on every platform (the Windows APIs take UTF-16).
using WideString = std::u16string;

// Strict: an unpaired surrogate throws std::system_error.
std::string WideToUtf8(const WideString& text);
// Lenient: invalid byte sequences become U+FFFD; never throws for bad input.
WideString Utf8ToWide(const std::string& text);
// Lenient the other way: unpaired surrogates become U+FFFD; never throws.
std::string WideToUtf8Lenient(const WideString& text);
// Replaces every invalid UTF-8 sequence by U+FFFD (EF BF BD).
std::string SanitizeUtf8(const std::string& text);

std::string ToLowerAscii(std::string text);
bool EqualsIgnoreAsciiCase(const std::string& a, const std::string& b);
// A file or folder name that Windows opens as a device in every folder (CON, PRN, AUX, NUL,
// CONIN$, CONOUT$, COM0-9, LPT0-9), with any extension and with trailing dots or blanks. Names
// from servers and from files are checked on every platform, so a name refused on Windows is
// refused everywhere.
bool IsWindowsDeviceName(std::string_view name);

// Splits "host:port" or "[v6]:port"; host and port are written as soon as they are known.
bool ParseHostPort(const std::string& address, std::string& host, std::uint16_t& port);

std::string HexLower(const void* data, std::size_t size);
