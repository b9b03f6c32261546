// Names from servers and from the managed-mod record that Windows would open as something
// other than a file of the mods folder: devices, streams of another file, drive paths.
#include <gtest/gtest.h>

#include "content/managed_mods.h"
#include "base/text.h"

namespace {

TEST(WindowsNames, device_names_are_known_with_any_extension_and_trailing_dots_or_blanks) {
    const struct {
        const char* name;
        bool device;
    } rows[] = {
        {"con", true},        {"CON.zip", true},     {"aux.tar.zip", true}, {"nul. .zip", true},
        {"prn  .zip", true},  {"COM9.zip", true},    {"lpt0", true},        {"conin$.zip", true},
        {"console.zip", false}, {"com10.zip", false}, {"lpt.zip", false},   {"xcon.zip", false},
        {"com.zip", false},   {"auxiliary", false},  {"", false},
    };
    for (const auto& r : rows) EXPECT_EQ(IsWindowsDeviceName(r.name), r.device) << r.name;
}

TEST(WindowsNames, the_managed_record_names_only_plain_zip_files_of_the_mods_folder) {
    const struct {
        const char* name;
        bool installable;
    } rows[] = {
        {"Map.zip", true},
        {"con.zip", false},          // a device in every folder
        {"Aux.Extra.zip", false},
        {"a.zip:b.zip", false},      // the stream b.zip of the file a.zip
        {"x:y.zip", false},
        {"C:evil.zip", false},       // relative to drive C's current folder
        {"\\\\?\\C:\\x.zip", false}, // the long-path prefix
        {"\\\\server\\share\\x.zip", false},
        {"sub/x.zip", false},
        {"korvat.zip", false},
        {"notes.txt", false},
    };
    for (const auto& r : rows) EXPECT_EQ(ContentSync::IsInstallableName(r.name), r.installable) << r.name;
}

}  // namespace
