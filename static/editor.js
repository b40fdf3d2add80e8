// The pipeline file editor: the highlighted rows and the line numbers follow the text area's
// scrolling; while a person types, the rows show the plain text at once and, 300 ms after the
// last change, the server's lint answer redraws the highlighted rows, the marks of the lines
// with errors, the findings and the status line. A failed answer changes nothing.
(function () {
  "use strict";

  var form = document.getElementById("ci-form");
  var body = document.getElementById("ci-body");
  var rows = document.getElementById("ci-rows");
  var nums = document.getElementById("ci-nums");
  var findings = document.getElementById("ci-findings");
  var status = document.getElementById("ci-status");
  if (!form || !body || !rows || !nums) return;

  function follow() {
    rows.scrollTop = body.scrollTop;
    rows.scrollLeft = body.scrollLeft;
    nums.scrollTop = body.scrollTop;
  }
  body.addEventListener("scroll", follow);

  function cell(tag, cls, text) {
    var el = document.createElement(tag);
    if (cls) el.className = cls;
    if (text !== undefined) el.textContent = text;
    return el;
  }

  // Rows from markup the server made (lines) or from the plain text (html false).
  function drawRows(lines, bad, html) {
    var marked = {};
    (bad || []).forEach(function (n) { marked[n] = true; });
    var rf = document.createDocumentFragment();
    var nf = document.createDocumentFragment();
    lines.forEach(function (line, i) {
      var n = i + 1;
      var row = cell("div", marked[n] ? "cirow bad" : "cirow");
      if (html) row.innerHTML = line; else row.textContent = line;
      rf.appendChild(row);
      nf.appendChild(cell("div", marked[n] ? "bad" : "", String(n)));
    });
    rows.replaceChildren(rf);
    nums.replaceChildren(nf);
    follow();
  }

  function drawFindings(issues) {
    if (!findings) return;
    var f = document.createDocumentFragment();
    (issues || []).forEach(function (it) {
      var li = cell("li", it.warning ? "warning" : "error");
      li.appendChild(cell("span", "ciline", String(it.line)));
      li.appendChild(document.createTextNode(": " + it.text));
      f.appendChild(li);
    });
    findings.replaceChildren(f);
  }

  // The bad lines now shown, so the plain redraw keeps them until the answer comes.
  function shownBad() {
    var out = [];
    nums.querySelectorAll("div").forEach(function (d, i) {
      if (d.classList.contains("bad")) out.push(i + 1);
    });
    return out;
  }

  if (body.readOnly) return;

  var timer = null;
  var asked = 0;
  function lint() {
    var mine = ++asked;
    var data = new URLSearchParams();
    data.set("csrf", form.elements.csrf.value);
    data.set("ref", form.elements.base.value);
    data.set("body", body.value);
    fetch(form.getAttribute("data-lint"), {
      method: "POST",
      headers: { "Accept": "application/json" },
      body: data,
      credentials: "same-origin"
    }).then(function (res) {
      if (!res.ok) throw new Error(String(res.status));
      return res.json();
    }).then(function (ans) {
      if (mine !== asked) return;
      drawRows(ans.lines || [], ans.bad, true);
      drawFindings(ans.issues);
      if (status) {
        status.textContent = ans.status || "";
        status.className = "cistatus " + (ans.statusClass || "passed");
      }
    }).catch(function () {});
  }

  body.addEventListener("input", function () {
    drawRows(body.value.split("\n"), shownBad(), false);
    if (timer) clearTimeout(timer);
    timer = setTimeout(lint, 300);
  });
})();
