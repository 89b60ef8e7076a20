#include "signal-server/storage/cloud_share_page.hpp"

namespace nilvo::signal_server {

namespace http = net::http;

namespace {

// One constant page for every token: its script asks /meta and shows what comes back. Every
// text from a reply is inserted as text, never as markup.
constexpr std::string_view kSharePage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>nilvo — shared files</title>
<style>
:root { color-scheme: light dark; --fg: #1b1b1f; --bg: #fafafa; --line: #d8d8de; --accent: #3451d1; }
@media (prefers-color-scheme: dark) { :root { --fg: #e6e6ea; --bg: #17171b; --line: #34343c; --accent: #8ea2ff; } }
body { margin: 0; background: var(--bg); color: var(--fg); font: 16px/1.5 system-ui, sans-serif; }
main { max-width: 640px; margin: 0 auto; padding: 24px 16px; }
h1 { font-size: 1.4em; margin: 0 0 16px; }
h2 { font-size: 1.1em; margin: 16px 0 8px; word-break: break-all; }
.row { display: flex; justify-content: space-between; align-items: center; gap: 12px; padding: 8px 0; border-bottom: 1px solid var(--line); }
.name { white-space: pre-wrap; word-break: break-all; }
button, a.btn { font: inherit; color: var(--accent); background: transparent; border: 1px solid var(--accent); border-radius: 6px; padding: 4px 12px; cursor: pointer; text-decoration: none; white-space: nowrap; }
.row button { border: none; padding: 0; text-align: left; white-space: pre-wrap; word-break: break-all; }
input { font: inherit; padding: 4px 8px; margin-right: 8px; }
.err { color: #d22; }
</style>
</head>
<body>
<main>
<h1>⚡ nilvo — shared files</h1>
<p id="status">Loading…</p>
<div id="pwbox" hidden>
<p>This share is password-protected.</p>
<input id="pwfield" type="password" placeholder="Password" autocomplete="current-password">
<button id="unlock" type="button">Unlock</button>
<p id="pwerr" class="err"></p>
</div>
<div id="content"></div>
</main>
<script>
(function () {
  var base = location.pathname.replace(/\/$/, '');
  var pass = '';
  var statusLine = document.getElementById('status');
  var box = document.getElementById('pwbox');
  var field = document.getElementById('pwfield');
  var pwErr = document.getElementById('pwerr');
  var content = document.getElementById('content');

  function size(n) {
    if (n >= 1073741824) return (n / 1073741824).toFixed(1) + ' GB';
    if (n >= 1048576) return (n / 1048576).toFixed(1) + ' MB';
    if (n >= 1024) return (n / 1024).toFixed(1) + ' KB';
    return n + ' B';
  }
  // A password the header cannot carry (outside visible ASCII) goes in the query instead.
  function headerSafe(p) { return /^[\x20-\x7e\t]*$/.test(p); }
  function downloadUrl(sub) {
    var q = [];
    if (sub) q.push('path=' + encodeURIComponent(sub));
    if (pass) q.push('p=' + encodeURIComponent(pass));
    return base + '/dl' + (q.length ? '?' + q.join('&') : '');
  }
  function node(tag, text, cls) {
    var e = document.createElement(tag);
    if (text !== null) e.textContent = text;
    if (cls) e.className = cls;
    return e;
  }
  function addRow(left, right) {
    var r = node('div', null, 'row');
    r.appendChild(left);
    if (right) r.appendChild(right);
    content.appendChild(r);
  }
  function downloadLink(sub) {
    var a = node('a', 'Download', 'btn');
    a.href = downloadUrl(sub);
    return a;
  }
  function fileRow(name, bytes, sub) {
    addRow(node('span', name + '  (' + size(bytes) + ')', 'name'), downloadLink(sub));
  }
  function show(status, reply) {
    if (status === 401 && reply && reply.passwordRequired === true) {
      statusLine.textContent = '';
      box.hidden = false;
      pwErr.textContent = pass ? 'Wrong password.' : '';
      return;
    }
    if (status !== 200) {
      statusLine.textContent = reply && typeof reply.error === 'string' ? reply.error : 'This share is unavailable.';
      return;
    }
    statusLine.textContent = '';
    box.hidden = true;
    content.textContent = '';
    if (!reply.isDir) {
      fileRow(String(reply.name), reply.size, '');
      return;
    }
    content.appendChild(node('h2', String(reply.name) + '/'));
    var here = typeof reply.path === 'string' ? reply.path : '';
    if (here) {
      var up = node('button', '⬆ up');
      up.type = 'button';
      up.addEventListener('click', function () {
        var cut = here.lastIndexOf('/');
        load(cut < 0 ? '' : here.slice(0, cut));
      });
      content.appendChild(up);
    }
    (reply.entries || []).forEach(function (entry) {
      var name = String(entry.name);
      var sub = here ? here + '/' + name : name;
      if (entry.isDir) {
        var open = node('button', '📁 ' + name);
        open.type = 'button';
        open.addEventListener('click', function () { load(sub); });
        addRow(open, null);
      } else {
        fileRow(name, entry.size, sub);
      }
    });
  }
  function load(sub) {
    var q = [];
    if (sub) q.push('path=' + encodeURIComponent(sub));
    var headers = {};
    if (pass) {
      if (headerSafe(pass)) headers['x-nilvo-share-pass'] = pass;
      else q.push('p=' + encodeURIComponent(pass));
    }
    var url = base + '/meta' + (q.length ? '?' + q.join('&') : '');
    fetch(url, { headers: headers, cache: 'no-store' }).then(function (r) {
      return r.json().then(function (j) { show(r.status, j); },
                           function () { statusLine.textContent = 'Network error.'; });
    }, function () { statusLine.textContent = 'Network error.'; });
  }
  function unlock() {
    pass = field.value;
    load('');
  }
  document.getElementById('unlock').addEventListener('click', unlock);
  field.addEventListener('keydown', function (e) { if (e.key === 'Enter') unlock(); });
  load('');
})();
</script>
</body>
</html>
)html";

}  // namespace

std::string_view share_page_html() { return kSharePage; }

net::HttpResponse share_page_reply() {
  net::HttpResponse res{http::status::ok, 11};
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.set("Content-Security-Policy", kSharePageCsp);
  res.set(http::field::cache_control, "no-store");
  res.body() = std::string(kSharePage);
  res.prepare_payload();
  return res;
}

}  // namespace nilvo::signal_server
