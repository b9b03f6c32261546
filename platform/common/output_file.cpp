/*
 * Opens and then writes, returning the first nonzero error; a failed open writes nothing.
 */
#include "platform/output_file.h"

namespace platform {

int WriteWholeFile(const std::filesystem::path& path, std::string_view content) {
    OutputFile out;
    if (int error = out.Open(path, false)) return error;
    return out.Write(content);
}

}  // namespace platform
