// /usr/libexec/macsim/authorization-dialog --prompt TEXT [--user-name NAME]: asks the person at
// the console for an administrator's name and password on behalf of the root service, which
// starts it as the console user with its standard input and output on pipes.
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QScreen>
#include <QStringList>

#include <cstdio>

#include "macsim/sandbox/launchd/dialog/authorization_dialog.h"

namespace {

QString loginUserName() {
  const passwd* entry = ::getpwuid(::getuid());
  if (entry == nullptr) return QString();
  const QString gecos = QString::fromUtf8(entry->pw_gecos).section(',', 0, 0);
  return gecos.isEmpty() ? QString::fromUtf8(entry->pw_name) : gecos;
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a service that went away must fail, not end the dialog before it cleans up.
  ::signal(SIGPIPE, SIG_IGN);
  QApplication app(argc, argv);
  const QStringList args = QApplication::arguments();
  QString prompt;
  QString userName;
  bool havePrompt = false;
  bool haveUserName = false;
  for (qsizetype i = 1; i < args.size(); ++i) {
    if (args[i] == "--prompt" && i + 1 < args.size()) {
      prompt = args[++i];
      havePrompt = true;
    } else if (args[i] == "--user-name" && i + 1 < args.size()) {
      userName = args[++i];
      haveUserName = true;
    } else {
      std::fputs("usage: authorization-dialog --prompt TEXT [--user-name NAME]\n", stderr);
      return 64;
    }
  }
  if (!havePrompt) {
    std::fputs("usage: authorization-dialog --prompt TEXT [--user-name NAME]\n", stderr);
    return 64;
  }
  if (!haveUserName) userName = loginUserName();

  macsim::launchd::AuthorizationDialog dialog(prompt, userName, STDIN_FILENO, STDOUT_FILENO);
  dialog.adjustSize();
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    // Where the system puts it: centred, in the upper third.
    const QRect area = screen->availableGeometry();
    dialog.move(area.x() + (area.width() - dialog.width()) / 2, area.y() + area.height() / 4);
  }
  return dialog.exec() == QDialog::Accepted ? 0 : 1;
}
