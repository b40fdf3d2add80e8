// The group deletion form: its button is enabled only while the typed text, trimmed, is the
// group's name or path.
(function () {
  "use strict";

  document.querySelectorAll("form[data-group-delete]").forEach(function (form) {
    var input = form.querySelector("[data-group-name]");
    var button = form.querySelector("[data-group-delete-button]");
    if (!input || !button) return;
    function check() {
      var typed = input.value.trim();
      button.disabled =
        typed !== input.getAttribute("data-group-name") &&
        typed !== input.getAttribute("data-group-path");
    }
    input.addEventListener("input", check);
    check();
  });
})();
