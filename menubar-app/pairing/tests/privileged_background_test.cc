// The background run: the osascript child on a worker thread, the outcome on the main thread.
#include "menubar-app/pairing/privileged_background.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "menubar-app/platform/fakes/fakes.h"

using platform::OsascriptRun;

namespace {

// Runs the event loop until `done` or a few seconds have passed.
void spinUntil(const std::atomic<int>& done, int count) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (done.load() < count && std::chrono::steady_clock::now() < end)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  // A little longer, to catch a second call.
  const auto more = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  while (std::chrono::steady_clock::now() < more) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

}  // namespace

TEST(RunPrivilegedInBackground, CompletionOnceOnTheMainThreadForEveryKindOfEnd) {
  fakes::Events events;
  auto scripts = std::make_shared<fakes::FakeScriptExecution>(events);
  const std::vector<OsascriptRun> runs = {
      {false, -1, ""},
      {true, 0, "ignored"},
      {true, 1, "0:1: execution error: User canceled. (-128)"},
      {true, 1, "0:1: execution error: leave failed (1)"},
  };
  const std::vector<Pairing::Outcome> expected = {"Could not run the command.", std::nullopt, "", "leave failed"};
  for (std::size_t i = 0; i < runs.size(); ++i) {
    scripts->osascriptResults = {runs[i]};
    std::atomic<int> calls{0};
    Pairing::Outcome outcome = "unset";
    QThread* thread = nullptr;
    Pairing::runPrivilegedInBackground(scripts, "/usr/local/bin/vesprin-server", {"uninstall", "--keep-app"},
                                       "Vesprin Server needs your password to uninstall.",
                                       [&](Pairing::Outcome o) {
                                         outcome = o;
                                         thread = QThread::currentThread();
                                         ++calls;
                                       });
    spinUntil(calls, 1);
    EXPECT_EQ(calls.load(), 1) << i;
    EXPECT_EQ(thread, QCoreApplication::instance()->thread()) << i;
    EXPECT_EQ(outcome, expected[i]) << i;
  }
  EXPECT_EQ(scripts->scripts.back(),
            "do shell script \"'/usr/local/bin/vesprin-server' 'uninstall' '--keep-app'\" with prompt \"Vesprin Server "
            "needs your password to uninstall.\" with administrator privileges");
}

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
