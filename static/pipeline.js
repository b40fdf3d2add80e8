// Pipeline pages that keep themselves current. The first element with data-live-on names in
// data-live the address to ask for JSON every 3 seconds while the tab is visible: the pipeline
// list (a document with "rows": rows are added, moved, patched and removed in place), one
// pipeline (its pill and job list), the head pipeline of the repository overview and the
// pipeline of a merge request (status, clock, stage dots with their pop-ups, retry menu).
// Asking stops for good once the answer says nothing is active; the page is never reloaded.
//
// The job page (data-console): its sections fold, its log is searched, wrapped, scrolled and
// shown in full screen, its related jobs are filtered by stage, and while the job's log is open
// (the job is queued or running, or its end is still being written) the log's new text is asked
// for every 1.5 seconds from the byte offset each answer gives, and appended: sections,
// numbered lines, times of day in UTC and terminal colours (the colour reader, also exported
// for node). The page reloads once the log is closed.
(function () {
  "use strict";

  // The colour reader: a line's text as pieces [classes, text], the classes of the select
  // graphic rendition sequences before each piece. Only sequences begun by ESC "[" are read;
  // every one of them is removed from the text. Unlike the server it keeps an operating-system
  // command (ESC "]") as text, reads a parameter by its leading digits, always skips four values
  // after 38 or 48 followed by 2, and gives no piece for a line of sequences only.
  var kColours = ["black", "red", "green", "yellow", "blue", "magenta", "cyan", "white"];

  function ansiPieces(text) {
    var st = { bold: false, dim: false, italic: false, underline: false, fg: "", bg: "" };
    var pieces = [];
    var pending = "";
    function classes() {
      var out = [];
      if (st.bold) out.push("ansi-bold");
      if (st.dim) out.push("ansi-dim");
      if (st.italic) out.push("ansi-italic");
      if (st.underline) out.push("ansi-underline");
      if (st.fg) out.push("ansi-fg-" + st.fg);
      if (st.bg) out.push("ansi-bg-" + st.bg);
      return out.join(" ");
    }
    function reset() {
      st = { bold: false, dim: false, italic: false, underline: false, fg: "", bg: "" };
    }
    function colour(i, bright) {
      return (bright ? "bright-" : "") + kColours[i];
    }
    function apply(params) {
      if (params === "") return reset();
      var v = params.split(";").map(function (p) {
        var n = parseInt(p.trim(), 10);
        return isNaN(n) ? 0 : n;
      });
      for (var i = 0; i < v.length; i++) {
        var c = v[i];
        if (c === 0) reset();
        else if (c === 1) {
          st.bold = true;
          st.dim = false;
        } else if (c === 2) st.dim = true;
        else if (c === 3) st.italic = true;
        else if (c === 4) st.underline = true;
        else if (c === 22) st.bold = st.dim = false;
        else if (c === 23) st.italic = false;
        else if (c === 24) st.underline = false;
        else if (c >= 30 && c <= 37) st.fg = colour(c - 30, false);
        else if (c === 39) st.fg = "";
        else if (c >= 40 && c <= 47) st.bg = colour(c - 40, false);
        else if (c === 49) st.bg = "";
        else if (c >= 90 && c <= 97) st.fg = colour(c - 90, true);
        else if (c >= 100 && c <= 107) st.bg = colour(c - 100, true);
        else if (c === 38 || c === 48) {
          var name = "";
          if (v[i + 1] === 5 && i + 2 < v.length) {
            var k = v[i + 2];
            if (k >= 0 && k <= 7) name = colour(k, false);
            else if (k >= 8 && k <= 15) name = colour(k - 8, true);
            i += 2;
          } else if (v[i + 1] === 2) {
            i += 4;
          }
          if (name) st[c === 38 ? "fg" : "bg"] = name;
        }
      }
    }
    function flush() {
      if (pending === "") return;
      pieces.push([classes(), pending]);
      pending = "";
    }
    var i = 0;
    while (i < text.length) {
      var ch = text.charCodeAt(i);
      if (ch === 27 && text.charAt(i + 1) === "[") {
        var j = i + 2;
        while (j < text.length && text.charCodeAt(j) >= 32 && text.charCodeAt(j) <= 63) j++;
        var fin = j < text.length ? text.charCodeAt(j) : -1;
        if (fin >= 64 && fin <= 126) {
          flush();
          if (fin === 109) apply(text.slice(i + 2, j));
          i = j + 1;
          continue;
        }
      }
      pending += text.charAt(i);
      i++;
    }
    flush();
    return pieces;
  }

  if (typeof module === "object" && module.exports) module.exports = { ansiPieces: ansiPieces };
  if (typeof document === "undefined") return;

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

  // ---- The job page ----

  // A stamp as the time column shows it: the time of day in UTC when it reads as RFC 3339,
  // else its characters 11 to 18 when it looks like one, else as it is.
  var kStamp = /^\d{4}-\d{2}-\d{2}[Tt]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$/;
  function clockOf(stamp) {
    if (stamp.length < 19 || stamp.charAt(10) !== "T") return stamp;
    var d = kStamp.test(stamp) ? new Date(stamp) : null;
    if (!d || isNaN(d.getTime())) return stamp.slice(11, 19);
    var two = function (n) {
      return (n < 10 ? "0" : "") + n;
    };
    return two(d.getUTCHours()) + ":" + two(d.getUTCMinutes()) + ":" + two(d.getUTCSeconds());
  }

  function paint(code, text) {
    ansiPieces(text).forEach(function (p) {
      if (!p[0]) {
        code.appendChild(document.createTextNode(p[1]));
        return;
      }
      var span = document.createElement("span");
      span.className = p[0];
      span.textContent = p[1];
      code.appendChild(span);
    });
  }

  function jobPage(box) {
    var log = box.querySelector("[data-log]");
    if (!log) return;

    log.addEventListener("click", function (e) {
      var toggle = e.target.closest(".section-toggle");
      if (!toggle) return;
      var open = toggle.closest(".logsec").classList.toggle("open");
      toggle.setAttribute("aria-expanded", open ? "true" : "false");
    });

    // Search.
    var hits = [];
    var at = -1;
    function show(i) {
      if (!hits.length) return;
      at = ((i % hits.length) + hits.length) % hits.length;
      each(log.querySelectorAll(".logline.on"), function (l) {
        l.classList.remove("on");
      });
      var line = hits[at];
      line.classList.add("on");
      var sec = line.closest(".logsec");
      if (sec && !sec.classList.contains("open")) {
        sec.classList.add("open");
        var t = sec.querySelector(".section-toggle");
        if (t) t.setAttribute("aria-expanded", "true");
      }
      line.scrollIntoView({ block: "center" });
    }
    var search = box.querySelector("[data-log-search]");
    if (search) {
      search.addEventListener("submit", function (e) {
        e.preventDefault();
        var input = search.querySelector("input");
        var q = (input ? input.value : "").toLowerCase();
        each(log.querySelectorAll(".logline.hit, .logline.on"), function (l) {
          l.classList.remove("hit", "on");
        });
        hits = [];
        at = -1;
        if (q) {
          each(log.querySelectorAll("[data-line]"), function (l) {
            var code = l.querySelector("code");
            if ((code || l).textContent.toLowerCase().indexOf(q) >= 0) {
              l.classList.add("hit");
              hits.push(l);
            }
          });
        }
        show(0);
      });
    }
    function on(attr, fn) {
      var b = box.querySelector("[" + attr + "]");
      if (b) b.addEventListener("click", fn);
    }
    on("data-log-prev", function () {
      show(at - 1);
    });
    on("data-log-next", function () {
      show(at + 1);
    });
    on("data-log-wrap", function (e) {
      var nowrap = log.classList.toggle("nowrap");
      e.currentTarget.setAttribute("aria-pressed", nowrap ? "false" : "true");
    });
    on("data-log-top", function () {
      log.scrollTop = 0;
    });
    on("data-log-bottom", function () {
      log.scrollTop = log.scrollHeight;
    });
    on("data-log-full", function () {
      var fallback = function () {
        box.classList.toggle("full");
      };
      if (document.fullscreenElement) {
        document.exitFullscreen().catch(fallback);
      } else if (box.requestFullscreen) {
        box.requestFullscreen().catch(fallback);
      } else {
        fallback();
      }
    });

    // The related jobs of the chosen stage.
    var pick = document.querySelector("[data-stage-select]");
    function applyStage() {
      if (!pick) return;
      each(document.querySelectorAll(".related [data-stage]"), function (item) {
        item.hidden = item.getAttribute("data-stage") !== pick.value;
      });
    }
    if (pick) pick.addEventListener("change", applyStage);

    // An expired manual job's play button only explains.
    each(document.querySelectorAll("[data-expired]"), function (b) {
      b.addEventListener("click", function () {
        var d = document.createElement("dialog");
        d.className = "modal";
        var h = document.createElement("h2");
        h.textContent = b.getAttribute("data-expired-title") || "";
        var p = document.createElement("p");
        p.textContent = b.getAttribute("data-expired");
        var actions = document.createElement("div");
        actions.className = "modal-actions";
        var ok = document.createElement("button");
        ok.type = "button";
        ok.className = "button";
        ok.textContent = document.body.getAttribute("data-modal-ok") || "OK";
        ok.addEventListener("click", function () {
          d.close();
        });
        d.addEventListener("close", function () {
          d.remove();
        });
        actions.appendChild(ok);
        d.append(h, p, actions);
        document.body.appendChild(d);
        d.showModal();
        ok.focus();
      });
    });

    if (box.getAttribute("data-running") !== "1") return;

    // Following the running job.
    var url = box.getAttribute("data-log-url");
    var offset = parseInt(box.getAttribute("data-offset"), 10) || 0;
    var n = 0;
    each(log.querySelectorAll("[data-line]"), function (l) {
      n = Math.max(n, parseInt(l.getAttribute("data-line"), 10) || 0);
    });
    var last = log.lastElementChild;
    var current = last && last.classList.contains("logsec") && last.classList.contains("open") ? last : null;
    var rest = "";
    var following = true;
    log.scrollTop = log.scrollHeight;
    log.addEventListener("scroll", function () {
      following = log.scrollHeight - log.scrollTop - log.clientHeight < 48;
    });

    function section(title) {
      var sec = document.createElement("div");
      sec.className = "logsec open";
      var toggle = document.createElement("button");
      toggle.type = "button";
      toggle.className = "section-toggle";
      toggle.setAttribute("aria-expanded", "true");
      var chev = document.createElement("span");
      chev.className = "chev";
      chev.setAttribute("aria-hidden", "true");
      var name = document.createElement("span");
      name.className = "sectitle";
      name.textContent = title;
      toggle.append(chev, name);
      var list = document.createElement("ol");
      list.className = "loglines";
      sec.append(toggle, list);
      return sec;
    }

    function take(line) {
      var tab = line.indexOf("\t");
      var stamp = tab >= 0 ? line.slice(0, tab) : "";
      var text = tab >= 0 ? line.slice(tab + 1) : line;
      if (text.indexOf("section_start:") === 0) {
        var rest2 = text.slice("section_start:".length);
        var colon = rest2.indexOf(":");
        var empty = log.querySelector(".logempty");
        if (empty) empty.remove();
        current = section(colon < 0 ? rest2 : rest2.slice(colon + 1));
        log.appendChild(current);
      } else if (text.indexOf("section_end:") === 0) {
        var end = text.slice("section_end:".length);
        var t = end.indexOf("\t");
        if (current && t >= 0) {
          var pill = document.createElement("span");
          pill.className = "pill secdur";
          pill.textContent = end.slice(t + 1);
          current.querySelector(".section-toggle").appendChild(pill);
        }
        current = null;
      } else {
        var empty2 = log.querySelector(".logempty");
        if (empty2) empty2.remove();
        n++;
        var el = document.createElement(current ? "li" : "div");
        el.className = "logline";
        el.setAttribute("data-line", String(n));
        var ln = document.createElement("span");
        ln.className = "ln";
        ln.textContent = String(n);
        var ts = document.createElement("span");
        ts.className = "ts";
        ts.textContent = clockOf(stamp);
        var code = document.createElement("code");
        paint(code, text);
        el.append(ln, ts, code);
        (current ? current.querySelector(".loglines") : log).appendChild(el);
      }
      if (following) log.scrollTop = log.scrollHeight;
    }

    function poll() {
      fetch(url + "?offset=" + offset, {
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
            var parts = (rest + (doc.text || "")).split("\n");
            rest = parts.pop();
            parts.forEach(function (l) {
              if (l) take(l);
            });
            if (doc.offset) offset = doc.offset;
            var queue = document.querySelector(".jobhead [data-queue]");
            if (queue) {
              queue.textContent = doc.queue || "";
              queue.hidden = !doc.queue;
            }
            applyStage();
            // A canceled job's status is final before its own task writes the log's last
            // line, so the view follows the log until it is closed, not the status.
            if (doc.open || doc.status === "running" || doc.status === "queued") {
              setTimeout(poll, 1500);
              return;
            }
            if (rest) take(rest);
            rest = "";
            window.location.reload();
          },
          function () {
            setTimeout(poll, 3000);
          }
        );
    }
    setTimeout(poll, 1500);
  }

  var consoleBox = document.querySelector("[data-console]");
  if (consoleBox) jobPage(consoleBox);
})();
