#include "menubar-app/core/model/prompts.h"

#include <algorithm>

namespace core::prompts {

bool offersPairing(const std::optional<ServerStatus>& status, bool approvalWindowOpen, bool alreadyShown) {
  return status && !status->paired && !approvalWindowOpen && !alreadyShown;
}

bool offersAccess(const std::optional<ServerStatus>& status, bool pairingWindowOpen, bool alreadyShown) {
  return status && status->paired && status->fullDiskAccess == false && !pairingWindowOpen && !alreadyShown;
}

std::optional<Explanation> explain(const std::optional<OwnerControls>& controls,
                                   const std::optional<std::vector<std::string>>& stored) {
  if (!controls) return std::nullopt;
  Explanation out;
  // A set, kept in the order it was stored in; what is new goes at the end.
  const auto has = [&](const std::string& name) {
    return std::find(out.explained.begin(), out.explained.end(), name) != out.explained.end();
  };
  for (const auto& name : stored.value_or(std::vector<std::string>{}))
    if (!has(name)) out.explained.push_back(name);
  if (controls->gui && !has(guiControl)) {
    out.explained.push_back(guiControl);
    out.paragraphs.push_back(guiParagraph);
  }
  if (controls->screen && !has(screenControl)) {
    out.explained.push_back(screenControl);
    out.paragraphs.push_back(screenParagraph);
  }
  const auto off = [&](const std::string& name) {
    return (name == guiControl && !controls->gui) || (name == screenControl && !controls->screen);
  };
  out.explained.erase(std::remove_if(out.explained.begin(), out.explained.end(), off), out.explained.end());
  return out;
}

platform::Alert ownerControlsNotice(const std::vector<std::string>& paragraphs) {
  std::string text;
  for (const auto& paragraph : paragraphs) text += paragraph + "\n\n";
  text += closingParagraph;
  return {"You turned on access in Vesprin", text, {"OK", "Open Privacy & Security"}};
}

}  // namespace core::prompts
