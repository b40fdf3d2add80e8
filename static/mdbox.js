// Write and preview tabs of a text box: an element marked data-md-box holds the text area (in
// data-md-write), a preview pane (data-md-preview) and two tab buttons (data-md-tab "write" and
// "preview"). Preview posts the form's csrf and the text as "body" to data-md-url and shows the
// answer, whatever its status, as the server rendered it.
(function () {
  'use strict';
  document.querySelectorAll('[data-md-box]').forEach(function (box) {
    var write = box.querySelector('[data-md-write]');
    var pane = box.querySelector('[data-md-preview]');
    var area = write && write.querySelector('textarea');
    var tabs = box.querySelectorAll('[data-md-tab]');
    if (!write || !pane || !area) return;
    function select(which) {
      tabs.forEach(function (tab) {
        tab.setAttribute('aria-selected', tab.getAttribute('data-md-tab') === which ? 'true' : 'false');
      });
      write.hidden = which !== 'write';
      pane.hidden = which !== 'preview';
    }
    function preview() {
      var form = box.closest('form');
      var token = form && form.elements.namedItem('csrf');
      var data = new URLSearchParams();
      data.set('csrf', token ? token.value : '');
      data.set('body', area.value);
      pane.innerHTML = '';
      select('preview');
      fetch(box.getAttribute('data-md-url'), {
        method: 'POST',
        credentials: 'same-origin',
        headers: {'Content-Type': 'application/x-www-form-urlencoded'},
        body: data.toString()
      }).then(function (res) {
        return res.text();
      }).then(function (html) {
        pane.innerHTML = html;
      }, function () {
        pane.textContent = '';
      });
    }
    tabs.forEach(function (tab) {
      tab.addEventListener('click', function () {
        if (tab.getAttribute('data-md-tab') === 'preview') {
          preview();
        } else {
          select('write');
        }
      });
    });
  });
})();
