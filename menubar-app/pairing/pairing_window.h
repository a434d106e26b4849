// The pairing window: the three steps, the pairing code (typed, pasted, from the clipboard or
// from a link), the server, the pairing with its busy state, and the confirmation. When it
// closes it tells its owner whether the Mac was paired.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <functional>
#include <optional>
#include <string>

#include "menubar-app/core/window_context.h"
#include "menubar-app/core/window_controller.h"
#include "menubar-app/core/window_style.h"
#include "menubar-app/pairing/model/pairing_rules.h"

namespace Pairing {

inline constexpr const char* pairingWindowTitle = "Pair this Mac with Vesprin";
inline constexpr const char* badAddressText = "Enter the Vesprin server address, starting with https://.";
inline constexpr const char* badCodeText =
    "That isn\u2019t a pairing code. Copy the whole code from Vesprin; it starts with vsp_mac_pair_.";
inline constexpr const char* expiredHint = " If the code expired, get a new one in Vesprin.";
inline constexpr const char* linkFilledText = "Vesprin filled in the pairing code. Click Pair to finish.";
inline constexpr const char* clipboardFilledText = "Pasted the pairing code from your clipboard.";

// "This link pairs with NAME, not your usual Vesprin server. …"
std::string otherServerWarning(const std::string& displayName);

class PairingWindowController : public core::WindowController {
 public:
  // `defaultOrigin` from Pairing::defaultOrigin(); `link` from a pairing link, if any. Builds the
  // window and its form (prefilled from the link or the pasteboard); the owner shows it.
  PairingWindowController(std::string defaultOrigin, std::optional<Link> link, core::WindowContext context);

  // Called once per close of the window, with `paired`; the owner sets it.
  std::function<void(bool paired)> onClose;
  // The link's origin when opened with a link, else the default origin; the normalized origin
  // once a pairing attempt starts.
  std::string origin;
  bool paired = false;
  // The form's views (absent once the confirmation has replaced the form).
  QLineEdit* codeField = nullptr;
  QLineEdit* serverField = nullptr;
  QLabel* serverSummary = nullptr;
  QWidget* serverRow = nullptr;
  QLabel* message = nullptr;
  QPushButton* pairButton = nullptr;
  QPushButton* cancelButton = nullptr;
  core::Spinner* spinner = nullptr;
  QWidget* content = nullptr;
  // The link the window was opened with; never changed.
  const std::optional<Link> link;

  // What the user does.
  void controlTextDidChange();
  void pasteCode();
  void openPairingPage();
  void editServer();
  void cancel();
  void pair();

 private:
  void windowWillClose() override;
  void buildForm();
  QWidget* step(int number, const QString& text);
  void updateServerSummary();
  void setBusy(bool busy);
  void showPaired();
  // The origin as the user has it now: the server field once shown, else `origin`.
  std::string originText() const;
  void showMessage(const std::string& text, const QColor& color);
  void hideMessage();
  // The queued part of pair(): the call itself and its outcome.
  void finishPairing(const std::string& normalizedOrigin, const std::string& code);

  std::string defaultOrigin_;
  core::WindowContext context_;
  QVBoxLayout* contentLayout_ = nullptr;
};

}  // namespace Pairing
