// The application's questions with Yes and No: a dialog of the toolkit without an owner window
// (the main window is hidden), in front of the others. The asking thread waits for the answer;
// a question is taken back (its dialog closed, its answer Failed) when the asker's `cancelled`
// says so or when the application ends, so that no thread waits on a player who has left.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <gtk/gtk.h>

#include "lib/app_context.h"
#include "ui_queue.h"

namespace desktop {

class Questions {
public:
    explicit Questions(UiQueue& ui) : ui_(ui) {}
    Questions(const Questions&) = delete;
    Questions& operator=(const Questions&) = delete;

    // From any thread but the user-interface thread (which would wait on itself: Failed there).
    lib::YesNo ask(const std::string& caption, const std::string& text, const std::function<bool()>& cancelled);
    // Takes back every open question and asks none after; any thread.
    void end();

private:
    struct Question;
    static void on_response(GtkDialog* dialog, int response, gpointer question);
    static void show(const std::shared_ptr<Question>& question, const std::string& caption, const std::string& text);

    UiQueue& ui_;
    std::atomic<bool> ended_{false};
    std::mutex mutex_;
    std::set<std::shared_ptr<Question>> open_;
};

}  // namespace desktop
