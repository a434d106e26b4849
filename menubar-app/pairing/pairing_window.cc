#include "menubar-app/pairing/pairing_window.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QPainter>
#include <QTimer>
#include <QUrl>

#include "menubar-app/core/model/text.h"

namespace Pairing {

namespace {

constexpr int windowWidth = 480;
constexpr int rowWidth = 416;

// The box around the three steps: rounded, a hairline in the separator colour, a faint fill.
class StepsBox : public QFrame {
 public:
  StepsBox() { setAttribute(Qt::WA_TranslucentBackground); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(core::colors::separator(), 1));
    painter.setBrush(core::colors::quaternaryLabel(0.05));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
  }
};

QString qs(const std::string& text) { return QString::fromStdString(text); }

std::string trimmed(const QString& text) {
  const std::string utf8 = text.toStdString();
  return std::string(core::trimWhitespaceAndNewlines(utf8));
}

}  // namespace

std::string otherServerWarning(const std::string& displayName) {
  return "This link pairs with " + displayName +
         ", not your usual Vesprin server. Only continue if you started pairing there yourself.";
}

PairingWindowController::PairingWindowController(std::string defaultOrigin, std::optional<Link> link,
                                                 core::WindowContext context)
    : WindowController(core::newWindow("pairingWindow", pairingWindowTitle)),
      origin(link ? link->origin : defaultOrigin),
      link(std::move(link)),
      defaultOrigin_(std::move(defaultOrigin)),
      context_(std::move(context)) {
  contentLayout_ = core::contentStack(window(), windowWidth, QMargins(32, 36, 32, 24), content);
  // The gaps are the form's own, each set where it is.
  contentLayout_->setSpacing(0);
  buildForm();
}

