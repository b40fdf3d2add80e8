// The branches page: the filter hides rows whose name does not hold the typed text and groups
// left without visible rows; the create, rename and delete buttons open their dialogs with the
// clicked row's name filled in.
(function () {
  "use strict";

  function open(id) {
    var dlg = document.getElementById(id);
    if (dlg && dlg.showModal) dlg.showModal();
    return dlg;
  }

  var filter = document.getElementById("branch-filter");
  if (filter) {
    filter.addEventListener("input", function () {
      var want = filter.value.trim().toLowerCase();
      document.querySelectorAll(".branchgroup").forEach(function (group) {
        var shown = 0;
        group.querySelectorAll(".branchrow").forEach(function (row) {
          var hit = (row.getAttribute("data-name") || "").toLowerCase().indexOf(want) >= 0;
          row.hidden = !hit;
          if (hit) shown++;
        });
        var rows = group.querySelectorAll(".branchrow").length;
        group.hidden = rows > 0 && shown === 0;
      });
    });
  }

  document.addEventListener("click", function (ev) {
    var el = ev.target.closest("[data-open],[data-delete],[data-rename],[data-close]");
    if (!el) return;
    if (el.hasAttribute("data-close")) {
      var d = el.closest("dialog");
      if (d) d.close();
      return;
    }
    if (el.hasAttribute("data-open")) {
      open(el.getAttribute("data-open"));
      return;
    }
    var rename = el.hasAttribute("data-rename");
    var name = el.getAttribute(rename ? "data-rename" : "data-delete");
    var dlg = document.getElementById(rename ? "dlg-rename" : "dlg-delete");
    if (!dlg) return;
    dlg.querySelector("input[name=name]").value = name;
    dlg.querySelector("input[name=confirm]").value = "";
    dlg.querySelector(".dlgname").textContent = name;
    if (rename) dlg.querySelector("input[name=new_name]").value = name;
    dlg.showModal();
  });
})();
