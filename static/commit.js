// Diffs: the layout buttons switch between the inline and the side-by-side layout and keep the
// choice; a file's button folds or unfolds its section and swaps its label.
(function () {
  "use strict";

  function mark() {
    var side = document.documentElement.classList.contains("diff-side");
    document.querySelectorAll("[data-layout]").forEach(function (b) {
      var on = (b.getAttribute("data-layout") === "side") === side;
      b.setAttribute("aria-pressed", on ? "true" : "false");
    });
  }
  mark();

  document.addEventListener("click", function (ev) {
    var layout = ev.target.closest("[data-layout]");
    if (layout) {
      var side = layout.getAttribute("data-layout") === "side";
      document.documentElement.classList.toggle("diff-side", side);
      try {
        window.localStorage.setItem("wendrix-diff", side ? "side" : "inline");
      } catch (e) {
        // Without storage the choice lasts for this page only.
      }
      mark();
      return;
    }
    var fold = ev.target.closest(".foldbtn");
    if (!fold) return;
    var section = fold.closest(".difffile");
    var folded = section.classList.toggle("folded");
    fold.textContent = fold.getAttribute(folded ? "data-show" : "data-hide");
  });
})();
