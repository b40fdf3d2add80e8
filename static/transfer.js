// The ownership transfer form of a group: its button is enabled only while the confirmation
// field holds the name chosen in the member picker, trimmed and in lower case, as the server
// wants it typed.
(function () {
  "use strict";

  document.querySelectorAll("form[data-transfer]").forEach(function (form) {
    var pick = form.querySelector('select[name="username"]');
    var typed = form.querySelector('input[name="confirm"]');
    var button = form.querySelector('button[type="submit"]');
    if (!pick || !typed || !button) return;
    function check() {
      button.disabled = typed.value !== pick.value.trim().toLowerCase();
    }
    pick.addEventListener("change", check);
    typed.addEventListener("input", check);
    check();
  });
})();
