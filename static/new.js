// The "new" page: the buttons open the creation forms in their dialogs; each form previews the
// name it would create (GET /new/slug, a second after the last change, answers to older
// requests ignored) and is sent with "X-Wendrix: modal", whose JSON answer either leads to the
// new page or is shown inside the form.
(function () {
  "use strict";

  document.querySelectorAll("[data-open]").forEach(function (button) {
    button.addEventListener("click", function () {
      var dialog = document.getElementById(button.getAttribute("data-open"));
      if (dialog) dialog.showModal();
    });
  });
  document.querySelectorAll("dialog [data-close]").forEach(function (button) {
    button.addEventListener("click", function () {
      button.closest("dialog").close();
    });
  });

  document.querySelectorAll("form[data-create]").forEach(function (form) {
    var kind = form.getAttribute("data-create");
    var preview = form.querySelector(".slug");
    var problem = form.querySelector(".form-error");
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

    function show(text) {
      problem.textContent = text;
      problem.hidden = false;
    }

    form.addEventListener("submit", function (event) {
      event.preventDefault();
      problem.hidden = true;
      fetch(form.action, {
        method: "POST",
        headers: {
          "X-Wendrix": "modal",
          Accept: "application/json",
          "Content-Type": "application/x-www-form-urlencoded",
        },
        body: new URLSearchParams(new FormData(form)).toString(),
      })
        .then(function (answer) {
          var type = answer.headers.get("Content-Type") || "";
          if (type.indexOf("application/json") === 0) {
            return answer.json().then(function (body) {
              if (body.ok) {
                window.location.href = body.url;
              } else {
                show(body.error || preview.getAttribute("data-bad"));
              }
            });
          }
          if (answer.ok) {
            window.location.href = answer.url;
          } else {
            show(form.getAttribute("data-failed"));
          }
        })
        .catch(function () {
          show(form.getAttribute("data-failed"));
        });
    });
  });
})();
