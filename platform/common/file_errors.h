// The texts of the file layer's own error numbers (kNotRegularFile, kFileTooLarge), for each
// backend's SystemErrorText.
#pragma once

namespace platform {

// Null for a number that is not one of ours.
const char* OwnErrorText(int error);

}  // namespace platform
