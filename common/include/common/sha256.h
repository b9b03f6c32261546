// SHA-256 of bytes fed as they arrive, as 64 lower-case hex digits.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace common {

class Sha256 {
public:
    // Throws std::runtime_error "SHA-256 is not available".
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    // Throws std::runtime_error "SHA-256 update failed".
    void update(std::string_view bytes);
    // Throws std::runtime_error "SHA-256 final failed". Once only.
    std::string final_hex();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

}  // namespace common
