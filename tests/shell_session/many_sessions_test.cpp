// Fifty sessions of the core in a row in one korvat-testkit-shell process: the process holds as
// many files and threads after the last as after the first, and no session sees what an earlier
// one left (its log, its events, its cache folder, its player name and ticket are its own).
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "session_fixture.h"

namespace {

using shell_session_test::kLimitMs;
using shell_session_test::ShellSession;
namespace fs = std::filesystem;
namespace steps = testkit::steps;
namespace hs = testkit::hs;
using nlohmann::json;

constexpr int kSessions = 50;

// How a session ends: stopped once the game has attached to the held join, refused by the
// server before anything is joined, over when the game quits at once, or ended by the next
// session's start once the game has attached.
enum class Ending { Stopped, Refused, GameQuit, Replaced };

struct Census {
    int files = -1;
    int threads = -1;
    json names;  // what the files are, for the message alone
    bool operator==(const Census& other) const { return files == other.files && threads == other.threads; }
};

std::ostream& operator<<(std::ostream& out, const Census& c) {
    return out << c.files << " files, " << c.threads << " threads; files " << c.names.dump();
}

// Every "Player-NNN" in the text.
std::vector<std::string> NamesIn(const std::string& text) {
    std::vector<std::string> names;
    for (auto at = text.find("Player-"); at != std::string::npos; at = text.find("Player-", at + 1))
        names.push_back(text.substr(at, 10));
    return names;
}

class ManySessions : public ShellSession {
protected:
    // The runner's process once it holds still: the same count several times in a row (a
    // command's thread that has answered may still be on its way out).
    Census Settled(korvat_test::ShellRunner& shell) {
        Census last;
        int same = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
        while (same < 5 && std::chrono::steady_clock::now() < deadline) {
            const Census now = Count(shell);
            same = now == last ? same + 1 : 0;
            last = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return last;
    }
    // The census once it equals `wanted`, or the last one read when it did not come to that.
    Census Reaches(korvat_test::ShellRunner& shell, const Census& wanted) {
        Census now;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
        while ((now = Count(shell)) != wanted && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return now;
    }
    Census Count(korvat_test::ShellRunner& shell) {
        shell.Send(++id_, "testkit_census");
        const json answer = shell.Answer(id_);
        if (!answer.is_object() || !answer.value("ok", false)) return {};
        const json& result = answer["result"];
        return {result.value("files", -1), result.value("threads", -1), result.value("names", json::array())};
    }
    // The first event from line `first` on that `match` accepts; null when none came in time.
    static json EventFrom(korvat_test::ShellRunner& shell, std::size_t first, const std::function<bool(const json&)>& match) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& line : shell.Lines(first))
                if (line.is_object() && line.contains("event") && match(line)) return line;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return nullptr;
    }
    json Call(korvat_test::ShellRunner& shell, const std::string& cmd, const json& args = json::object()) {
        shell.Send(++id_, cmd, args);
        return shell.Answer(id_, kLimitMs);
    }

    // The server's and the game's part in one session.
    void Script(Ending ending, int n) {
        if (ending == Ending::Refused) {
            rig_->server().AddConnection({steps::Expect(hs::Hello), steps::Expect(hs::Identity), steps::Refuse(Refusal(n))});
            return;
        }
        // The session fetches the server's one mod into a cache folder of its own.
        auto script = rig_->JoinSteps();
        script.push_back(steps::Silent());
        rig_->server().AddConnection(script);
        if (ending == Ending::Stopped || ending == Ending::Replaced)
            rig_->SetGameRole({{"until_file", (temp_.path() / "quit").string()}, {"run_ms", 600000}, {"exit_code", 0}});
        else
            rig_->SetGameRole({{"run_ms", 0}, {"exit_code", 0}});
    }
    static std::string Refusal(int n) { return "Banned from this server (" + Name(n) + ")"; }
    // Names of one length, so that one is never the start of another.
    static std::string Name(int n) {
        const std::string digits = std::to_string(n);
        return "Player-" + std::string(3 - digits.size(), '0') + digits;
    }
    fs::path CacheOf(int n) const { return temp_.path() / "caches" / std::to_string(n); }
    fs::path CachedMod(int n) const {
        return CacheOf(n) / ("mod-" + mod_.sha256().substr(0, 8) + ".zip");
    }