void PairingWindowController::buildForm() {
  using namespace core;
  QVBoxLayout* layout = contentLayout_;

  layout->addWidget(imageView(context_.appIcon, 84, "Vesprin Server"), 0, Qt::AlignHCenter);
  layout->addSpacing(14);
  auto* title = wrappingLabel(pairingWindowTitle, 20, QFont::DemiBold, colors::label(), rowWidth);
  title->setObjectName("title");
  layout->addWidget(title, 0, Qt::AlignHCenter);
  layout->addSpacing(6);
  layout->addWidget(wrappingLabel("Agents in your spheres can then run on this Mac, using only your logins. Screen and "
                                  "app access stay off until you turn them on in Vesprin.",
                                  13, QFont::Normal, colors::secondaryLabel(), rowWidth),
                    0, Qt::AlignHCenter);
  layout->addSpacing(20);

  auto* steps = new StepsBox;
  steps->setObjectName("steps");
  steps->setFixedWidth(rowWidth);
  auto* stepsLayout = new QVBoxLayout(steps);
  stepsLayout->setContentsMargins(16, 14, 16, 14);
  stepsLayout->setSpacing(8);
  stepsLayout->addWidget(step(1, "Open Vesprin on any device, or click Get a pairing code below."), 0, Qt::AlignLeft);
  stepsLayout->addWidget(step(2, "Go to Settings \u203A Computers \u203A Your Macs and click Pair this Mac or Pair another Mac."),
                         0, Qt::AlignLeft);
  stepsLayout->addWidget(step(3, "On this Mac, Vesprin fills in the code for you. Elsewhere, paste the code below."), 0,
                         Qt::AlignLeft);
  layout->addWidget(steps, 0, Qt::AlignHCenter);
  layout->addSpacing(14);

  auto* codeGroup = new QWidget;
  codeGroup->setFixedWidth(rowWidth);
  auto* codeLayout = new QVBoxLayout(codeGroup);
  codeLayout->setContentsMargins(0, 0, 0, 0);
  codeLayout->setSpacing(6);
  auto* codeLabel = new QLabel("Pairing code");
  codeLabel->setFont(systemFont(12, QFont::Medium));
  setTextColor(codeLabel, colors::secondaryLabel());
  codeLayout->addWidget(codeLabel);
  auto* codeRow = new QHBoxLayout;
  codeRow->setSpacing(8);
  codeField = new QLineEdit;
  codeField->setObjectName("codeField");
  codeField->setPlaceholderText("vsp_mac_pair_\u2026");
  codeField->setFont(monospacedFont(13));
  codeField->setAccessibleName("Pairing code");
  codeLabel->setBuddy(codeField);
  QObject::connect(codeField, &QLineEdit::textEdited, this, [this] { controlTextDidChange(); });
  codeRow->addWidget(codeField, 1);
  auto* paste = new QPushButton("Paste");
  paste->setObjectName("pasteButton");
  QObject::connect(paste, &QPushButton::clicked, this, [this] { pasteCode(); });
  codeRow->addWidget(paste);
  codeLayout->addLayout(codeRow);
  auto* pageButton = linkButton("Get a pairing code\u2026", 12);
  pageButton->setObjectName("pairingPageButton");
  QObject::connect(pageButton, &QPushButton::clicked, this, [this] { openPairingPage(); });
  codeLayout->addWidget(pageButton, 0, Qt::AlignLeft);
  layout->addWidget(codeGroup, 0, Qt::AlignHCenter);
  layout->addSpacing(14);

  serverRow = new QWidget;
  serverRow->setObjectName("serverRow");
  serverRow->setFixedWidth(rowWidth);
  auto* serverLayout = new QHBoxLayout(serverRow);
  serverLayout->setContentsMargins(0, 0, 0, 0);
  serverLayout->setSpacing(4);
  serverSummary = new QLabel;
  serverSummary->setObjectName("serverSummary");
  serverSummary->setTextFormat(Qt::PlainText);
  serverSummary->setFont(systemFont(12));
  setTextColor(serverSummary, colors::secondaryLabel());
  serverLayout->addWidget(serverSummary);
  auto* change = linkButton("Change\u2026", 12);
  change->setObjectName("changeServerButton");
  QObject::connect(change, &QPushButton::clicked, this, [this] { editServer(); });
  serverLayout->addWidget(change);
  serverField = new QLineEdit(qs(origin));
  serverField->setObjectName("serverField");
  serverField->setFont(systemFont(12));
  serverField->setAccessibleName("Server address");
  serverField->hide();
  serverLayout->addWidget(serverField);
  serverLayout->addStretch(1);
  updateServerSummary();
  layout->addWidget(serverRow, 0, Qt::AlignHCenter);
  layout->addSpacing(14);

  // The gap after the message goes with it when it is hidden.
  message = wrappingLabel("", 12, QFont::Normal, colors::systemRed(), rowWidth, Qt::AlignLeft);
  message->setObjectName("message");
  message->setContentsMargins(0, 0, 0, 20);
  message->hide();
  layout->addWidget(message, 0, Qt::AlignHCenter);

  auto* buttons = new QWidget;
  buttons->setFixedWidth(rowWidth);
  auto* buttonLayout = new QHBoxLayout(buttons);
  buttonLayout->setContentsMargins(0, 0, 0, 0);
  buttonLayout->setSpacing(10);
  spinner = new Spinner;
  spinner->setObjectName("spinner");
  spinner->setAccessibleName("Pairing");
  buttonLayout->addWidget(spinner);
  buttonLayout->addStretch(1);
  cancelButton = new QPushButton("Cancel");
  cancelButton->setObjectName("cancelButton");
  QObject::connect(cancelButton, &QPushButton::clicked, this, [this] { cancel(); });
  buttonLayout->addWidget(cancelButton);
  pairButton = new QPushButton("Pair");
  pairButton->setObjectName("pairButton");
  pairButton->setEnabled(false);
  QObject::connect(pairButton, &QPushButton::clicked, this, [this] { pair(); });
  buttonLayout->addWidget(pairButton);
  layout->addWidget(buttons, 0, Qt::AlignHCenter);
  setKeyEquivalents(pairButton, cancelButton);

  // Prefill: the link's code, else a pairing code found on the pasteboard.
  if (link) {
    codeField->setText(qs(link->code));
    if (link->origin != defaultOrigin_) {
      const std::string name = displayHost(link->origin);
      showMessage(otherServerWarning(name), colors::systemRed());
      pairButton->setText(qs("Pair with " + name));
    } else {
      showMessage(linkFilledText, colors::secondaryLabel());
    }
  } else if (context_.ports.pasteboard != nullptr) {
    if (const auto text = context_.ports.pasteboard->text()) {
      if (const auto code = validCode(*text)) {
        codeField->setText(qs(*code));
        showMessage(clipboardFilledText, colors::secondaryLabel());
      }
    }
  }
  // A filled-in code shows from its start, the prefix a person recognizes.
  codeField->setCursorPosition(0);
  pairButton->setEnabled(!codeField->text().isEmpty());
  codeField->setFocus();
}

QWidget* PairingWindowController::step(int number, const QString& text) {
  return core::stepRow(number, text, 350, Qt::AlignVCenter);
}

void PairingWindowController::updateServerSummary() {
  serverSummary->setText(qs("Server: " + displayHost(origin)));
}

std::string PairingWindowController::originText() const {
  return serverField->isVisibleTo(window()) ? serverField->text().toStdString() : origin;
}

void PairingWindowController::showMessage(const std::string& text, const QColor& color) {
  message->setText(qs(text));
  core::setTextColor(message, color);
  message->show();
}

void PairingWindowController::hideMessage() {
  message->clear();
  core::setTextColor(message, core::colors::systemRed());
  message->hide();
}

void PairingWindowController::controlTextDidChange() {
  if (codeField == nullptr) return;
  pairButton->setEnabled(!trimmed(codeField->text()).empty());
  // A red message is answered by the edit; an informative one stays.
  if (message->isVisibleTo(window()) && core::textColor(message) == core::colors::systemRed()) hideMessage();
}

