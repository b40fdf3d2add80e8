// Floating parts of every page. A button with data-toggle="<id>" opens and closes the element
// of that id (the folded navigation on narrow screens); a click elsewhere or Escape closes it.
// A button with data-copy="<text>" copies the text and shows a short note with the page's
// "copied" text (the body's data-copied). A stage dot (button.stage-dot with data-tip inside a
// .stage) opens its stage's pop-up (.stage-pop) below it and closes every other; a click
// elsewhere or Escape closes them. An element with data-tip shows its text as a floating tip on
// pointer-over and focus. Status pills of the states that need explaining (obsolete,
// waiting_for_job, blocked) get their explanation from the body's data-*-tip texts as data-tip
// and aria-label, also when a page script changes their classes later. Open pop-ups and tips
// are placed again whenever the window is resized. An activity calendar too wide for its box
// shows its newest weeks first.
(function () {
  "use strict";

  // Places el (position: fixed) below the anchor, inside the window.
  function placeBelow(el, anchor) {
    var a = anchor.getBoundingClientRect();
    var w = el.offsetWidth;
    var h = el.offsetHeight;
    var left = Math.min(Math.max(4, a.left + a.width / 2 - w / 2), window.innerWidth - w - 4);
    var top = a.bottom + 6;
    if (top + h > window.innerHeight - 4 && a.top - h - 6 > 4) top = a.top - h - 6;
    el.style.left = Math.max(4, left) + "px";
    el.style.top = top + "px";
  }

  // Stage pop-ups: popovers where the browser has them, else a class.
  function popOf(dot) {
    var stage = dot.closest(".stage");
    return stage ? stage.querySelector(".stage-pop") : null;
  }
  function isOpen(pop) {
    try {
      if (pop.matches(":popover-open")) return true;
    } catch (err) {
      // No popovers in this browser: the class tells.
    }
    return pop.classList.contains("open");
  }
  function showPop(pop) {
    if (pop.showPopover) {
      if (!isOpen(pop)) pop.showPopover();
    } else {
      pop.classList.add("open");
    }
  }
  function hidePop(pop) {
    if (pop.hidePopover) {
      if (isOpen(pop)) pop.hidePopover();
    }
    pop.classList.remove("open");
  }
  function openPops() {
    return Array.prototype.filter.call(document.querySelectorAll(".stage-pop"), isOpen);
  }
  function closePops(except) {
    openPops().forEach(function (pop) {
      if (pop !== except) hidePop(pop);
    });
  }
  function placePops() {
    openPops().forEach(function (pop) {
      var dot = pop.closest(".stage") && pop.closest(".stage").querySelector(".stage-dot");
      if (dot) placeBelow(pop, dot);
    });
  }

  // Floating tips of data-tip elements.
  var tip = null;
  var tipFor = null;
  function showTip(el) {
    var text = el.getAttribute("data-tip");
    if (!text) return;
    if (!tip) {
      tip = document.createElement("div");
      tip.className = "float-tip";
      tip.setAttribute("role", "tooltip");
      tip.hidden = true;
      document.body.appendChild(tip);
    }
    tip.textContent = text;
    tip.hidden = false;
    tipFor = el;
    placeBelow(tip, el);
  }
  function hideTip(el) {
    if (!tip || (el && el !== tipFor)) return;
    tip.hidden = true;
    tipFor = null;
  }
  document.addEventListener("pointerover", function (e) {
    var el = e.target.closest && e.target.closest("[data-tip]");
    if (el && el !== tipFor) showTip(el);
    if (!el && tipFor) hideTip(null);
  });
  document.addEventListener("focusin", function (e) {
    var el = e.target.closest && e.target.closest("[data-tip]");
    if (el) showTip(el);
  });
  document.addEventListener("focusout", function (e) {
    var el = e.target.closest && e.target.closest("[data-tip]");
    if (el) hideTip(el);
  });

  // The explanations of pill states.
  var pillTips = {
    obsolete: "data-obsolete-tip",
    waiting_for_job: "data-waitjob-tip",
    blocked: "data-blocked-tip",
  };
  function explainPills() {
    document.querySelectorAll(".status").forEach(function (pill) {
      var text = "";
      Object.keys(pillTips).forEach(function (state) {
        if (pill.classList.contains(state)) text = document.body.getAttribute(pillTips[state]) || "";
      });
      if (!text) {
        if (pill.hasAttribute("data-pill-tip")) {
          pill.removeAttribute("data-pill-tip");
          pill.removeAttribute("data-tip");
          pill.removeAttribute("aria-label");
        }
        return;
      }
      var labelEl = pill.querySelector("[data-pipe-label], [data-job-label]");
      var label = (labelEl || pill).textContent.trim();
      var aria = label + ": " + text;
      if (pill.getAttribute("data-tip") !== text) pill.setAttribute("data-tip", text);
      if (pill.getAttribute("aria-label") !== aria) pill.setAttribute("aria-label", aria);
      pill.setAttribute("data-pill-tip", "1");
      if (!pill.hasAttribute("tabindex") && !pill.matches("a, button")) pill.tabIndex = 0;
    });
  }
  explainPills();
  if (window.MutationObserver) {
    new MutationObserver(explainPills).observe(document.body, {
      subtree: true,
      childList: true,
      characterData: true,
      attributes: true,
      attributeFilter: ["class"],
    });
  }

  window.addEventListener("resize", function () {
    placePops();
    if (tipFor) {
      if (document.body.contains(tipFor)) placeBelow(tip, tipFor);
      else hideTip(null);
    }
  });

  function setOpen(toggle, open) {
    var target = document.getElementById(toggle.getAttribute("data-toggle"));
    if (!target) return;
    target.classList.toggle("open", open);
    toggle.setAttribute("aria-expanded", open ? "true" : "false");
  }

  function closeAll(except) {
    document.querySelectorAll("[data-toggle]").forEach(function (toggle) {
      if (toggle === except) return;
      var target = document.getElementById(toggle.getAttribute("data-toggle"));
      if (target && target.classList.contains("open") && !target.contains(document.activeElement)) {
        setOpen(toggle, false);
      }
    });
  }

  var noteTimer = 0;
  function note(text) {
    var old = document.querySelector(".float-note");
    if (old) old.remove();
    var n = document.createElement("div");
    n.className = "float-note float-note-bottom";
    n.setAttribute("role", "status");
    n.textContent = text;
    document.body.appendChild(n);
    clearTimeout(noteTimer);
    noteTimer = setTimeout(function () {
      n.remove();
    }, 2500);
  }

  function copy(text) {
    var done = function () {
      note(document.body.getAttribute("data-copied") || "Copied");
    };
    var fallback = function () {
      var area = document.createElement("textarea");
      area.value = text;
      area.setAttribute("readonly", "");
      area.className = "sr-only";
      document.body.appendChild(area);
      area.select();
      try {
        if (document.execCommand("copy")) done();
      } catch (err) {
        // Nothing was copied; the text stays visible on the page.
      }
      area.remove();
    };
    if (navigator.clipboard && window.isSecureContext) {
      navigator.clipboard.writeText(text).then(done, fallback);
    } else {
      fallback();
    }
  }

  document.addEventListener("click", function (e) {
    var dot = e.target.closest(".stage .stage-dot[data-tip]");
    var pop = dot ? popOf(dot) : null;
    if (pop) {
      var wasOpen = isOpen(pop);
      closePops(pop);
      hideTip(null);
      if (wasOpen) {
        hidePop(pop);
      } else {
        showPop(pop);
        placeBelow(pop, dot);
      }
      return;
    }
    if (!e.target.closest(".stage-pop")) closePops(null);
    var toggle = e.target.closest("[data-toggle]");
    if (toggle) {
      var target = document.getElementById(toggle.getAttribute("data-toggle"));
      setOpen(toggle, !(target && target.classList.contains("open")));
      closeAll(toggle);
      return;
    }
    var target2 = e.target.closest("[data-copy]");
    if (target2) {
      copy(target2.getAttribute("data-copy"));
      return;
    }
    document.querySelectorAll("[data-toggle]").forEach(function (t) {
      var el = document.getElementById(t.getAttribute("data-toggle"));
      if (el && el.classList.contains("open") && !el.contains(e.target)) setOpen(t, false);
    });
  });

  // The calendar runs from the oldest week on the left to this week on the right.
  document.querySelectorAll(".heat-scroll").forEach(function (box) {
    box.scrollLeft = box.scrollWidth;
  });

  document.addEventListener("keydown", function (e) {
    if (e.key !== "Escape") return;
    closePops(null);
    hideTip(null);
    document.querySelectorAll("[data-toggle]").forEach(function (t) {
      setOpen(t, false);
    });
  });
})();
