// Small pieces that the directory double's endpoint files share.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "testkit/web_server.h"

namespace testkit::directory_service {

std::string RandomHex(std::size_t bytes);
std::string Sha256Hex(const std::string& text);
inline std::string PathOf(const std::string& target) { return target.substr(0, target.find('?')); }
inline WebAnswer Json(int status, const nlohmann::json& body) {
    return WebAnswer::Status(status, body.dump(), {{"Content-Type", "application/json"}});
}

}  // namespace testkit::directory_service
