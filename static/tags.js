// The tags page: the create button opens its dialog; a delete button opens the delete dialog
// with the clicked row's name in its hidden field.
(function () {
  "use strict";

  document.addEventListener("click", function (ev) {
    var el = ev.target.closest("[data-open],[data-delete],[data-close]");
    if (!el) return;
    if (el.hasAttribute("data-close")) {
      var d = el.closest("dialog");
      if (d) d.close();
      return;
    }
    if (el.hasAttribute("data-open")) {
      var c = document.getElementById(el.getAttribute("data-open"));
      if (c) c.showModal();
      return;
    }
    var dlg = document.getElementById("dlg-tagdel");
    if (!dlg) return;
    var name = el.getAttribute("data-delete");
    dlg.querySelector("input[name=name]").value = name;
    dlg.querySelector(".dlgname").textContent = name;
    dlg.showModal();
  });
})();
