// Moves a song or photo list a page at a time: reads only "count" and "start" of this page's
// query, and sets the previous and next links (and the paged playlist links) from the fixed
// paths the page carries in data-base, or from this page's own path (data-here, folder
// pages). A search's links are this page's query with count, start or format set. The
// folder pages' way up is this path less its last folder. Nothing is written as markup.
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

  function isPeerId(text) {
    return typeof text === "string" && /^[0-9]{1,10}$/.test(text);
  }

  // This page's query with the given fields set, on this page's path.
  function searchHref(changes) {
    var params = new URLSearchParams(window.location.search);
    for (var name in changes) params.set(name, changes[name]);
    return "/Search?" + params.toString();
  }

  function setPage(link, count, start) {
    if (link.hasAttribute("data-search")) {
      link.setAttribute("href", searchHref({count: String(count), start: String(start)}));
      return true;
    }
    var base = link.getAttribute("data-base");
    var here = link.getAttribute("data-here");
    if (here !== null) {
      if (!isPeerId(here)) return false;
      base = window.location.pathname + "?peerId=" + here;
    }
    if (!isOwnPath(base)) return false;
    link.setAttribute("href", base + "&count=" + count + "&start=" + start);
    return true;
  }

  function setParent() {
    var parent = document.getElementById("parent");
    if (!parent || !isPeerId(parent.getAttribute("data-peer"))) return;
    var path = window.location.pathname;
    var prefix = "/Browse/Photos/";
    if (path.indexOf(prefix) !== 0) {
      hide(parent);
      return;
    }
    path = path.replace(/\/+$/, "");
    var up = path.substring(0, path.lastIndexOf("/"));
    if (!isOwnPath(up)) return;
    parent.setAttribute("href", up + "?peerId=" + parent.getAttribute("data-peer"));
  }

  function hide(link) {
    link.style.visibility = "hidden";
  }

  function update() {
    var count = readNumber("count", kDefaultCount, kMaxCount);
    if (count === 0) count = kDefaultCount;
    var start = readNumber("start", 0, kMaxStart);
    var shown = document.querySelectorAll("tr.song, div.photo").length;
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
    var searches = document.querySelectorAll("a.playlist[data-search]");
    for (var j = 0; j < searches.length; j++) {
      var format = searches[j].getAttribute("data-format");
      if (/^[a-z0-9]{1,8}$/.test(format)) searches[j].setAttribute("href", searchHref({format: format}));
    }
    setParent();
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", update);
  } else {
    update();
  }
})();