void PairingWindowController::pasteCode() {
  if (codeField == nullptr || context_.ports.pasteboard == nullptr) return;
  const auto text = context_.ports.pasteboard->text();
  if (!text) return;
  codeField->setText(qs(std::string(core::trimWhitespaceAndNewlines(*text))));
  controlTextDidChange();
}

void PairingWindowController::openPairingPage() {
  if (codeField == nullptr) return;
  const auto normalized = normalizedOrigin(originText());
  const std::string page = normalized ? *normalized + std::string(pairingPagePath) : std::string();
  if (!normalized || !QUrl(qs(page), QUrl::StrictMode).isValid()) {
    showMessage(badAddressText, core::colors::systemRed());
    return;
  }
  // Whether the browser came up is the system's to show.
  (void)context_.ports.workspace->openURL(page);
}

void PairingWindowController::editServer() {
  if (serverRow == nullptr) return;
  serverSummary->hide();
  for (auto* button : serverRow->findChildren<QPushButton*>()) button->hide();
  serverField->setFixedWidth(rowWidth);
  serverField->show();
  serverField->setFocus();
}

void PairingWindowController::cancel() { window()->close(); }

void PairingWindowController::pair() {
  if (codeField == nullptr) return;
  const auto normalized = normalizedOrigin(originText());
  if (!normalized) {
    showMessage(badAddressText, core::colors::systemRed());
    return;
  }
  const auto code = validCode(codeField->text().toStdString());
  if (!code) {
    showMessage(badCodeText, core::colors::systemRed());
    return;
  }
  origin = *normalized;
  hideMessage();
  setBusy(true);
  // After the busy state has been drawn; gone with this controller.
  QTimer::singleShot(0, this, [this, normalized = *normalized, code = *code] { finishPairing(normalized, code); });
}

void PairingWindowController::finishPairing(const std::string& normalizedOrigin, const std::string& code) {
  // Closed in the meantime: the user has let it go.
  if (!window()->isVisible()) return;
  // The authentication dialog holds this thread: the busy state goes onto the screen first.
  window()->repaint();
  const std::string temporary =
      context_.ports.temporaryDirectory != nullptr ? context_.ports.temporaryDirectory->path() : std::string();
  const Outcome outcome =
      Pairing::pair(PairContext{*context_.ports.scripts, temporary, context_.paths.serverCommand}, normalizedOrigin, code);
  setBusy(false);
  if (!outcome) {
    showPaired();
  } else if (!outcome->empty()) {
    showMessage(*outcome + expiredHint, core::colors::systemRed());
  }
}

void PairingWindowController::setBusy(bool busy) {
  if (busy) {
    spinner->startAnimation();
  } else {
    spinner->stopAnimation();
  }
  pairButton->setEnabled(!busy && !codeField->text().isEmpty());
  cancelButton->setEnabled(!busy);
  codeField->setEnabled(!busy);
  serverField->setEnabled(!busy);
}

void PairingWindowController::showPaired() {
  using namespace core;
  paired = true;
  clearStack(contentLayout_);
  codeField = serverField = nullptr;
  serverSummary = message = nullptr;
  serverRow = nullptr;
  pairButton = cancelButton = nullptr;
  spinner = nullptr;

  QVBoxLayout* layout = contentLayout_;
  layout->addWidget(imageView(context_.appIcon, 84, "Vesprin Server"), 0, Qt::AlignHCenter);
  layout->addSpacing(14);
  auto* check = imageView(checkmarkSymbol(28, colors::systemGreen()), 28, "Paired");
  check->setObjectName("pairedMark");
  check->setAccessibleDescription("Paired");
  layout->addWidget(check, 0, Qt::AlignHCenter);
  layout->addSpacing(14);
  auto* title = wrappingLabel("This Mac is paired", 20, QFont::DemiBold, colors::label(), rowWidth);
  title->setObjectName("pairedTitle");
  layout->addWidget(title, 0, Qt::AlignHCenter);
  layout->addSpacing(14);
  layout->addWidget(wrappingLabel("It shows up in Vesprin under Settings \u203A Account within a minute. You can pause it or "
                                  "check its status any time from the Vesprin item in the menu bar.",
                                  13, QFont::Normal, colors::secondaryLabel(), rowWidth),
                    0, Qt::AlignHCenter);
  layout->addSpacing(14);
  auto* done = new QPushButton("Done");
  done->setObjectName("doneButton");
  QObject::connect(done, &QPushButton::clicked, this, [this] { cancel(); });
  layout->addWidget(done, 0, Qt::AlignHCenter);
  setKeyEquivalents(done, done);
  done->setFocus();
}

void PairingWindowController::windowWillClose() {
  if (onClose) onClose(paired);
}

}  // namespace Pairing
