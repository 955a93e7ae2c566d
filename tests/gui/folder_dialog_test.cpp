// The folder chooser under a private Xvfb: shown on the main thread without a
// parent and without a modal grab, the caller blocked until it closes;
// cancel answers none.
#include "platform/gui/folder_dialog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "tests/gui/xvfb.h"

extern char** environ;

namespace tavo::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testutil::Xvfb;

// Returns the last visible file chooser dialog among the toplevels, or null; only the list is
// freed, not its windows.
GtkWindow* find_chooser() {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
      found = GTK_WINDOW(l->data);
  g_list_free(all);
  return found;
}

// Polls on the main loop until the chooser shows, then runs `act` on it.
void when_shown(std::function<void(GtkWindow*)> act) {
  // The callback moves to the heap so it outlives this call; the timeout deletes it after running
  // it once.
  auto* fn = new std::function<void(GtkWindow*)>(std::move(act));
  // Checks every 50 ms, and the source stays until a chooser appears.
  g_timeout_add(
      50,
      [](gpointer p) -> gboolean {
        auto* f = static_cast<std::function<void(GtkWindow*)>*>(p);
        GtkWindow* w = find_chooser();
        if (!w) return G_SOURCE_CONTINUE;
        (*f)(w);
        delete f;
        return G_SOURCE_REMOVE;
      },
      fn);
}

class FolderDialog : public ::testing::Test {
 protected:
  // Shared by every test: a private X server, with Wayland, portals and the desktop settings store
  // kept out so GTK opens its own dialog on that display.
  static void SetUpTestSuite() {
    x_ = new Xvfb();
    ASSERT_FALSE(x_->display().empty()) << "Xvfb did not start";
    setenv("DISPLAY", x_->display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("GTK_USE_PORTAL", "0", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  static void TearDownTestSuite() { delete x_; }

  // Calls the chooser from a pool-like thread while the main loop runs.
  std::optional<std::string> pick_from_thread(std::optional<std::string> title) {
    // The main loop runs here while the worker blocks inside pick_folder_dialog; the worker quits
    // the loop from an idle callback once it has an answer, and only then is it joined.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::optional<std::string> got;
    std::thread t([&] {
      got = pick_folder_dialog(title);
      g_idle_add(
          [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
          },
          loop);
    });
    g_main_loop_run(loop);
    t.join();
    g_main_loop_unref(loop);
    return got;
  }

  static Xvfb* x_;
};
Xvfb* FolderDialog::x_ = nullptr;

TEST_F(FolderDialog, ChosenFolderComesBackToTheWaitingThread) {
  // mkdtemp fills in the XXXXXX of the buffer in place.
  char tmpl[] = "/tmp/tavo-pick-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  // A non-ASCII name with a space checks that the path comes back unchanged.
  fs::create_directories(dir / "图片 folder");
  const std::string want = (dir / "图片 folder").string();
  std::thread::id main_id = std::this_thread::get_id();
  // Each start value is the opposite of the expected one, so a callback that never runs fails
  // every check.
  bool on_main = false, parentless = false, modal = true;
  std::string title;
  when_shown([&](GtkWindow* w) {
    on_main = std::this_thread::get_id() == main_id;
    parentless = gtk_window_get_transient_for(w) == nullptr;
    modal = gtk_window_get_modal(w);
    title = gtk_window_get_title(w) ? gtk_window_get_title(w) : "";
    // The chooser reads folders in the background: accept once it is there.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(w), want.c_str());
    // Polls every 50 ms until the chooser reports a selected file name, then accepts.
    g_timeout_add(
        50,
        [](gpointer p) -> gboolean {
          auto* chooser = GTK_FILE_CHOOSER(p);
          char* f = gtk_file_chooser_get_filename(chooser);
          bool ready = f != nullptr;
          g_free(f);
          if (!ready) return G_SOURCE_CONTINUE;
          gtk_dialog_response(GTK_DIALOG(p), GTK_RESPONSE_ACCEPT);
          return G_SOURCE_REMOVE;
        },
        w);
  });
  auto got = pick_from_thread("选择保存目录");
  EXPECT_TRUE(on_main);
  EXPECT_TRUE(parentless);
  EXPECT_FALSE(modal);
  EXPECT_EQ(title, "选择保存目录");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, want);
  EXPECT_EQ(find_chooser(), nullptr);  // the dialog is gone
  fs::remove_all(dir);
}

// Both ways of closing without choosing, a cancel response and destroying the window, must answer
// none.
TEST_F(FolderDialog, CancelAnswersNone) {
  when_shown([](GtkWindow* w) { gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL); });
  EXPECT_FALSE(pick_from_thread(std::nullopt).has_value());
  when_shown([](GtkWindow* w) { gtk_widget_destroy(GTK_WIDGET(w)); });
  EXPECT_FALSE(pick_from_thread(std::nullopt).has_value());
}

TEST_F(FolderDialog, CalledOnTheMainThreadItself) {
  // From inside the running loop, as a command answered on the main thread would.
  struct State {
    GMainLoop* loop;
    // Starts holding a value, so the check proves the call really returned none.
    std::optional<std::string> got = "unset";
  } st{g_main_loop_new(nullptr, FALSE)};
  when_shown([](GtkWindow* w) { gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL); });
  // The call runs in an idle callback, so pick_folder_dialog is entered on the main thread while
  // its loop is already running, and the cancel from when_shown must still reach it.
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* s = static_cast<State*>(p);
        s->got = pick_folder_dialog("x");
        g_main_loop_quit(s->loop);
        return G_SOURCE_REMOVE;
      },
      &st);
  g_main_loop_run(st.loop);
  g_main_loop_unref(st.loop);
  EXPECT_FALSE(st.got.has_value());
}

}  // namespace
}  // namespace tavo::gui
