// Pipeline pages that keep themselves current. The first element with data-live-on names in
// data-live the address to ask for JSON every 3 seconds while the tab is visible: the pipeline
// list (a document with "rows": rows are added, moved, patched and removed in place), one
// pipeline (its pill and job list), the head pipeline of the repository overview and the
// pipeline of a merge request (status, clock, stage dots with their pop-ups, retry menu).
// Asking stops for good once the answer says nothing is active; the page is never reloaded.
(function () {
  "use strict";

  var kPoll = 3000;

  function each(list, fn) {
    Array.prototype.forEach.call(list, fn);
  }

  function isOpen(pop) {
    try {
      if (pop.matches(":popover-open")) return true;
    } catch (err) {
      // No popovers in this browser: the class tells.
    }
    return pop.classList.contains("open");
  }

  // A pill: its classes and the text of its label element.
  function setPill(pill, status, label, labelAttr) {
    if (!status) return;
    pill.className = "status " + status;
    var text = pill.querySelector("[" + labelAttr + "]");
    if (text) text.textContent = label || "";
  }

  function setText(root, selector, text) {
    var el = root.querySelector(selector);
    if (el) el.textContent = text || "";
  }

  // The queue text of a job item: removed when empty, else set, made after the item's own link
  // when that link is a direct child, else inside the link or the item.
  function setQueue(item, text) {
    var q = item.querySelector("[data-queue]");
    if (!text) {
      if (q) q.remove();
      return;
    }
    if (!q) {
      q = document.createElement("span");
      q.className = "queue";
      q.setAttribute("data-queue", "");
      var link = item.querySelector("a");
      if (link && link.parentNode === item) {
        link.after(q);
      } else {
        (link || item).appendChild(q);
      }
    }
    q.textContent = text;
  }

  function failing(status) {
    return status === "failed" || status === "warning";
  }

  function stagesFail(stages) {
    return (stages || []).some(function (s) {
      return (s.jobs || []).some(function (j) {
        return failing(j.status);
      });
    });
  }

  function showRetry(id, show) {
    if (!id) return;
    each(document.querySelectorAll('[data-retry-failed][data-pipe="' + id + '"]'), function (m) {
      m.hidden = !show;
    });
  }

  function fragment(html) {
    var t = document.createElement("template");
    t.innerHTML = html || "";
    return t.content;
  }

  // The stage list of el replaced from the document's html; an open pop-up is opened again for
  // the stage of the same name.
  function replaceStages(el, doc) {
    var old = el.querySelector(".stages");
    if (!old) return;
    var openName = null;
    each(old.querySelectorAll(".stage-pop"), function (pop) {
      if (!isOpen(pop)) return;
      var dot = pop.closest(".stage").querySelector(".stage-dot");
      if (dot) openName = dot.getAttribute("data-stage");
    });
    var frag = fragment(doc.html);
    var row = frag.querySelector("tr");
    var fresh = (row && row.querySelector(".stages")) || frag.querySelector(".stages");
    if (!fresh) return;
    old.replaceWith(fresh);
    if (openName === null) return;
    each(fresh.querySelectorAll(".stage > .stage-dot"), function (dot) {
      if (dot.getAttribute("data-stage") === openName) dot.click();
    });
  }

  // Patches a list row, the overview's head pipeline or a merge request's pipeline from a row
  // or detail document.
  function patch(el, doc) {
    var pill = el.querySelector("[data-pipe-status]");
    if (pill) setPill(pill, doc.status, doc.label, "data-pipe-label");
    setText(el, "[data-pipe-duration]", doc.duration);
    setText(el, "[data-pipe-when]", doc.when);
    showRetry(el.getAttribute("data-pipe"), stagesFail(doc.stages));
    var dots = el.querySelectorAll(".stage > .stage-dot");
    if (!dots.length) return;
    var stages = doc.stages || [];
    var same =
      dots.length === stages.length &&
      stages.every(function (s, i) {
        return dots[i].getAttribute("data-stage") === s.name;
      });
    if (!same) {
      replaceStages(el, doc);
      return;
    }
    stages.forEach(function (s, i) {
      var dot = dots[i];
      dot.className = "stage-dot " + s.status;
      dot.setAttribute("data-tip", s.tip);
      dot.setAttribute("aria-label", s.tip);
      var pop = dot.closest(".stage").querySelector(".stage-pop");
      if (!pop) return;
      (s.jobs || []).forEach(function (j) {
        var item = pop.querySelector('[data-job="' + j.id + '"]');
        if (!item) return;
        var small = item.querySelector(".stage-dot.sm");
        if (small) small.className = "stage-dot sm " + j.status;
        setQueue(item, j.queue);
      });
    });
  }

  function updateList(doc, scroll) {
    var body = document.querySelector("table.pipes > tbody");
    if (!body) return;
    var ids = {};
    doc.rows.forEach(function (row) {
      ids[String(row.id)] = true;
    });
    each(Array.prototype.slice.call(body.children), function (tr) {
      if (ids[tr.getAttribute("data-pipe")] === true) return;
      var box = tr.getBoundingClientRect();
      if (box.bottom <= 0) scroll.y -= box.height;
      tr.remove();
    });
    doc.rows.forEach(function (row, i) {
      var tr = body.querySelector(':scope > tr[data-pipe="' + row.id + '"]');
      if (!tr) {
        tr = fragment(row.html).querySelector("tr");
        if (!tr) return;
        body.insertBefore(tr, body.children[i] || null);
        if (scroll.y > 0) scroll.y += tr.getBoundingClientRect().height;
        return;
      }
      patch(tr, row);
      if (body.children[i] !== tr) body.insertBefore(tr, body.children[i] || null);
    });
  }

  function updateDetail(doc) {
    var pill = document.querySelector("[data-pipe-status]");
    if (pill) setPill(pill, doc.status, doc.label, "data-pipe-label");
    var failed = stagesFail(doc.stages);
    (doc.jobs || []).forEach(function (j) {
      if (failing(j.status)) failed = true;
      var item = document.querySelector('.clean [data-job="' + j.id + '"]');
      if (!item) return;
      var jobPill = item.querySelector("[data-job-status]");
      if (jobPill) setPill(jobPill, j.status, j.label, "data-job-label");
      setQueue(item, j.queue);
    });
    each(document.querySelectorAll("[data-head-pipe], [data-mr-pipe]"), function (el) {
      patch(el, doc);
    });
    var head = document.querySelector(".pipehead");
    if (head) showRetry(head.getAttribute("data-pipe"), failed);
  }

  function follow(url) {
    function later() {
      setTimeout(tick, kPoll);
    }
    function tick() {
      if (document.hidden) return later();
      var scroller = document.querySelector(".hscroll");
      var scroll = { x: window.scrollX, y: window.scrollY, h: scroller ? scroller.scrollLeft : 0 };
      fetch(url, {
        headers: { Accept: "application/json" },
        credentials: "same-origin",
        cache: "no-store",
      })
        .then(function (res) {
          if (!res.ok) throw new Error("status " + res.status);
          return res.json();
        })
        .then(
          function (doc) {
            if (Array.isArray(doc.rows)) {
              updateList(doc, scroll);
            } else {
              updateDetail(doc);
            }
            window.scrollTo(scroll.x, scroll.y);
            if (scroller) scroller.scrollLeft = scroll.h;
            window.dispatchEvent(new Event("resize"));
            if (doc.active === true) later();
          },
          function () {
            later();
          }
        );
    }
    later();
  }

  var live = document.querySelector("[data-live-on]");
  if (live && live.getAttribute("data-live")) follow(live.getAttribute("data-live"));
})();
