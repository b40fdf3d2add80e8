// Line comments and suggestions on a merge request's Changes tab. Pressing on a line's gutter
// and dragging picks consecutive lines of one file (a gap in the numbers ends the pick; deleted
// lines carry no number and are passed over); the bubble then opens the line form with a
// suggestion block of the picked lines. Ticking suggestions shows a bar whose button opens the
// dialog that applies them. Nothing is sent from here: the forms post themselves.
(function () {
  'use strict';
  var root = document.querySelector('.diffroot');
  if (!root) return;
  var form = root.querySelector('[data-line-form]');
  var bubble = root.querySelector('[data-bubble]');

  function rowLine(row) {
    var n = parseInt(row.getAttribute('data-line'), 10);
    return isNaN(n) ? 0 : n;
  }
  function fileOf(el) { return el.closest('.difffile, .commitfile'); }
  function rowOf(el) { return el.closest('.diffline, .commitline'); }
  function numbered(file) {
    return Array.prototype.filter.call(file.querySelectorAll('.diffline, .commitline'),
                                       function (row) { return rowLine(row) > 0; });
  }

  if (root.getAttribute('data-can-comment') === '1' && form && bubble) {
    var file = null, anchor = null, last = null, picked = [], dragging = false;

    function clear() {
      picked.forEach(function (row) { row.classList.remove('picked'); });
      picked = [];
    }
    // From the anchor row towards the row under the pointer, in document order, stopping at
    // the first number that does not follow the previous one.
    function pick(to) {
      clear();
      var rows = numbered(file);
      var a = rows.indexOf(anchor), b = rows.indexOf(to);
      if (a < 0 || b < 0) return;
      var step = b >= a ? 1 : -1;
      picked.push(rows[a]);
      for (var i = a + step; step > 0 ? i <= b : i >= b; i += step) {
        if (Math.abs(rowLine(rows[i]) - rowLine(rows[i - step])) !== 1) break;
        picked.push(rows[i]);
      }
      picked.forEach(function (row) { row.classList.add('picked'); });
      last = to;
    }
    function lines() {
      return picked.slice().sort(function (x, y) { return rowLine(x) - rowLine(y); });
    }

    root.addEventListener('mousedown', function (ev) {
      if (ev.button !== 0) return;
      if (ev.target.closest('form, button, input, textarea, a, label')) return;
      var gutter = ev.target.closest('.gutter');
      if (!gutter || gutter.classList.contains('off')) return;
      var row = rowOf(gutter);
      if (!row || rowLine(row) === 0) return;
      ev.preventDefault();
      file = fileOf(row);
      if (!file) return;
      form.hidden = true;
      bubble.hidden = true;
      anchor = row;
      dragging = true;
      pick(row);
    });
    root.addEventListener('mouseover', function (ev) {
      if (!dragging) return;
      var row = rowOf(ev.target);
      if (!row || rowLine(row) === 0 || fileOf(row) !== file) return;
      pick(row);
    });
    document.addEventListener('mouseup', function () {
      if (!dragging) return;
      dragging = false;
      if (!picked.length) return;
      var ordered = lines();
      var end = ordered[ordered.length - 1];
      end.querySelector('td:last-child, .code').appendChild(bubble);
      bubble.hidden = false;
    });
    bubble.addEventListener('click', function (ev) {
      ev.preventDefault();
      // Out of the code cell again, so the texts below hold the code alone.
      bubble.hidden = true;
      root.appendChild(bubble);
      var ordered = lines();
      if (!ordered.length || !file) return;
      var texts = ordered.map(function (row) {
        var code = row.querySelector('.code, code');
        return code ? code.textContent : '';
      });
      form.querySelector('[name="path"]').value = file.getAttribute('data-path');
      form.querySelector('[name="line_start"]').value = rowLine(ordered[0]);
      form.querySelector('[name="line_end"]').value = rowLine(ordered[ordered.length - 1]);
      var body = form.querySelector('textarea[name="body"]');
      body.value = '```suggestion\n' + texts.join('\n') + '\n```\n';
      // Beside the row nearest to where the drag ended.
      var near = last && picked.indexOf(last) >= 0 ? last : ordered[ordered.length - 1];
      var holder = document.createElement('tr');
      holder.className = 'lineformrow';
      var cell = document.createElement('td');
      cell.colSpan = 3;
      holder.appendChild(cell);
      var old = root.querySelector('tr.lineformrow');
      if (old) old.remove();
      near.parentNode.insertBefore(holder, near.nextSibling);
      cell.appendChild(form);
      bubble.hidden = true;
      form.hidden = false;
      body.focus();
    });
    var cancel = form.querySelector('[data-line-cancel]');
    if (cancel) {
      cancel.addEventListener('click', function () {
        form.hidden = true;
        bubble.hidden = true;
        clear();
      });
    }
  }

  var bar = document.querySelector('[data-apply-bar]');
  var dialog = document.querySelector('[data-apply-dialog]');
  if (bar && dialog) {
    var count = bar.querySelector('[data-apply-count]');
    var ids = dialog.querySelector('[data-apply-ids]');
    function ticked() {
      return Array.prototype.filter.call(document.querySelectorAll('[data-suggestion]'),
                                         function (box) { return box.checked; });
    }
    document.addEventListener('change', function (ev) {
      if (!ev.target.matches || !ev.target.matches('[data-suggestion]')) return;
      var n = ticked().length;
      bar.hidden = n === 0;
      if (count) count.textContent = String(n);
    });
    bar.querySelector('[data-apply-open]').addEventListener('click', function () {
      ids.textContent = '';
      ticked().forEach(function (box) {
        var input = document.createElement('input');
        input.type = 'hidden';
        input.name = 'id';
        input.value = box.getAttribute('data-suggestion');
        ids.appendChild(input);
      });
      dialog.showModal();
    });
    var close = dialog.querySelector('[data-apply-cancel]');
    if (close) close.addEventListener('click', function () { dialog.close(); });
  }
})();
