// Moves a song list a page at a time: reads only "count" and "start" of this page's query,
// and sets the previous and next links (and the paged playlist links) from the fixed paths
// the page carries in data-base. Nothing is written as markup.
(function () {
  "use strict";
  var kDefaultCount = 100;
  var kMaxCount = 10000;
  var kMaxStart = 2147483647;

  // A non-negative whole number of the query, else the fallback.
  function readNumber(name, fallback, max) {
    var query = window.location.search.replace(/^\?/, "").split("&");
    for (var i = 0; i < query.length; i++) {
      var field = query[i].split("=");
      if (field[0] !== name || field.length !== 2) continue;
      if (!/^[0-9]{1,10}$/.test(field[1])) return fallback;
      var value = parseInt(field[1], 10);
      return value <= max ? value : fallback;
    }
    return fallback;
  }

  // Only a path of this server: "/" and not "//", no scheme.
  function isOwnPath(base) {
    return typeof base === "string" && base.charAt(0) === "/" && base.charAt(1) !== "/" &&
        base.indexOf("\\") < 0;
  }

  function setPage(link, count, start) {
    var base = link.getAttribute("data-base");
    if (!isOwnPath(base)) return false;
    link.setAttribute("href", base + "&count=" + count + "&start=" + start);
    return true;
  }

  function hide(link) {
    link.style.visibility = "hidden";
  }

  function update() {
    var count = readNumber("count", kDefaultCount, kMaxCount);
    if (count === 0) count = kDefaultCount;
    var start = readNumber("start", 0, kMaxStart);
    var shown = document.querySelectorAll("tr.song").length;
    var previous = document.getElementById("previous");
    var next = document.getElementById("next");
    if (previous) {
      if (start === 0 || !setPage(previous, count, Math.max(0, start - count))) hide(previous);
    }
    if (next) {
      if (shown < count || start + count > kMaxStart || !setPage(next, count, start + count)) hide(next);
    }
    var playlists = document.querySelectorAll("a.playlist[data-paged]");
    for (var i = 0; i < playlists.length; i++) setPage(playlists[i], count, start);
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", update);
  } else {
    update();
  }
})();
