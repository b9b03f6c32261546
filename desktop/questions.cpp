/*
 * Lets a worker thread put a yes-or-no question on the UI thread and block until it is settled.
 * ask() registers a shared Question, posts show() to build the dialog, and waits on the question's
 * condition variable; on_response or the asker itself fills in the answer. end() raises a flag and
 * wakes the askers, which then withdraw their own questions.
 */
#include "questions.h"

#include <chrono>
#include <condition_variable>
#include <optional>
#include <utility>

namespace desktop {

// Shared by the asker, the posted tasks and the dialog's handler. The answer is written once,
// under the mutex, and an empty one means the question is still open.
struct Questions::Question {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<lib::YesNo> answer;
    GtkWidget* dialog = nullptr;  // UI thread only
};

namespace {

// How often a waiting asker looks at its `cancelled`, which cannot wake it.
constexpr std::chrono::milliseconds kCancelLook{50};

}  // namespace

void Questions::show(const std::shared_ptr<Question>& question, const std::string& caption, const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(question->mutex);
        if (question->answer) return;  // taken back before it came up
    }
    // The text goes in through "%s", so a percent sign in it is not read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_YES_NO, "%s",
                                               text.c_str());
    GtkWindow* window = GTK_WINDOW(dialog);
    gtk_window_set_title(window, caption.c_str());
    gtk_window_set_keep_above(window, TRUE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    gtk_window_set_skip_taskbar_hint(window, FALSE);
    question->dialog = dialog;
    // The handler holds the question until the dialog goes.
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(&Questions::on_response), new std::shared_ptr<Question>(question),
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Question>*>(data); }, GConnectFlags(0));
    gtk_widget_show_all(dialog);
    gtk_window_present(window);
}

void Questions::on_response(GtkDialog* dialog, int response, gpointer data) {
    // A reference of its own, because destroying the dialog also deletes the one the handler
    // holds.
    const std::shared_ptr<Question> question = *static_cast<std::shared_ptr<Question>*>(data);
    {
        std::lock_guard<std::mutex> lock(question->mutex);
        // Closing the dialog without a choice declines, as No does.
        if (!question->answer) question->answer = response == GTK_RESPONSE_YES ? lib::YesNo::Yes : lib::YesNo::No;
        question->answered.notify_all();
    }
    // Cleared before the dialog goes, so that a take-back queued meanwhile finds null and does not
    // destroy it again.
    question->dialog = nullptr;
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

lib::YesNo Questions::ask(const std::string& caption, const std::string& text, const std::function<bool()>& cancelled) {
    if (ui_.on_ui_thread() || ended_.load()) return lib::YesNo::Failed;
    auto question = std::make_shared<Question>();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_.insert(question);
    }
    // Caption and text are captured by copy, since a cancelled asker may have returned before the
    // task runs.
    ui_.post([question, caption, text] { show(question, caption, text); });
    lib::YesNo answer = lib::YesNo::Failed;
    bool taken_back = false;
    {
        std::unique_lock<std::mutex> lock(question->mutex);
        while (!question->answer) {
            // An answer already given wins over a cancel. `cancelled` is called with the
            // question's mutex held, so it must not wait for the UI thread, which may need that
            // mutex in on_response.
            if (ended_.load() || (cancelled && cancelled())) {
                // Stored so that a show() still in the queue returns without a dialog, and a late
                // click changes nothing.
                question->answer = lib::YesNo::Failed;
                taken_back = true;
                break;
            }
            question->answered.wait_for(lock, kCancelLook);
        }
        answer = *question->answer;
    }
    if (taken_back) {
        // The dialog goes on the thread that made it; after the loop's end nothing runs there.
        ui_.post([question] {
            if (GtkWidget* dialog = std::exchange(question->dialog, nullptr)) gtk_widget_destroy(dialog);
        });
    }
    std::lock_guard<std::mutex> lock(mutex_);
    open_.erase(question);
    return answer;
}

// The flag is set before the waking, so a woken asker sees it. An asker that registers too late
// for this loop meets the flag in its own. This does not wait for the askers to return.
void Questions::end() {
    ended_.store(true);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& question : open_) {
        std::lock_guard<std::mutex> inner(question->mutex);
        question->answered.notify_all();
    }
}

}  // namespace desktop
