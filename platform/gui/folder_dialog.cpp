/*
 * Shows a folder chooser on the GLib main thread and blocks the caller until it is answered. A
 * shared Request carries the title in and the result out. show_dialog creates the dialog, and
 * on_response or on_destroy finishes the request. The caller waits either on the condition
 * variable or, when it is itself the main thread, in a nested main loop that finish quits. A
 * heap-held shared_ptr copy serves as the signal data and is deleted in on_destroy or when the
 * dialog cannot start.
 */
#include "platform/gui/folder_dialog.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace tavo::gui {
namespace {

struct Request {
  std::optional<std::string> title;
  std::optional<std::string> result;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  GMainLoop* nested = nullptr;  // set when the caller is the main thread

  // The first answer counts.
  void finish(std::optional<std::string> r) {
    {
      std::lock_guard lock(mu);
      // Both on_response and the later destroy call finish; the done flag keeps the second call
      // from overwriting the chosen path with none.
      if (done) return;
      result = std::move(r);
      done = true;
    }
    cv.notify_all();
    if (nested) g_main_loop_quit(nested);
  }
};

std::optional<std::string> path_text(const char* filename) {
  if (!filename) return std::nullopt;
  // GLib filenames may be in a locale encoding; when conversion to UTF-8 fails, the display name
  // is used instead.
  if (char* utf8 = g_filename_to_utf8(filename, -1, nullptr, nullptr, nullptr)) {
    std::string s(utf8);
    g_free(utf8);
    return s;
  }
  char* shown = g_filename_display_name(filename);
  std::string s(shown);
  g_free(shown);
  return s;
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* req = static_cast<std::shared_ptr<Request>*>(data);
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    chosen = path_text(f);
    g_free(f);
  }
  (*req)->finish(std::move(chosen));
  // Destroying the dialog fires on_destroy, which finds the request already done and frees the
  // signal data.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// A dialog destroyed without an answer counts as cancelled.
void on_destroy(GtkWidget*, gpointer data) {
  auto* req = static_cast<std::shared_ptr<Request>*>(data);
  (*req)->finish(std::nullopt);
  delete req;
}

// Main thread. Not modal and without a parent, so the main window stays usable.
gboolean show_dialog(gpointer data) {
  auto* req = static_cast<std::shared_ptr<Request>*>(data);
  // With no display the request is answered at once, so the caller does not wait.
  if (!gdk_display_get_default()) {
    (*req)->finish(std::nullopt);
    delete req;
    return G_SOURCE_REMOVE;
  }
  const auto& title = (*req)->title;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      title ? title->c_str() : nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "取消",
      GTK_RESPONSE_CANCEL, "选择", GTK_RESPONSE_ACCEPT, nullptr);
  if (!dialog) {
    (*req)->finish(std::nullopt);
    delete req;
    return G_SOURCE_REMOVE;
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), req);
  g_signal_connect(dialog, "destroy", G_CALLBACK(on_destroy), req);
  gtk_widget_show(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
  return G_SOURCE_REMOVE;
}

}  // namespace

std::optional<std::string> pick_folder_dialog(const std::optional<std::string>& title) {
  auto req = std::make_shared<Request>();
  req->title = title;
  GMainContext* ctx = g_main_context_default();
  bool on_main = g_main_context_is_owner(ctx);
  if (on_main) req->nested = g_main_loop_new(ctx, FALSE);
  g_main_context_invoke(ctx, show_dialog, new std::shared_ptr<Request>(req));
  if (on_main) {
    bool finished;
    {
      std::lock_guard lock(req->mu);
      finished = req->done;
    }
    // When the caller owns the context, g_main_context_invoke runs show_dialog at once, so it may
    // already be finished here. A nested loop started after that would never be quit, hence the
    // check.
    if (!finished) g_main_loop_run(req->nested);
    g_main_loop_unref(req->nested);
    req->nested = nullptr;
  } else {
    std::unique_lock lock(req->mu);
    // A caller on another thread sleeps until finish sets done.
    req->cv.wait(lock, [&] { return req->done; });
  }
  std::lock_guard lock(req->mu);
  return req->result;
}

}  // namespace tavo::gui
