// Forms that carry data-confirm="<question>" are sent only after the person confirms the
// question in the page's own dialog, whose title and buttons come from the body's
// data-modal-title, data-modal-ok and data-modal-cancel; a form's data-confirm-ok names its own
// confirm button, and a submit button of class "danger" makes that button red.
(function () {
  "use strict";

  var dialog = null;
  var onOK = null;

  function text(name, fallback) {
    return document.body.getAttribute(name) || fallback;
  }

  function build() {
    dialog = document.createElement("dialog");
    dialog.className = "modal";
    dialog.setAttribute("aria-labelledby", "modal-title");
    var title = document.createElement("h2");
    title.id = "modal-title";
    title.textContent = text("data-modal-title", "?");
    var question = document.createElement("p");
    question.className = "modal-question";
    var actions = document.createElement("div");
    actions.className = "modal-actions";
    var cancel = document.createElement("button");
    cancel.type = "button";
    cancel.className = "button secondary";
    cancel.textContent = text("data-modal-cancel", "Cancel");
    var ok = document.createElement("button");
    ok.type = "button";
    ok.className = "button";
    ok.textContent = text("data-modal-ok", "OK");
    actions.append(cancel, ok);
    dialog.append(title, question, actions);
    document.body.appendChild(dialog);
    cancel.addEventListener("click", function () {
      dialog.close();
    });
    ok.addEventListener("click", function () {
      var go = onOK;
      onOK = null;
      dialog.close();
      if (go) go();
    });
    // The close event comes a moment after close(): when the dialog was opened again
    // meanwhile, it belongs to the question asked since and must not drop its answer.
    dialog.addEventListener("close", function () {
      if (!dialog.open) onOK = null;
    });
  }

  function ask(question, okText, danger, then) {
    if (typeof HTMLDialogElement !== "function") {
      if (window.confirm(question)) then();
      return;
    }
    if (!dialog) build();
    dialog.querySelector(".modal-question").textContent = question;
    var ok = dialog.querySelector(".modal-actions .button:not(.secondary)");
    ok.textContent = okText || text("data-modal-ok", "OK");
    ok.classList.toggle("danger", danger);
    onOK = then;
    dialog.showModal();
    dialog.querySelector(".modal-actions .button:not(.secondary)").focus();
  }

  document.addEventListener(
    "submit",
    function (e) {
      var form = e.target;
      if (!(form instanceof HTMLFormElement) || !form.hasAttribute("data-confirm")) return;
      if (form.getAttribute("data-confirmed") === "1") {
        form.removeAttribute("data-confirmed");
        return;
      }
      e.preventDefault();
      var submitter = e.submitter || null;
      var button = submitter || form.querySelector("[type=submit]");
      var danger = !!(button && button.classList.contains("danger"));
      ask(form.getAttribute("data-confirm"), form.getAttribute("data-confirm-ok"), danger, function () {
        form.setAttribute("data-confirmed", "1");
        if (form.requestSubmit) {
          form.requestSubmit(submitter);
        } else {
          form.submit();
        }
      });
    },
    true
  );
})();
