// Floating parts of every page. A button with data-toggle="<id>" opens and closes the element
// of that id (the folded navigation on narrow screens); a click elsewhere or Escape closes it.
// A button with data-copy="<text>" copies the text and shows a short note with the page's
// "copied" text (the body's data-copied).
(function () {
  "use strict";

  function setOpen(toggle, open) {
    var target = document.getElementById(toggle.getAttribute("data-toggle"));
    if (!target) return;
    target.classList.toggle("open", open);
    toggle.setAttribute("aria-expanded", open ? "true" : "false");
  }

  function closeAll(except) {
    document.querySelectorAll("[data-toggle]").forEach(function (toggle) {
      if (toggle === except) return;
      var target = document.getElementById(toggle.getAttribute("data-toggle"));
      if (target && target.classList.contains("open") && !target.contains(document.activeElement)) {
        setOpen(toggle, false);
      }
    });
  }

  var noteTimer = 0;
  function note(text) {
    var old = document.querySelector(".float-note");
    if (old) old.remove();
    var n = document.createElement("div");
    n.className = "float-note float-note-bottom";
    n.setAttribute("role", "status");
    n.textContent = text;
    document.body.appendChild(n);
    clearTimeout(noteTimer);
    noteTimer = setTimeout(function () {
      n.remove();
    }, 1600);
  }

  function copy(text) {
    var done = function () {
      note(document.body.getAttribute("data-copied") || "\u2713");
    };
    var fallback = function () {
      var area = document.createElement("textarea");
      area.value = text;
      area.setAttribute("readonly", "");
      area.className = "sr-only";
      document.body.appendChild(area);
      area.select();
      try {
        if (document.execCommand("copy")) done();
      } catch (err) {
        // Nothing was copied; the text stays visible on the page.
      }
      area.remove();
    };
    if (navigator.clipboard && window.isSecureContext) {
      navigator.clipboard.writeText(text).then(done, fallback);
    } else {
      fallback();
    }
  }

  document.addEventListener("click", function (e) {
    var toggle = e.target.closest("[data-toggle]");
    if (toggle) {
      var target = document.getElementById(toggle.getAttribute("data-toggle"));
      setOpen(toggle, !(target && target.classList.contains("open")));
      closeAll(toggle);
      return;
    }
    var target2 = e.target.closest("[data-copy]");
    if (target2) {
      copy(target2.getAttribute("data-copy"));
      return;
    }
    document.querySelectorAll("[data-toggle]").forEach(function (t) {
      var el = document.getElementById(t.getAttribute("data-toggle"));
      if (el && el.classList.contains("open") && !el.contains(e.target)) setOpen(t, false);
    });
  });

  document.addEventListener("keydown", function (e) {
    if (e.key !== "Escape") return;
    document.querySelectorAll("[data-toggle]").forEach(function (t) {
      setOpen(t, false);
    });
  });
})();
