// Info tips (the mark-up of runnercfg's Tip): a click, Enter or Space on the "i" (.tip-i)
// toggles its tooltip for touch screens and keyboards; a click elsewhere or Escape closes it.
// A visible tooltip (.tip-b) is moved back inside the window. Elements with
// data-pipe-tip="obsolete", "waiting_for_job" or "blocked" get the explanation of that pipeline
// state, from the body's data-pipe-* texts, as their hover title.
(function () {
  "use strict";

  function close(except) {
    document.querySelectorAll(".tip.open").forEach(function (tip) {
      if (tip === except) return;
      tip.classList.remove("open");
      var i = tip.querySelector(".tip-i");
      if (i) i.setAttribute("aria-expanded", "false");
    });
  }

  // Shifts the tooltip sideways so it stays inside the window.
  function place(tip) {
    var b = tip.querySelector(".tip-b");
    if (!b) return;
    b.style.marginLeft = "";
    var r = b.getBoundingClientRect();
    if (r.width === 0) return;
    var shift = 0;
    if (r.left < 4) shift = 4 - r.left;
    else if (r.right > window.innerWidth - 4) shift = window.innerWidth - 4 - r.right;
    if (shift !== 0) b.style.marginLeft = shift + "px";
  }

  function toggle(i) {
    var tip = i.closest(".tip");
    close(tip);
    var open = tip.classList.toggle("open");
    i.setAttribute("aria-expanded", open ? "true" : "false");
    if (open) place(tip);
  }

  document.addEventListener("click", function (e) {
    var i = e.target.closest(".tip-i");
    if (i) toggle(i);
    else close(null);
  });

  document.addEventListener("keydown", function (e) {
    if (e.key === "Escape") return close(null);
    var i = e.target.closest && e.target.closest(".tip-i");
    if (i && (e.key === "Enter" || e.key === " ")) {
      e.preventDefault();
      toggle(i);
    }
  });

  document.addEventListener("mouseover", function (e) {
    var tip = e.target.closest && e.target.closest(".tip");
    if (tip) place(tip);
  });
  document.addEventListener("focusin", function (e) {
    var tip = e.target.closest && e.target.closest(".tip");
    if (tip) place(tip);
  });

  var texts = {
    obsolete: document.body.getAttribute("data-obsolete-tip"),
    waiting_for_job: document.body.getAttribute("data-waitjob-tip"),
    blocked: document.body.getAttribute("data-blocked-tip"),
  };
  document.querySelectorAll("[data-pipe-tip]").forEach(function (el) {
    var t = texts[el.getAttribute("data-pipe-tip")];
    if (t && !el.getAttribute("title")) el.setAttribute("title", t);
  });
})();
