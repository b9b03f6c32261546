// The desktop application: one GtkApplication on the session bus (a second launch hands its
// command line to the first and ends), its windows, tray, deep links and managed state, and
// the ordered queue through which answers and events reach the pages.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>

#include "asset_scheme.h"
#include "desktop/program.h"
#include "invoke_channel.h"
#include "lib/app_context.h"
#include "lib/commands.h"
#include "lib/deep_links.h"
#include "lib/managed_state.h"
#include "questions.h"
#include "ui_queue.h"
#include "window_table.h"

namespace desktop {

class DesktopApp final : public lib::AppContext, public Control {
public:
    // Builds the context only: no toolkit call is made before run().
    DesktopApp(Program program, const std::vector<std::string>& arguments);
    ~DesktopApp() override;

    // Runs the application; answers the process's exit code.
    int run(int argc, char** argv);

    // lib::AppContext
    lib::Result<std::filesystem::path> local_data_dir() const override;
    std::string version() const override { return program_.version; }
    lib::Result<lib::Done> emit(const std::string& event, const nlohmann::ordered_json& payload) override;
    void exit(int code) override;
    bool session_running() const override;
    lib::ManagedState& managed() override { return managed_; }
    lib::WindowTable* windows() override { return windows_.get(); }
    lib::TrayService* tray() override { return tray_.get(); }
    lib::DeepLinks* deep_links() override { return &deep_links_; }
    lib::YesNo ask_yes_no(const std::string& caption, const std::string& text,
                          const std::function<bool()>& cancelled) override {
        return questions_.ask(caption, text, cancelled);
    }

    // Control
    lib::AppContext& app() override { return *this; }
    void post(std::function<void()> task) override { ui_.post(std::move(task)); }
    void evaluate(const std::string& label, const std::string& script) override;

private:
    static void on_startup(GApplication*, gpointer self);
    static int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer self);
    static gboolean on_stop_signal(gpointer self);
    void first_launch();
    // The one ending step, whichever way the program ends (see Program::on_ending): the first
    // call records `code` and starts the ending on a thread of its own, so that the loop goes
    // on serving (the page still gets the session's exit, a dialog can be taken back); later
    // calls only record a code when none is yet.
    void begin_ending(int code);
    void ending();
    void quit_now();
    void finish_commands();
    void note_session_bus();

    Program program_;
    UiQueue ui_;
    Questions questions_{ui_};
    lib::ManagedState managed_;
    lib::DeepLinks deep_links_;
    AssetScheme scheme_;
    std::unique_ptr<lib::Dispatcher> dispatcher_;
    InvokeChannel channel_;
    std::unique_ptr<WindowTable> windows_;
    std::unique_ptr<lib::TrayService> tray_;
    GtkApplication* application_ = nullptr;
    bool primary_ = false;
    bool set_up_ = false;
    std::mutex exit_mutex_;
    std::optional<int> exit_code_;
    bool ending_started_ = false;  // under exit_mutex_
    std::thread ender_;            // under exit_mutex_ until the loop has ended
};

}  // namespace desktop
