/*
 * Gives the shell its trim and blank test, all resting on one common trimmer so they agree on what
 * is white.
 */
#include "lib/text.h"

#include "common/text.h"

namespace lib {

std::string_view trim_unicode_white_view(std::string_view text) { return common::trim_unicode_white(text); }

std::string trim_unicode_white(const std::string& text) { return std::string(trim_unicode_white_view(text)); }

bool is_blank(const std::string& text) { return trim_unicode_white_view(text).empty(); }

}  // namespace lib
