// The name preview of the creation forms: a second after the last change of a form's name or
// owner choice it asks GET /new/slug, ignores answers to any request but the latest, and shows
// the name and address that the form would create and whether they are free.
(function () {
  "use strict";

  document.querySelectorAll("form[data-create]").forEach(function (form) {
    var kind = form.getAttribute("data-create");
    var preview = form.querySelector(".slug");
    var timer = null;
    var latest = 0;

    function owner() {
      var chosen = form.querySelector('input[name="group"]:checked');
      return chosen ? chosen.value : "";
    }

    function ask() {
      var name = form.elements.name.value;
      var mine = ++latest;
      if (name.trim() === "") {
        preview.textContent = "";
        return;
      }
      var query = "kind=" + encodeURIComponent(kind) + "&name=" + encodeURIComponent(name);
      if (kind === "repo") query += "&owner=" + encodeURIComponent(owner());
      fetch("/new/slug?" + query, { headers: { Accept: "application/json" } })
        .then(function (answer) {
          return answer.json();
        })
        .then(function (body) {
          if (mine !== latest) return;
          if (!body.name) {
            preview.textContent = preview.getAttribute("data-bad");
            preview.setAttribute("data-state", "bad");
            return;
          }
          var state = body.available ? "free" : "taken";
          preview.textContent =
            body.name + " · " + body.url + " " + preview.getAttribute("data-" + state);
          preview.setAttribute("data-state", state);
        })
        .catch(function () {});
    }

    function later() {
      clearTimeout(timer);
      timer = setTimeout(ask, 1000);
    }
    form.elements.name.addEventListener("input", later);
    form.querySelectorAll('input[name="group"]').forEach(function (choice) {
      choice.addEventListener("change", later);
    });
  });
})();
