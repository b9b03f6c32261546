/*
 * Builds packet bodies and the scripts of steps with which the test server plays its side of the
 * login handshake. The body builders touch no connection: they put fixed-width fields first and
 * append text without a length or terminator, so the text runs to the end of the frame. The step
 * builders turn a plan into an ordered list of sends and expectations, with the bodies to send
 * already built. Nothing happens until a connection runs the list, and a step that returns false
 * ends it, so the order here is the order the client must follow.
 */
#include "testkit/game_handshake.h"

#include <nlohmann/json.hpp>

namespace testkit {

namespace game_wire {

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Low byte first, so 0x1234 becomes 34 12.
std::vector<std::uint8_t> U16(std::uint16_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
}

std::vector<std::uint8_t> ChallengeBody(const std::string& host_permit, const std::string& nonce) {
    return Bytes(nlohmann::json{{"host_permit", host_permit}, {"nonce", nonce}}.dump());
}

std::vector<std::uint8_t> WelcomeBody(std::uint32_t client_id) { return U32(client_id); }

std::vector<std::uint8_t> WelcomeBody(std::uint32_t client_id, std::uint32_t server_flags) {
    std::vector<std::uint8_t> body = U32(client_id);
    // Zeros fill the body up to byte 38, which puts the flags at a fixed offset right behind them.
    body.resize(4 + 32 + 2, 0);
    const auto flags = U32(server_flags);
    body.insert(body.end(), flags.begin(), flags.end());
    return body;
}

std::vector<std::uint8_t> QueueBody(std::uint16_t position, std::uint16_t total, const std::string& note) {
    std::vector<std::uint8_t> body = U16(position);
    const auto t = U16(total);
    body.insert(body.end(), t.begin(), t.end());
    body.insert(body.end(), note.begin(), note.end());
    return body;
}

std::vector<std::uint8_t> CheckRequestBody(std::uint8_t level, const std::string& manifest_id) {
    std::vector<std::uint8_t> body{level};
    body.insert(body.end(), manifest_id.begin(), manifest_id.end());
    return body;
}

std::vector<std::uint8_t> ChunkBody(std::uint32_t index, std::uint32_t count, const std::string& data) {
    std::vector<std::uint8_t> body = U32(index);
    const auto c = U32(count);
    body.insert(body.end(), c.begin(), c.end());
    body.insert(body.end(), data.begin(), data.end());
    return body;
}

std::vector<std::uint8_t> ModListBody(std::uint8_t flags, const std::string& list) {
    std::vector<std::uint8_t> body{flags};
    body.insert(body.end(), list.begin(), list.end());
    return body;
}

// Cuts the text into pieces of size bytes, the last one taking the rest: 10 bytes with a size of 4
// give 4, 4 and 2. The size must be above 0, or the loop would not advance.
std::vector<std::string> SplitChunks(const std::string& bytes, std::size_t size) {
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < bytes.size(); at += size) chunks.push_back(bytes.substr(at, size));
    // Empty input still gives one empty piece, so an empty manifest goes out as chunk 0 of 1.
    if (chunks.empty()) chunks.emplace_back();
    return chunks;
}

}  // namespace game_wire

std::vector<ManifestReply> ManifestInOrder(const std::string& bytes, const std::string& manifest_id,
                                           std::size_t chunk_size) {
    const auto chunks = game_wire::SplitChunks(bytes, chunk_size);
    std::vector<ManifestReply> replies;
    for (std::size_t i = 0; i < chunks.size(); ++i)
        replies.push_back({hs::ManifestChunk, game_wire::ChunkBody(static_cast<std::uint32_t>(i),
                                                                   static_cast<std::uint32_t>(chunks.size()), chunks[i])});
    // The end packet follows the last chunk and carries the manifest id as plain text.
    replies.push_back({hs::ManifestEnd, game_wire::Bytes(manifest_id)});
    return replies;
}

namespace steps {

// The step keeps the bare pointer and writes through it when the script runs, so the target must
// outlive the script. With null the body is dropped.
GameStep ExpectBody(std::uint16_t id, std::vector<std::uint8_t>* body) {
    return [expect = Expect(id), body](GameConnection& c) {
        if (!expect(c)) return false;
        // The frame just read is the last one recorded.
        if (body) *body = c.server().Received().back().body;
        return true;
    };
}

std::vector<GameStep> UpToAuthorization(const HandshakePlan& plan) {
    return {Expect(hs::Hello), Expect(hs::Identity),
            Send(hs::AuthChallenge, game_wire::ChallengeBody(plan.host_permit, plan.nonce)), Expect(hs::Authorization)};
}

std::vector<GameStep> Handshake(const HandshakePlan& plan) {
    std::vector<GameStep> script = UpToAuthorization(plan);
    // A queue place takes the position of the Welcome, which this script then never sends; whoever
    // serves the queue has to.
    if (plan.queue)
        script.push_back(Send(hs::QueuePosition, game_wire::QueueBody(plan.queue_position, plan.queue_total, plan.queue_note)));
    else
        script.push_back(Send(hs::Welcome, plan.server_flags == 0 ? game_wire::WelcomeBody(plan.client_id)
                                                                   : game_wire::WelcomeBody(plan.client_id, plan.server_flags)));
    script.push_back(Send(hs::CheckRequest, game_wire::CheckRequestBody(plan.check_level, plan.manifest_id)));
    // Without this part the next packet must be the integrity report, so a client that asks for
    // the manifest anyway fails that expectation.
    if (plan.serve_manifest) {
        script.push_back(Expect(hs::ManifestRequest));
        for (const auto& reply : plan.manifest_replies) script.push_back(Send(reply.id, reply.body));
    }
    script.push_back(Expect(hs::IntegrityReport));
    script.push_back(Expect(hs::ModListRequest));
    script.push_back(Send(hs::ModList, game_wire::ModListBody(plan.mod_list_flags, plan.mod_list)));
    // With nothing to download and no queue the launcher reports its mods in place at once.
    const bool synced = (plan.mod_list.empty() || plan.mod_list == "[]") && !plan.queue;
    // The list is compared as text: only an empty string or exactly "[]" counts as no mods.
    if (synced) script.push_back(Expect(hs::ModsSynced));
    // Not earlier: the launcher's handshake takes nothing between the Welcome and the check
    // request, and its downloads and queue wait take nothing but their own answers. With mods to
    // fetch or a queue place the caller sends it once the mods are synced.
    if (synced && !plan.endpoint_token.empty()) script.push_back(Send(hs::EndpointToken, game_wire::Bytes(plan.endpoint_token)));
    return script;
}

// Sends the reason and leaves the connection open; a script that wants to hang up needs a closing
// step after it.
GameStep Refuse(const std::string& reason) { return Send(hs::Refusal, game_wire::Bytes(reason)); }

}  // namespace steps

}  // namespace testkit
