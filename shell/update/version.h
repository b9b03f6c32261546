// Version texts compared as Semantic Versioning 2.0.0 versions. Neither predicate fails: a text
// that is not a version (after white space is trimmed) makes both answer false.
#pragma once

#include <string>

namespace update {

// The text, trimmed of white space, is a version.
bool is_version(const std::string& text);
// Both are versions with equal numbers, pre-release and build identifiers.
bool same_version(const std::string& a, const std::string& b);
// Both are versions and `a` orders after `b` (build metadata compared last).
bool is_newer(const std::string& a, const std::string& b);

}  // namespace update
