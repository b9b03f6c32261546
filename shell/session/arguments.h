// The core's command line for one session, from the front end's request.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace session {

struct StartRequest {
    std::string server;
    std::string session_id;
    std::optional<std::string> fingerprint, name, ticket;
    bool account_ticket = false;
    std::optional<std::string> game_dir, renderer, server_name;
};

// "vk" for vk or vulkan, "dx11" for dx11 or d3d11, else "d3d12" (trimmed, ASCII letter case
// ignored).
std::string renderer_code(const std::string& renderer);
std::vector<std::string> session_arguments(const StartRequest& request, const std::filesystem::path& helper_dir,
                                           const std::filesystem::path& cache_dir);

}  // namespace session
