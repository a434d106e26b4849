#include "macsim/workspace/viewer/viewer_window.h"

#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QVBoxLayout>

#include "foundation/text.h"

namespace macsim::viewer {

namespace {
constexpr qsizetype shownLimit = 4 << 20;
}

Shown shownText(const QByteArray& bytes, qsizetype limit) {
  Shown shown;
  QByteArray part = bytes;
  if (part.size() > limit) {
    part = part.right(limit);
    const qsizetype newline = part.indexOf('\n');
    part = newline >= 0 ? part.mid(newline + 1) : QByteArray();
    shown.cut = true;
  }
  shown.text = QString::fromStdString(foundation::repairUTF8(std::string_view(part.constData(), part.size())));
  return shown;
}

ViewerWindow::ViewerWindow(const QString& path, bool follow, QWidget* parent)
    : QWidget(parent), path_(path), follow_(follow) {
  setObjectName("viewerWindow");
  setWindowTitle(QFileInfo(path).fileName());
  resize(follow ? 760 : 620, 460);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  text_ = new QPlainTextEdit;
  text_->setObjectName("viewerText");
  text_->setReadOnly(true);
  text_->setFrameShape(QFrame::NoFrame);
  text_->setLineWrapMode(follow ? QPlainTextEdit::NoWrap : QPlainTextEdit::WidgetWidth);
  if (follow) text_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  layout->addWidget(text_, 1);
  status_ = new QLabel;
  status_->setObjectName("viewerStatus");
  status_->setStyleSheet("QLabel { background: #f5f5f7; border-top: 1px solid #e2e2e5; color: #6e6e73; "
                         "font-size: 11px; padding: 3px 12px; }");
  layout->addWidget(status_);
  reload();
  if (follow_) {
    watcher_.addPath(path_);
    connect(&watcher_, &QFileSystemWatcher::fileChanged, this, &ViewerWindow::reload);
    // A file replaced by rename drops out of the watch; look now and then as well.
    connect(&poll_, &QTimer::timeout, this, &ViewerWindow::reload);
    poll_.start(1000);
  }
}

QString ViewerWindow::text() const { return text_->toPlainText(); }

void ViewerWindow::reload() {
  QFile file(path_);
  if (!file.open(QIODevice::ReadOnly)) {
    status_->setText("The file can\u2019t be read.");
    return;
  }
  QByteArray bytes = file.size() > shownLimit ? (file.seek(file.size() - shownLimit - 1), file.readAll()) : file.readAll();
  if (bytes == last_) return;
  last_ = bytes;
  const Shown shown = shownText(bytes, shownLimit);
  QScrollBar* bar = text_->verticalScrollBar();
  const bool atEnd = bar->value() >= bar->maximum() - 2;
  text_->setPlainText(shown.text);
  if (follow_ && atEnd) bar->setValue(bar->maximum());
  if (follow_ && !watcher_.files().contains(path_)) watcher_.addPath(path_);
  status_->setText(QFileInfo(path_).absoluteFilePath() + (shown.cut ? "  (the last 4 MB)" : ""));
}

}  // namespace macsim::viewer
