// The pairing page's copy button: the code goes to the clipboard, and the button says so.
"use strict";
document.addEventListener("DOMContentLoaded", () => {
  const button = document.getElementById("copy-code");
  const status = document.getElementById("copy-status");
  const code = document.getElementById("pairing-code");
  if (button === null || status === null || code === null) return;

  // The older way, for browsers that keep the clipboard API from this page.
  function copyBySelection() {
    const selection = window.getSelection();
    const range = document.createRange();
    range.selectNodeContents(code);
    selection.removeAllRanges();
    selection.addRange(range);
    const copied = document.execCommand("copy");
    selection.removeAllRanges();
    return copied;
  }

  function show(copied) {
    button.textContent = copied ? "Copied" : "Copy";
    status.textContent = copied ? "The pairing code is on the clipboard." : "Select the code and copy it.";
    if (copied) window.setTimeout(() => { button.textContent = "Copy"; }, 4000);
  }

  button.addEventListener("click", () => {
    const text = button.dataset.code;
    if (navigator.clipboard && window.isSecureContext) {
      navigator.clipboard.writeText(text).then(() => show(true), () => show(copyBySelection()));
    } else {
      show(copyBySelection());
    }
  });
});
