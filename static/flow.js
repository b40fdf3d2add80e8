// List boards: a select marked data-autosubmit sends its form as soon as it changes, and a
// label that names its colour in data-color gets it as its background (the page's security
// policy allows no style attributes), with black or white text, whichever contrasts more with
// it (at least 4.5:1 for any colour).
(function () {
  'use strict';
  document.querySelectorAll('select[data-autosubmit]').forEach(function (select) {
    select.addEventListener('change', function () {
      // As a press of its button would: the form's submit handlers run first.
      if (select.form && select.form.requestSubmit) select.form.requestSubmit();
      else if (select.form) select.form.submit();
    });
  });
  // The relative luminance of a colour given as #rgb, #rgba, #rrggbb or #rrggbbaa (alpha
  // ignored), as the contrast ratio of the accessibility guidelines defines it.
  function luminance(color) {
    var hex = color.slice(1);
    if (hex.length === 3 || hex.length === 4) {
      hex = hex.charAt(0) + hex.charAt(0) + hex.charAt(1) + hex.charAt(1) + hex.charAt(2) + hex.charAt(2);
    }
    var channel = function (i) {
      var c = parseInt(hex.substr(i, 2), 16) / 255;
      return c <= 0.03928 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(0) + 0.7152 * channel(2) + 0.0722 * channel(4);
  }
  document.querySelectorAll('.lab[data-color]').forEach(function (label) {
    var color = label.getAttribute('data-color');
    if (!/^#([0-9a-fA-F]{3,4}|[0-9a-fA-F]{6}|[0-9a-fA-F]{8})$/.test(color)) return;
    label.style.backgroundColor = color;
    var l = luminance(color);
    // Contrast with white is 1.05 / (l + 0.05), with black (l + 0.05) / 0.05.
    label.style.color = 1.05 / (l + 0.05) >= (l + 0.05) / 0.05 ? '#ffffff' : '#000000';
  });
})();
