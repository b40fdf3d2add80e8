// Info tips: the "i" button of a tip (.tip-btn) also opens its tooltip on a click, for touch
// screens; a click elsewhere or Escape closes it. Elements with data-pipe-tip="obsolete",
// "waiting_for_job" or "blocked" get the explanation of that pipeline state, from the body's
// data-pipe-* texts, as their hover title.
(function () {
  "use strict";

  function close(except) {
    document.querySelectorAll(".tip.open").forEach(function (tip) {
      if (tip === except) return;
      tip.classList.remove("open");
      var btn = tip.querySelector(".tip-btn");
      if (btn) btn.setAttribute("aria-expanded", "false");
    });
  }

  document.addEventListener("click", function (e) {
    var btn = e.target.closest(".tip-btn");
    var tip = btn ? btn.closest(".tip") : null;
    close(tip);
    if (tip) {
      var open = tip.classList.toggle("open");
      btn.setAttribute("aria-expanded", open ? "true" : "false");
    }
  });

  document.addEventListener("keydown", function (e) {
    if (e.key === "Escape") close(null);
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
