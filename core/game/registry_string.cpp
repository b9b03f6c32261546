/*
 * Reads one text value in two steps: it settles on a registry view by the key's existence, then
 * reads the value from that view alone. A key found in the 64-bit view without the value is
 * therefore not looked up again in the 32-bit one.
 */
#include "game/registry_string.h"

WideString ReadRegistryString(platform::RegistryRoot root, const std::string& sub_key, const std::string& value_name) {
    using platform::RegistryView;
    RegistryView view = RegistryView::View64;
    if (!platform::RegistryKeyExists(root, sub_key, view)) {
        view = RegistryView::View32;
        if (!platform::RegistryKeyExists(root, sub_key, view)) return {};
    }
    platform::RegistryValue value;
    if (platform::ReadRegistryValue(root, sub_key, value_name, view, value) != 0) return {};
    if (value.type != platform::RegistryType::String && value.type != platform::RegistryType::ExpandString) return {};
    WideString text = Utf8ToWide(value.text);
    if (const auto nul = text.find(u'\0'); nul != WideString::npos) text.resize(nul);
    return text;
}
