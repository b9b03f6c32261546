// The categorized log of the session core: every line goes to the log sink and to
// logs/launcher.log in the launcher folder. There is no level filter.
#pragma once

#include <filesystem>
#include <string>

#include "base/text.h"

namespace Log {

enum class Category : int { Core = 0, Game = 1, Net = 2, Mods = 3, Warn = 4, Error = 5, Debug = 6 };

void Write(Category category, const std::string& message);
void Write(Category category, const WideString& message);

inline void Core(const std::string& m) { Write(Category::Core, m); }
inline void Game(const std::string& m) { Write(Category::Game, m); }
inline void Net(const std::string& m) { Write(Category::Net, m); }
inline void Mods(const std::string& m) { Write(Category::Mods, m); }
inline void Warn(const std::string& m) { Write(Category::Warn, m); }
inline void Error(const std::string& m) { Write(Category::Error, m); }
inline void Debug(const std::string& m) { Write(Category::Debug, m); }
inline void Game(const WideString& m) { Write(Category::Game, m); }
inline void Warn(const WideString& m) { Write(Category::Warn, m); }
inline void Error(const WideString& m) { Write(Category::Error, m); }
inline void Debug(const WideString& m) { Write(Category::Debug, m); }

// To the log sink alone: for a line before the run knows its launcher folder, where a file
// beside the program is not the run's to write.
void WriteWithoutFile(Category category, const std::string& message);

// Error line, then Core::FatalError (code 1); never returns.
[[noreturn]] void Fatal(const std::string& message);

void Open();
// Closes launcher.log at the run's end; later lines are appended to it one at a time, as before
// the next Open.
void Close();
std::filesystem::path FilePath();
std::string TimeOfDay();
std::string StripAnsi(const std::string& text);
WideString StripAnsi(const WideString& text);
std::string Highlight(const std::string& text);
WideString Highlight(const WideString& text);
// Escapes control characters (CR, LF and the others below 0x20 but tab, and DEL) so that a text
// from outside cannot forge further lines.
std::string EscapeControls(const std::string& text);
// The whole line as it reaches the sink: prefix and the stripped, escaped message.
std::string FormatLine(const std::string& time_of_day, Category category, const std::string& message);

}  // namespace Log
