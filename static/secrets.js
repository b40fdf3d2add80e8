// The secret panel: Show asks the reveal route for one visible secret and puts the answer into
// the row's output element, always as text, so a value holding markup stays text. A refusal
// (a stale form token answers plain text, the others JSON) shows as the error.
(function () {
  "use strict";

  var table = document.querySelector("[data-reveal-url]");
  if (!table) return;
  var url = table.getAttribute("data-reveal-url");
  var tokenField = document.querySelector("[data-secret-csrf]");
  var token = tokenField ? tokenField.value : "";

  function show(out, text) {
    out.hidden = false;
    out.textContent = text;
  }

  document.querySelectorAll("[data-reveal]").forEach(function (button) {
    button.addEventListener("click", function () {
      var row = button.closest("tr");
      var out = row ? row.querySelector("[data-revealed]") : null;
      if (!out) return;
      var body = "csrf=" + encodeURIComponent(token) + "&name=" +
        encodeURIComponent(button.getAttribute("data-reveal"));
      fetch(url, {
        method: "POST",
        headers: { "Content-Type": "application/x-www-form-urlencoded" },
        body: body,
        credentials: "same-origin",
      }).then(function (res) {
        return res.text().then(function (text) {
          var answer;
          try {
            answer = JSON.parse(text);
          } catch (e) {
            answer = { error: text };
          }
          if (answer === null || typeof answer !== "object") answer = { error: text };
          show(out, res.ok ? String(answer.value === undefined ? "" : answer.value)
                           : String(answer.error || ""));
        });
      }).catch(function (e) {
        show(out, String(e));
      });
    });
  });
})();
