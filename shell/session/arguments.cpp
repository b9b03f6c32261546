/*
 * Turns a StartRequest into the argument list of one core session. Optional texts that are missing
 * or blank add neither their flag nor a value, so no flag is left without one. The session id is
 * not passed on.
 */
#include "session/arguments.h"

#include "lib/path_argument.h"
#include "lib/text.h"

namespace session {
namespace {

bool given(const std::optional<std::string>& value) { return value && !lib::is_blank(*value); }

}  // namespace

std::string renderer_code(const std::string& renderer) {
    std::string code = lib::trim_unicode_white(renderer);
    // Lower-cases ASCII letters only, independent of the locale: " Vulkan " becomes "vulkan" and
    // gives "vk", while an unknown name falls through to "d3d12".
    for (char& c : code)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (code == "vk" || code == "vulkan") return "vk";
    if (code == "dx11" || code == "d3d11") return "dx11";
    return "d3d12";
}

std::vector<std::string> session_arguments(const StartRequest& request, const std::filesystem::path& helper_dir,
                                           const std::filesystem::path& cache_dir) {
    // The first entry takes the place of the program name, as in argv.
    std::vector<std::string> args = {"korvat-launcher", "--data-dir", lib::path_text(helper_dir), "--cache-dir",
                                     lib::path_text(cache_dir), "--server", request.server};
    if (given(request.fingerprint)) args.insert(args.end(), {"--server-fp", *request.fingerprint});
    if (given(request.name)) args.insert(args.end(), {"--name", *request.name});
    if (given(request.ticket)) args.insert(args.end(), {"--ticket", *request.ticket});
    args.push_back(request.account_ticket ? "--account-ticket" : "--guest");
    if (given(request.game_dir)) args.insert(args.end(), {"--game-dir", *request.game_dir});
    if (given(request.server_name)) args.insert(args.end(), {"--server-name", lib::trim_unicode_white(*request.server_name)});
    // Has to stay last: "--" separates the renderer pair from the options before it, so an option
    // added after this line would land on the wrong side.
    if (given(request.renderer)) args.insert(args.end(), {"--", "-gfx", renderer_code(*request.renderer)});
    return args;
}

}  // namespace session
