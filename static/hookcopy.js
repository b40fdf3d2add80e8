// The webhook copy dialog: a copy button fills the dialog's hidden id and the name's
// placeholder and opens it; cancel, a click on the backdrop and the dialog's own closing
// close it.
(function () {
  "use strict";

  var dialog = document.querySelector("[data-hookcopy-dialog]");
  if (!dialog) return;
  var id = dialog.querySelector("[data-hookcopy-id]");
  var name = dialog.querySelector("[data-hookcopy-name-input]");
  var target = dialog.querySelector('select[name="target"]');
  var root = document.documentElement;

  function shut() {
    root.classList.remove("modal-open");
    if (dialog.open) {
      if (typeof dialog.close === "function") dialog.close();
      else dialog.removeAttribute("open");
    }
  }

  document.querySelectorAll("[data-hookcopy-open]").forEach(function (button) {
    button.addEventListener("click", function () {
      if (id) id.value = button.getAttribute("data-hookcopy-open");
      if (name) {
        name.value = "";
        name.placeholder = button.getAttribute("data-hookcopy-name") || "";
      }
      root.classList.add("modal-open");
      if (typeof dialog.showModal === "function") dialog.showModal();
      else dialog.setAttribute("open", "");
      if (target) target.focus();
    });
  });
  var cancel = dialog.querySelector("[data-hookcopy-cancel]");
  if (cancel) cancel.addEventListener("click", shut);
  dialog.addEventListener("click", function (ev) {
    if (ev.target === dialog) shut();
  });
  dialog.addEventListener("close", function () {
    root.classList.remove("modal-open");
  });
})();
