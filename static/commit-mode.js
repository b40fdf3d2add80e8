// Runs before a diff is drawn: the layout chosen last time ("side" or inline), so the page
// does not draw one layout and then switch.
(function () {
  "use strict";
  var side = false;
  try {
    side = window.localStorage.getItem("wendrix-diff") === "side";
  } catch (e) {
    side = false;
  }
  document.documentElement.classList.toggle("diff-side", side);
})();