    // Session n with its own cache folder, player name and ticket.
    void Start(korvat_test::ShellRunner& shell, int n, Ending ending) {
        ASSERT_TRUE(Call(shell, "set_cache_dir", {{"path", CacheOf(n).string()}})["ok"].get<bool>()) << shell.Stdout();
        Script(ending, n);
        json start = StartArgs(Id(n));
        start["name"] = Name(n);
        start["ticket"] = "ticket-" + std::to_string(n);
        received_before_[n] = rig_->server().Received().size();
        ASSERT_EQ(Call(shell, "session_start", start)["result"], "in-process") << shell.Stdout();
    }
    // Once the server is held, the game attaches: it takes over the held join (the mod names
    // come only then) and opens the relay, so that the end of the session ends every part of it.
    void AttachGame(korvat_test::ShellRunner& shell) {
        ASSERT_FALSE(EventFrom(shell, from_, [&](const json& e) {
                         return e["event"] == "session-status" &&
                                e["payload"].value("detail", "").find("Waiting for the game to finish loading") !=
                                    std::string::npos;
                     }).is_null())
            << shell.Stderr();
        command_.emplace();
        relay_.emplace();
        ASSERT_TRUE(rig_->ConnectCommand(*command_));
        testkit::ClientFrame names;
        ASSERT_TRUE(command_->ReadUntil(names, 7, 13, kLimitMs)) << command_->Transcript();
        ASSERT_TRUE(rig_->ConnectRelay(*relay_));
    }
    // Session n's exit, and what it saw: every event from the previous exit to its own is its
    // own, its tail holds its own run alone, its cache folder and the server got its own values.
    void Over(korvat_test::ShellRunner& shell, int n, Ending ending) {
        const std::string sid = Id(n);
        const json exit = EventFrom(shell, from_, [](const json& e) { return e["event"] == "session-exit"; });
        ASSERT_FALSE(exit.is_null()) << shell.Stderr();
        EXPECT_EQ(exit["payload"]["sessionId"], sid);
        const int wanted_code = ending == Ending::Refused ? 1 : ending == Ending::GameQuit ? 0 : 130;
        EXPECT_EQ(exit["payload"]["code"], wanted_code);

        int statuses = 0;
        for (const auto& line : shell.Lines(from_)) {
            ++from_;
            if (!line.is_object() || !line.contains("event")) continue;
            if (line["event"] == "session-status") ++statuses;
            EXPECT_EQ(line["payload"]["sessionId"], sid) << line.dump();
            if (line == exit) break;
        }
        EXPECT_GT(statuses, 0);

        std::string log;
        for (const auto& l : exit["payload"]["log"]) log += l.get<std::string>() + "\n";
        const auto names = NamesIn(log);
        EXPECT_FALSE(names.empty()) << log;
        EXPECT_TRUE(std::all_of(names.begin(), names.end(), [&](const std::string& s) { return s == Name(n); })) << log;
        if (ending == Ending::Refused) {
            EXPECT_NE(shell.Stdout().find(json(Refusal(n)).dump()), std::string::npos);
        } else {
            if (ending != Ending::GameQuit) {
                EXPECT_NE(log.find("the game attached"), std::string::npos) << log;
            }
            // The mod came again into this session's own cache folder, found in no earlier one.
            EXPECT_TRUE(fs::exists(CachedMod(n))) << log;
            EXPECT_NE(log.find(CacheOf(n).string()), std::string::npos) << log;
        }
        command_.reset();
        relay_.reset();

        // The server heard this session's name and, once it asked for it, its ticket: the first
        // of each since the session started.
        std::string hello, authorization;
        const auto received = rig_->server().Received();
        for (std::size_t i = received_before_[n]; i < received.size(); ++i) {
            const std::string body(received[i].body.begin(), received[i].body.end());
            if (received[i].id() == hs::Hello && hello.empty()) hello = body;
            if (received[i].id() == hs::Authorization && authorization.empty()) authorization = body;
        }
        EXPECT_NE(hello.find(Name(n)), std::string::npos);
        if (ending != Ending::Refused) {
            const json sent = json::parse(authorization, nullptr, false);
            EXPECT_EQ(sent.is_object() ? sent.value("ticket", "") : "", "ticket-" + std::to_string(n)) << authorization;
        }
    }
    static std::string Id(int n) { return "s-" + std::to_string(n); }

    int id_ = 0;
    testkit::ServedFile mod_{.name = "mod.zip", .size = 4096, .seed = 7};
    std::size_t from_ = 0;  // the first output line after the previous session's exit
    std::map<int, std::size_t> received_before_;  // the server's frames before session n started
    std::optional<int> replaced_;                 // the session that the next start ends
    std::optional<testkit::LoopbackClient> command_, relay_;  // the game's channels
};

TEST_F(ManySessions, fifty_in_a_row_leave_the_process_as_the_first_left_it_and_none_sees_an_earlier_one) {
    rig_->SetMods({{.file = mod_}});
    auto args = ShellArguments();
    args.insert(args.end(), {"--session-timing", "wait_step_ms=5"});
    korvat_test::ShellRunner shell(args);
    ASSERT_TRUE(shell.started());

    Census first;
    const Ending cycle[] = {Ending::Stopped, Ending::Refused, Ending::GameQuit, Ending::Replaced};
    for (int n = 1; n <= kSessions && !HasFailure(); ++n) {
        // The first and the last session end alike, so that the two counts compare like with like.
        const Ending ending = n == kSessions ? Ending::Stopped : cycle[(n - 1) % 4];
        SCOPED_TRACE("session " + std::to_string(n));
        Start(shell, n, ending);
        // A session that this start replaced is over before the start answers.
        if (replaced_) {
            SCOPED_TRACE("the session it replaced");
            Over(shell, *replaced_, Ending::Replaced);
            replaced_.reset();
        }
        if (ending == Ending::Stopped || ending == Ending::Replaced) AttachGame(shell);
        if (ending == Ending::Replaced) {
            replaced_ = n;  // the next start ends it
            continue;
        }
        if (ending == Ending::Stopped) {
            EXPECT_EQ(Call(shell, "session_stop")["result"], nullptr);
        }
        Over(shell, n, ending);
        // session_running turns false only after the exit.
        for (int i = 0; i < 1000 && Call(shell, "session_running")["result"] != false; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(Call(shell, "session_running")["result"], false);
        rig_->EndGames();
        if (n == 1) {
            first = Settled(shell);
            ASSERT_GT(first.files, 0);
            ASSERT_GT(first.threads, 0);
        }
    }
    EXPECT_EQ(Reaches(shell, first), first);
    EXPECT_EQ(shell.Finish(), 0);
}

}  // namespace
