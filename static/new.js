// The "new" page: the buttons open the creation forms in their dialogs; each form is sent with
// "X-Wendrix: modal", whose JSON answer either leads to the new page or is shown inside the
// form. The preview of the name a form would create is slug.js's.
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
    var preview = form.querySelector(".slug");
    var problem = form.querySelector(".form-error");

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
