// Behaviour of the repository pages: the revision picker, the branch highlight in the commit
// graph, the side tree (folders opened and closed, remembered per repository; the filter), the
// copy button of a file, and the picture previews.
(function () {
  "use strict";

  // The revision picker reloads the page at the chosen revision, without a page number.
  function goToRev(rev) {
    var url = new URL(window.location.href);
    url.searchParams.set("rev", rev);
    url.searchParams.delete("page");
    window.location.assign(url.toString());
  }

  // Marks every element of the graph whose data-branch names the branch.
  function glow() {
    var aside = document.querySelector("aside.commitgraph");
    if (!aside) return;
    var picker = document.querySelector("select[data-rev]");
    var name = picker ? picker.value : aside.getAttribute("data-selected") || "";
    aside.setAttribute("data-selected", name);
    aside.querySelectorAll("[data-branch]").forEach(function (el) {
      var names = (el.getAttribute("data-branch") || "").split(/\s+/);
      el.classList.toggle("is-glow", name !== "" && names.indexOf(name) >= 0);
    });
  }

  var picker = document.querySelector("select[data-rev]");
  if (picker) {
    picker.addEventListener("change", function () {
      glow();
      goToRev(picker.value);
    });
  }
  glow();
  window.addEventListener("resize", glow);

  // The side tree. A tree larger than a page's share comes without the rows of most folders
  // (data-rows names where to fetch them): a folder's rows are fetched as it opens, and a filter
  // is looked up in the whole tree on the server.
  var tree = document.querySelector("nav.sidetree");
  if (tree) {
    var key = "wendrix.tree." + tree.getAttribute("data-tree");
    var remembered = {};
    try {
      remembered = JSON.parse(window.localStorage.getItem(key) || "{}") || {};
    } catch (e) {
      remembered = {};
    }
    var list = tree.querySelector("ul.tree-rows");
    var found = tree.querySelector("ul.tree-found");
    var rowsURL = tree.getAttribute("data-rows");
    var rows = [];
    var collect = function () {
      rows = Array.prototype.slice.call(list.querySelectorAll(".tree-row"));
    };
    collect();
    var active = rows.filter(function (r) { return r.classList.contains("is-active"); });
    var deepest = active.length ? active[active.length - 1] : null;
    var forced = {};
    if (deepest) {
      var p = deepest.getAttribute("data-path");
      if (deepest.classList.contains("is-dir")) forced[p] = true;
      var parts = p.split("/");
      for (var i = 1; i < parts.length; i++) forced[parts.slice(0, i).join("/")] = true;
    }
    var isOpen = function (row) {
      var path = row.getAttribute("data-path");
      if (forced[path]) return true;
      if (Object.prototype.hasOwnProperty.call(remembered, path)) return !!remembered[path];
      return row.getAttribute("data-open") === "1";
    };
    var filterBox = tree.querySelector(".tree-filter");
    var failedNote = function (after) {
      var li = document.createElement("li");
      li.className = "tree-more";
      li.textContent = tree.getAttribute("data-failed") || "";
      after.after(li);
    };
    var apply;
    // The rows of a folder the page left out, fetched once and put after the folder's row.
    var loading = {};
    var load = function (row) {
      var path = row.getAttribute("data-path");
      if (loading[path]) return;
      loading[path] = true;
      fetch(rowsURL + "&dir=" + encodeURIComponent(path), { credentials: "same-origin" })
        .then(function (res) {
          if (!res.ok) throw new Error("rows of " + path);
          return res.text();
        })
        .then(function (html) {
          var got = document.createElement("template");
          got.innerHTML = html;
          row.after(got.content);
          row.removeAttribute("data-more");
          collect();
          apply();
        })
        .catch(function () {
          row.removeAttribute("data-more");
          failedNote(row);
        });
    };
    // The whole tree's matches of a filter, shown instead of the rows while it is set.
    var timer = null;
    var asked = "";
    var search = function (filter) {
      asked = filter;
      fetch(rowsURL + "&q=" + encodeURIComponent(filter), { credentials: "same-origin" })
        .then(function (res) {
          if (!res.ok) throw new Error("matches of " + filter);
          return res.text();
        })
        .then(function (html) {
          if (asked !== filter) return;  // The filter changed meanwhile.
          found.innerHTML = html;
          list.hidden = true;
          found.hidden = false;
        })
        .catch(function () {
          if (asked !== filter) return;
          found.innerHTML = "";
          failedNote(found.appendChild(document.createElement("li")));
          list.hidden = true;
          found.hidden = false;
        });
    };
    apply = function () {
      var filter = filterBox ? filterBox.value.toLowerCase() : "";
      var open = {};
      rows.forEach(function (r) {
        if (r.classList.contains("is-dir")) open[r.getAttribute("data-path")] = isOpen(r);
      });
      var matched = {};
      if (filter) {
        rows.forEach(function (r) {
          var path = r.getAttribute("data-path");
          if (path.toLowerCase().indexOf(filter) < 0) return;
          var parts = path.split("/");
          for (var i = 1; i <= parts.length; i++) matched[parts.slice(0, i).join("/")] = true;
        });
      }
      var toLoad = [];
      rows.forEach(function (r) {
        var path = r.getAttribute("data-path");
        var hidden;
        if (filter) {
          hidden = !matched[path];
        } else {
          var parts = path.split("/");
          hidden = false;
          for (var i = 1; i < parts.length; i++) {
            if (!open[parts.slice(0, i).join("/")]) hidden = true;
          }
        }
        r.hidden = hidden;
        if (r.classList.contains("is-dir")) {
          r.setAttribute("data-open", open[path] ? "1" : "0");
          if (!filter && !hidden && open[path] && r.hasAttribute("data-more")) toLoad.push(r);
        }
      });
      // What a folder left out shows only while the folder and those above it are open.
      list.querySelectorAll(".tree-more").forEach(function (m) {
        var folder = m.getAttribute("data-in") || "";
        var hidden = !!filter;
        if (folder) {
          var parts = folder.split("/");
          for (var i = 1; i <= parts.length; i++) {
            if (!open[parts.slice(0, i).join("/")]) hidden = true;
          }
        }
        m.hidden = hidden;
      });
      if (rowsURL && found) {
        clearTimeout(timer);
        if (filter) {
          timer = setTimeout(function () { search(filter); }, 250);
        } else {
          asked = "";
          found.hidden = true;
          found.innerHTML = "";
          list.hidden = false;
        }
      }
      if (rowsURL) toLoad.forEach(load);
    };
    list.addEventListener("click", function (ev) {
      var r = ev.target.closest(".tree-row");
      if (!r || !r.classList.contains("is-dir")) return;
      var link = ev.target.closest("a");
      if (link && (ev.ctrlKey || ev.metaKey || ev.shiftKey || ev.altKey)) return;
      ev.preventDefault();
      var path = r.getAttribute("data-path");
      remembered[path] = !isOpen(r);
      delete forced[path];
      try {
        window.localStorage.setItem(key, JSON.stringify(remembered));
      } catch (e) {
        /* Storage may be off; the tree still works for this page. */
      }
      apply();
    });
    if (filterBox) {
      filterBox.addEventListener("input", apply);
      if (new URL(window.location.href).searchParams.get("focus") === "1") filterBox.focus();
    }
    apply();
    if (deepest && deepest.scrollIntoView) deepest.scrollIntoView({ block: "nearest" });
  }

  // The copy button of a file: the raw text, never binary content.
  var box = document.querySelector("section.codebox");
  var copy = document.querySelector("button.filecopy");
  if (box && copy) {
    var failed = function () {
      var dlg = document.querySelector("dialog.copyfail");
      if (dlg && dlg.showModal) dlg.showModal();
    };
    copy.addEventListener("click", function () {
      if (!navigator.clipboard || !window.isSecureContext) return failed();
      fetch(box.getAttribute("data-raw"), { credentials: "same-origin" })
        .then(function (res) {
          if (!res.ok || res.headers.get("X-Wendrix-Binary") === "1") throw new Error("no text");
          return res.text();
        })
        .then(function (text) { return navigator.clipboard.writeText(text); })
        .then(function () {
          var label = copy.textContent;
          copy.textContent = copy.getAttribute("data-copied-text");
          setTimeout(function () { copy.textContent = label; }, 2000);
        })
        .catch(failed);
    });
  }

  // Small pictures are enlarged by a whole factor up to 128 pixels wide, without smoothing.
  document.querySelectorAll(".imgpreview img").forEach(function (img) {
    var grow = function () {
      var w = img.naturalWidth, h = img.naturalHeight;
      if (!w || !h || w >= 128 || h >= 128) return;
      var factor = Math.floor(128 / w);
      if (factor < 2) return;
      img.width = w * factor;
      img.height = h * factor;
      img.classList.add("pixelated");
    };
    if (img.complete) grow();
    else img.addEventListener("load", grow);
  });
  // An SVG preview that does not load gives way to a note.
  document.querySelectorAll(".svgpreview img").forEach(function (img) {
    var empty = function () {
      var p = document.createElement("p");
      p.className = "empty";
      p.textContent = img.getAttribute("data-empty");
      img.replaceWith(p);
    };
    if (img.complete && img.naturalWidth === 0) empty();
    else img.addEventListener("error", empty);
  });
})();
