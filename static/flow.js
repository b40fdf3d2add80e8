// List boards: a select marked data-autosubmit sends its form as soon as it changes, and a
// label that names its colour in data-color gets it as its background (the page's security
// policy allows no style attributes).
(function () {
  'use strict';
  document.querySelectorAll('select[data-autosubmit]').forEach(function (select) {
    select.addEventListener('change', function () {
      if (select.form) select.form.submit();
    });
  });
  document.querySelectorAll('.lab[data-color]').forEach(function (label) {
    var color = label.getAttribute('data-color');
    if (/^#[0-9a-fA-F]{3,8}$/.test(color)) label.style.backgroundColor = color;
  });
})();
