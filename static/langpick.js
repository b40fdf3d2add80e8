// The language picker ([data-langpick]): its button opens and closes the menu of languages;
// a click outside or Escape closes it, and the arrow keys move between the choices.
(function () {
  "use strict";

  document.querySelectorAll("[data-langpick]").forEach(function (root) {
    var btn = root.querySelector(".langpick-btn");
    var menu = root.querySelector(".langpick-menu");
    if (!btn || !menu) return;
    var items = function () {
      return Array.prototype.slice.call(menu.querySelectorAll('[role="menuitem"]'));
    };

    function set(open, focusFirst) {
      menu.hidden = !open;
      btn.setAttribute("aria-expanded", open ? "true" : "false");
      if (open && focusFirst) {
        var first = items()[0];
        if (first) first.focus();
      }
    }

    btn.addEventListener("click", function () {
      set(menu.hidden, false);
    });
    btn.addEventListener("keydown", function (e) {
      if (e.key === "ArrowDown") {
        e.preventDefault();
        set(true, true);
      }
    });
    document.addEventListener("click", function (e) {
      if (!menu.hidden && !root.contains(e.target)) set(false, false);
    });
    root.addEventListener("keydown", function (e) {
      if (menu.hidden) return;
      if (e.key === "Escape") {
        set(false, false);
        btn.focus();
        return;
      }
      if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
      var list = items();
      var at = list.indexOf(document.activeElement);
      if (at < 0) return;
      e.preventDefault();
      var next = e.key === "ArrowDown" ? at + 1 : at - 1;
      list[(next + list.length) % list.length].focus();
    });
  });
})();
