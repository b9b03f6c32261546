/*
 * Keeps a registry in one JSON file: an object for each hive, in it an object for each full key
 * path, and in that the values by name. A call that reads or writes keys loads the whole file
 * under g_mutex, brings the path into its stored form with StoredKey and compares without regard
 * to ASCII case; a change is saved by replacing the whole file. When loading fails, reads go on
 * with an empty store and leave the error to RegistryStoreError, while writes stop and return it,
 * so that unread content is not overwritten.
 */
#include "platform/registry.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/file.h"
#include "platform/known_folders.h"

namespace platform {
namespace {

using nlohmann::json;

std::mutex g_mutex;  // one read-modify-write of the store file at a time within the process
std::mutex g_file_mutex;  // the file's name, taken alone (also while g_mutex is held)
std::filesystem::path g_file;
std::atomic<int> g_load_error{0};  // the latest Load's failure, for RegistryStoreError

const char* HiveName(RegistryRoot root) {
    return root == RegistryRoot::CurrentUser ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE";
}

// Folds only A to Z, whatever the locale; the bytes of other UTF-8 letters pass unchanged, so
// names that differ in the case of such letters stay different.
std::string Lower(std::string text) {
    for (auto& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::vector<std::string> Components(const std::string& key) {
    std::vector<std::string> parts;
    std::string part;
    // The backslash added at the end flushes the last component. Empty components are dropped, so
    // a path with leading, doubled or trailing backslashes gives the same parts as the plain one.
    for (char c : key + '\\') {
        if (c != '\\') {
            part.push_back(c);
        } else if (!part.empty()) {
            parts.push_back(part);
            part.clear();
        }
    }
    return parts;
}

// The key path as the store holds it: components joined by one backslash, with the 32-bit
// view's redirection of HKEY_LOCAL_MACHINE\SOFTWARE applied.
std::string StoredKey(RegistryRoot root, const std::string& sub_key, RegistryView view) {
    auto parts = Components(sub_key);
    // In the 32-bit view Software\App becomes Software\WOW6432Node\App. A path that already names
    // WOW6432Node there is left as it is, so that the redirection is not applied twice.
    if (root == RegistryRoot::LocalMachine && view == RegistryView::View32 && !parts.empty() &&
        Lower(parts[0]) == "software" && (parts.size() < 2 || Lower(parts[1]) != "wow6432node")) {
        parts.insert(parts.begin() + 1, "WOW6432Node");
    }
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "\\") + p;
    return out;
}

// Reads the store; a missing file is an empty store. A file that is not a JSON object gives
// EINVAL, so that a write never replaces what someone wrote by hand. The few keys that Steam,
// Wine and the game record fit many times over in the cap.
int LoadFile(json& store) {
    std::string text;
    if (const int error = ReadRegularFile(RegistryStoreFile(), kMaxRegistryStoreBytes, text); error != 0) {
        store = json::object();
        // ENOTDIR means that a parent in the path is not a folder, so the file cannot exist
        // either. Other errors, such as a refused read, are passed on, since the file may hold
        // data that a save would lose.
        return error == ENOENT || error == ENOTDIR ? 0 : error;
    }
    // With false as the third argument a syntax error throws nothing; it gives a discarded value,
    // which fails the object test below.
    store = json::parse(text, nullptr, false);
    if (!store.is_object()) {
        store = json::object();
        return EINVAL;
    }
    return 0;
}

int Load(json& store) {
    const int error = LoadFile(store);
    // A successful load sets this back to 0, so an old failure does not linger.
    g_load_error = error;
    return error;
}

int Save(const json& store) {
    const auto file = RegistryStoreFile();
    std::error_code ec;
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
    return WriteFileAtomically(file, store.dump(4));
}

// The result points into store, so it is valid only while that store lives and the entry is not
// removed.
json* FindKey(json& store, RegistryRoot root, const std::string& key) {
    auto hive = store.find(HiveName(root));
    if (hive == store.end() || !hive->is_object()) return nullptr;
    const std::string wanted = Lower(key);
    for (auto it = hive->begin(); it != hive->end(); ++it) {
        // Stored names go through StoredKey too, so that stray backslashes in a file edited by
        // hand still match. View64 adds no redirection; the wanted key already carries its own.
        if (it.value().is_object() && Lower(StoredKey(root, it.key(), RegistryView::View64)) == wanted) {
            return &it.value();
        }
    }
    return nullptr;
}

// The store lists full paths side by side, so a parent may have no entry of its own: with only
// Software\A\B recorded, Software\A exists as well. The backslash added to the prefix keeps
// Software\AB from counting as a child of Software\A.
bool HasKeyOrChild(json& store, RegistryRoot root, const std::string& key) {
    auto hive = store.find(HiveName(root));
    if (hive == store.end() || !hive->is_object()) return false;
    const std::string wanted = Lower(key);
    for (auto it = hive->begin(); it != hive->end(); ++it) {
        const std::string have = Lower(StoredKey(root, it.key(), RegistryView::View64));
        if (have == wanted || have.rfind(wanted + "\\", 0) == 0) return true;
    }
    return false;
}

// Gives the existing entry in whatever case it was written, or adds an empty one under the
// caller's spelling. The reference points into store.
json& EnsureKey(json& store, RegistryRoot root, const std::string& key) {
    if (json* found = FindKey(store, root, key)) return *found;
    json& hive = store[HiveName(root)];
    if (!hive.is_object()) hive = json::object();
    json& entry = hive[key];
    entry = json::object();
    return entry;
}

// A plain JSON string is a string value; other types are objects with "type" and "data", where a
// missing type means REG_SZ. Data that does not fit its type gives Other instead of an error: a
// REG_DWORD with data 5 is the number 5, with data "5" it is Other.
RegistryValue ValueOf(const json& v) {
    RegistryValue out;
    if (v.is_string()) {
        out.type = RegistryType::String;
        out.text = v.get<std::string>();
        return out;
    }
    if (!v.is_object()) {
        out.type = RegistryType::Other;
        return out;
    }
    const auto type = v.value("type", std::string("REG_SZ"));
    const auto data = v.find("data");
    if ((type == "REG_SZ" || type == "REG_EXPAND_SZ") && data != v.end() && data->is_string()) {
        out.type = type == "REG_SZ" ? RegistryType::String : RegistryType::ExpandString;
        out.text = data->get<std::string>();
    } else if (type == "REG_MULTI_SZ" && data != v.end() && data->is_array()) {
        // As Windows stores it: each string ended by a NUL, the trailing ones dropped.
        out.type = RegistryType::MultiString;
        for (const auto& item : *data) {
            // One item that is not a string makes the whole value Other, and the text gathered so
            // far is dropped.
            if (!item.is_string()) return RegistryValue{RegistryType::Other, {}, 0};
            out.text += item.get<std::string>();
            out.text.push_back('\0');
        }
        while (!out.text.empty() && out.text.back() == '\0') out.text.pop_back();
    } else if (type == "REG_DWORD" && data != v.end() && data->is_number_unsigned()) {
        out.type = RegistryType::Dword;
        out.number = data->get<std::uint32_t>();
    } else {
        out.type = RegistryType::Other;
    }
    return out;
}

}  // namespace

void SetRegistryStoreFile(const std::filesystem::path& file) {
    std::lock_guard<std::mutex> lock(g_file_mutex);
    g_file = file;
}

// The environment variable wins over the name set by SetRegistryStoreFile, and that over the
// default folder. The path is empty when there is no such folder.
std::filesystem::path RegistryStoreFile() {
    if (const char* env = std::getenv("KORVAT_REGISTRY_FILE"); env && *env) return env;
    {
        std::lock_guard<std::mutex> lock(g_file_mutex);
        if (!g_file.empty()) return g_file;
    }
    std::filesystem::path config;
    if (!GetKnownFolder(KnownFolder::RoamingAppData, config)) return {};
    return config / "korvat" / "registry.json";
}

int RegistryStoreError() { return g_load_error; }

bool RegistryKeyExists(RegistryRoot root, const std::string& sub_key, RegistryView view) {
    std::lock_guard<std::mutex> lock(g_mutex);
    json store;
    Load(store);
    return HasKeyOrChild(store, root, StoredKey(root, sub_key, view));
}

int ReadRegistryValue(RegistryRoot root, const std::string& sub_key, const std::string& name, RegistryView view,
                      RegistryValue& out) {
    out = RegistryValue{};
    std::lock_guard<std::mutex> lock(g_mutex);
    json store;
    Load(store);
    const json* key = FindKey(store, root, StoredKey(root, sub_key, view));
    // A key known only through its children has no entry, so this gives ENOENT although
    // RegistryKeyExists returns true for it.
    if (!key) return ENOENT;
    const std::string wanted = Lower(name);
    for (auto it = key->begin(); it != key->end(); ++it) {
        if (Lower(it.key()) == wanted) {
            out = ValueOf(it.value());
            return 0;
        }
    }
    return ENOENT;
}

int CreateRegistryKey(RegistryRoot root, const std::string& sub_key, RegistryView view) {
    std::lock_guard<std::mutex> lock(g_mutex);
    json store;
    if (int e = Load(store)) return e;
    const std::string key = StoredKey(root, sub_key, view);
    // An empty path, or one of backslashes alone, names the hive itself, which cannot be created
    // as a key.
    if (key.empty()) return EINVAL;
    // An existing key needs no change, so the file is not rewritten.
    if (FindKey(store, root, key)) return 0;
    EnsureKey(store, root, key);
    return Save(store);
}

int WriteRegistryString(RegistryRoot root, const std::string& sub_key, const std::string& name,
                        const std::string& text, RegistryView view) {
    std::lock_guard<std::mutex> lock(g_mutex);
    json store;
    if (int e = Load(store)) return e;
    const std::string key = StoredKey(root, sub_key, view);
    if (key.empty()) return EINVAL;
    json& values = EnsureKey(store, root, key);
    const std::string wanted = Lower(name);
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (Lower(it.key()) == wanted) {
            // The whole value is replaced, so one stored with a type and data becomes a plain
            // string. The name keeps the spelling it has in the file, and no second entry
            // differing only in case appears.
            it.value() = text;
            return Save(store);
        }
    }
    values[name] = text;
    return Save(store);
}

}  // namespace platform
