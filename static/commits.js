// The commit list: a commit's button shows or hides its message body.
(function () {
  "use strict";

  document.addEventListener("click", function (ev) {
    var btn = ev.target.closest(".bodytoggle");
    if (!btn) return;
    var body = btn.closest(".commitcard").querySelector(".commitbody");
    if (!body) return;
    body.hidden = !body.hidden;
    btn.setAttribute("aria-expanded", body.hidden ? "false" : "true");
  });
})();
