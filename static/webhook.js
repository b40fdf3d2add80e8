// The webhook form (form.wh with a preset select): only the inputs of the chosen preset are
// enabled, so only they are posted; and the secret picker, a searchable menu over the native
// "token" select, which stays the value that is posted.
(function () {
  "use strict";

  var form = document.querySelector("form.wh");
  if (!form) return;
  var select = form.querySelector("[data-preset-select]");
  if (!select) return;
  var pickers = [];

  function closeMenus() {
    pickers.forEach(function (p) {
      p.menu.hidden = true;
      p.button.setAttribute("aria-expanded", "false");
    });
  }

  function applyPreset() {
    var preset = select.value || "custom";
    form.setAttribute("data-preset", preset);
    form.querySelectorAll(".wh-field").forEach(function (field) {
      var on = field.classList.contains("for-" + preset);
      field.querySelectorAll("input, textarea, select, button").forEach(function (el) {
        el.disabled = !on;
      });
    });
    closeMenus();
    pickers.forEach(function (p) {
      p.paint();
    });
  }

  function bind(root) {
    var native = root.querySelector('select[name="token"]');
    var button = root.querySelector("[data-secret-button]");
    var menu = root.querySelector("[data-secret-menu]");
    if (!native || !button || !menu) return;
    var filter = menu.querySelector("[data-secret-filter]");
    var entries = Array.prototype.slice.call(menu.querySelectorAll("[data-secret-name]"));
    var p = {menu: menu, button: button};

    p.paint = function () {
      var label = button.getAttribute("data-empty") || "";
      entries.forEach(function (e) {
        if (native.value && e.getAttribute("data-secret-name") === native.value) {
          label = e.getAttribute("data-secret-label");
        }
      });
      button.textContent = label;
    };

    function visible() {
      return entries.filter(function (e) {
        return !e.hidden;
      });
    }

    function place() {
      var box = button.getBoundingClientRect();
      var width = Math.max(box.width, 240);
      var left = Math.min(box.left, window.innerWidth - width - 8);
      menu.style.position = "fixed";
      menu.style.width = width + "px";
      menu.style.left = Math.max(8, left) + "px";
      menu.style.top = Math.min(box.bottom + 4, window.innerHeight - 16) + "px";
    }

    function open() {
      if (button.disabled || native.disabled) return;
      if (filter) filter.value = "";
      entries.forEach(function (e) {
        e.hidden = false;
      });
      menu.hidden = false;
      button.setAttribute("aria-expanded", "true");
      place();
      if (filter) filter.focus();
    }

    function pick(name) {
      native.value = name;
      p.paint();
      menu.hidden = true;
      button.setAttribute("aria-expanded", "false");
    }

    button.addEventListener("click", function () {
      if (!menu.hidden) {
        menu.hidden = true;
        button.setAttribute("aria-expanded", "false");
        return;
      }
      closeMenus();
      open();
    });
    entries.forEach(function (e) {
      e.addEventListener("click", function () {
        pick(e.getAttribute("data-secret-name"));
      });
    });
    if (filter) {
      filter.addEventListener("input", function () {
        var q = filter.value.trim().toLowerCase();
        entries.forEach(function (e) {
          var label = (e.getAttribute("data-secret-label") || "").toLowerCase();
          e.hidden = q !== "" && label.indexOf(q) < 0;
        });
      });
      filter.addEventListener("keydown", function (ev) {
        if (ev.key !== "Enter") return;
        ev.preventDefault();
        var shown = visible();
        if (shown.length === 1) pick(shown[0].getAttribute("data-secret-name"));
      });
    }
    native.addEventListener("change", p.paint);
    pickers.push(p);
    p.paint();
  }

  form.classList.add("secret-ready");
  form.querySelectorAll("[data-secret-pick], .secret-pick").forEach(bind);
  select.addEventListener("change", applyPreset);
  document.addEventListener("keydown", function (ev) {
    if (ev.key === "Escape") closeMenus();
  });
  applyPreset();
})();
