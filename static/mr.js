// The merge-request forms: a branch choice marked data-mr-pick reloads the form when a select
// changes; a description box (data-md-box) switches between its text and a preview that the
// server renders; a reply button (data-reply) turns the comment form into a reply to that
// comment; a template picker (form.tplpick) keeps what was typed into the form below it.
(function () {
  'use strict';
  // Applying a template reloads the page with the template's text: the fields typed into the
  // form that follows the picker go along as hidden fields, but for its form token, the
  // description the template fills and the template itself.
  document.querySelectorAll('form.tplpick').forEach(function (pick) {
    pick.addEventListener('submit', function () {
      var form = pick.nextElementSibling;
      while (form && form.tagName !== 'FORM') form = form.nextElementSibling;
      if (!form) return;
      pick.querySelectorAll('input[data-carried]').forEach(function (e) { e.remove(); });
      var own = {};
      Array.prototype.forEach.call(pick.elements, function (e) { if (e.name) own[e.name] = true; });
      new FormData(form).forEach(function (value, name) {
        if (own[name] || name === 'csrf' || name === 'description' || typeof value !== 'string') return;
        var input = document.createElement('input');
        input.type = 'hidden';
        input.name = name;
        input.value = value;
        input.setAttribute('data-carried', '');
        pick.appendChild(input);
      });
    });
  });
  document.querySelectorAll('form[data-mr-pick]').forEach(function (form) {
    form.querySelectorAll('select').forEach(function (select) {
      select.addEventListener('change', function () { form.submit(); });
    });
  });

  document.querySelectorAll('[data-md-box]').forEach(function (box) {
    var area = box.querySelector('textarea');
    var write = box.querySelector('[data-md-write]');
    var preview = box.querySelector('[data-md-preview]');
    var tabs = box.querySelectorAll('[data-md-tab]');
    if (!area || !write || !preview) return;
    function select(which) {
      tabs.forEach(function (tab) {
        tab.setAttribute('aria-selected', tab.getAttribute('data-md-tab') === which ? 'true' : 'false');
      });
    }
    function show(html) {
      preview.innerHTML = html;
      write.hidden = true;
      preview.hidden = false;
    }
    tabs.forEach(function (tab) {
      tab.addEventListener('click', function () {
        var which = tab.getAttribute('data-md-tab');
        select(which);
        if (which === 'write') {
          preview.hidden = true;
          write.hidden = false;
          area.focus();
          return;
        }
        var form = box.closest('form');
        var csrf = form && form.querySelector('input[name="csrf"]');
        var body = new URLSearchParams();
        body.set('csrf', csrf ? csrf.value : '');
        body.set('body', area.value);
        preview.textContent = '';
        fetch(box.getAttribute('data-md-url'), {
          method: 'POST',
          credentials: 'same-origin',
          headers: {'Content-Type': 'application/x-www-form-urlencoded'},
          body: body.toString()
        }).then(function (res) { return res.text(); })
          .then(show, function () { show(''); });
      });
    });
  });

  var commentForm = document.getElementById('comment-form');
  document.querySelectorAll('[data-reply]').forEach(function (button) {
    button.addEventListener('click', function () {
      if (!commentForm) return;
      var parent = commentForm.querySelector('[data-reply-parent]');
      var label = commentForm.querySelector('[data-reply-label]');
      var area = commentForm.querySelector('textarea');
      if (parent) parent.value = button.getAttribute('data-reply');
      if (label) {
        label.textContent = button.getAttribute('data-reply-name');
        label.hidden = false;
      }
      if (area) area.focus();
    });
  });
})();
