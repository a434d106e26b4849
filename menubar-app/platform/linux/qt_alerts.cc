#include "menubar-app/platform/linux/qt_alerts.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

namespace platform {

int QtAlerts::runModal(const Alert& alert) {
  QMessageBox box;
  box.setObjectName("alert");
  box.setWindowTitle(QStringLiteral("Vesprin Server"));
  box.setText(QString::fromStdString(alert.message));
  box.setInformativeText(QString::fromStdString(alert.informative));
  box.setTextFormat(Qt::PlainText);
  if (icon_.isNull() && !iconFile_.isEmpty()) {
    icon_ = QPixmap(iconFile_).scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    iconFile_.clear();
  }
  if (!icon_.isNull()) box.setIconPixmap(icon_);
  // The message stands out above the informative text, as the platform's alerts have it.
  if (auto* message = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
    QFont bold = message->font();
    bold.setBold(true);
    message->setFont(bold);
  }
  // The application's icon, named for a screen reader.
  if (auto* icon = box.findChild<QLabel*>(QStringLiteral("qt_msgboxex_icon_label")))
    icon->setAccessibleName(QStringLiteral("Vesprin Server"));

  const std::vector<std::string> titles = alert.buttons.empty() ? std::vector<std::string>{"OK"} : alert.buttons;
  std::vector<QPushButton*> buttons;
  QPushButton* escape = nullptr;
  for (std::size_t i = 0; i < titles.size(); ++i) {
    const bool cancel = titles[i] == "Cancel";
    const auto role = i == 0 ? QMessageBox::AcceptRole : cancel ? QMessageBox::RejectRole : QMessageBox::ActionRole;
    // A title is plain text: "&" is no mnemonic marker here ("Open Privacy & Security").
    auto* button = box.addButton(QString::fromStdString(titles[i]).replace('&', "&&"), role);
    button->setObjectName(QStringLiteral("alertButton%1").arg(i));
    buttons.push_back(button);
    if (cancel) escape = button;
  }
  box.setDefaultButton(buttons.front());
  // As the platform's alerts do: Escape means "Cancel", or the only button there is.
  if (!escape && buttons.size() == 1) escape = buttons.front();
  if (escape) box.setEscapeButton(escape);
  box.exec();

  const auto* clicked = box.clickedButton();
  for (std::size_t i = 0; i < buttons.size(); ++i)
    if (buttons[i] == clicked) return static_cast<int>(i);
  // Closed some other way: as the escape button, else as the last one.
  for (std::size_t i = 0; i < buttons.size(); ++i)
    if (buttons[i] == escape) return static_cast<int>(i);
  return static_cast<int>(buttons.size() - 1);
}

}  // namespace platform
