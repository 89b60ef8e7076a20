// A fake Google Drive for the tests, on loopback, with no dependencies: the OAuth authorization
// endpoint (redirects straight back with a code), the token endpoint (authorization_code with
// PKCE S256, refresh_token), the Drive v3 calls the client makes (about, files list/get/create/
// update/delete, alt=media with Range) and resumable upload sessions (308 with Range).
//
//   node server.mjs --client-id ID --client-secret SECRET
// prints "listening on 127.0.0.1:<port>" once it accepts connections.
//
// Test switches: GET /_control?name=value (several at once), GET /_stats.
//   maxPage=N        files.list pages hold at most N entries
//   expireTokens=1   every access token issued so far answers 401
//   shortDownload=N  the next N alt=media replies send half the bytes with a matching length
//   dropDownload=N   the next N alt=media replies announce the full length and close halfway
//   cutUpload=BYTES  the next session PUT keeps BYTES (rounded down to 256 KiB) and drops
//   forgetCut=1      ... and the session it cut is forgotten (its URI answers 404)
//   failToken=1      the token endpoint refuses every grant (400 invalid_grant)
//   wrongState=1     the authorization redirect carries another state
//   failStatus=S,N   the next N Drive API requests answer S
//   stallUpload=B,N  the next N session PUTs keep B bytes (rounded down to 256 KiB), then stop
//                    reading and never answer (the session holds what was kept)
//   slowReply=MS,N   the next N alt=media requests get their reply only after MS milliseconds
//   stallDownload=N  the next N alt=media replies announce the full length, send half the
//                    bytes and then nothing more, without closing
//   holdDownload=N   the next N alt=media replies send all but their last 1024 bytes and keep
//                    the rest until release=1 (stats: held counts them, ended when all is sent)
//   failSessionPut=S,N  the next N session PUTs (not probes) read their body and answer S
//   badProbeRange=N  the next N status probes answer 308 with the unreadable Range "bytes=0-x"
import http from 'node:http';
import crypto from 'node:crypto';

const args = process.argv.slice(2);
const arg = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
};
const clientId = arg('--client-id', 'fake-client');
const clientSecret = arg('--client-secret', 'fake-secret');
const FOLDER = 'application/vnd.google-apps.folder';
const CHUNK = 262144;

let port = 0;
let nextId = 1;
const files = new Map();  // id -> {id, name, mimeType, parents, data, modifiedTime}
const codes = new Map();  // code -> {redirect_uri, challenge}
const refreshTokens = new Set();
const accessTokens = new Set();
const sessions = new Map();  // sid -> {existing, name, parents, size, data: Buffer[] , received}
const control = {forgetCut: 0, maxPage: 0, shortDownload: 0, dropDownload: 0, cutUpload: 0, failToken: 0, wrongState: 0, failStatus: 0, failCount: 0,
  stallUpload: 0, stallUploadCount: 0, slowReply: 0, slowReplyCount: 0, stallDownload: 0, holdDownload: 0,
  failSessionPut: 0, failSessionPutCount: 0, badProbeRange: 0};
const heldReplies = [];  // the releases of the replies holdDownload keeps
const stats = {tokenRefresh: 0, tokenExchange: 0, unauthorized: 0, list: 0, create: 0, deletes: 0, uploadPuts: 0, probes: 0, media: 0, ranges: [], lastQuery: '', putOffsets: [], patches: 0, lastPatch: '', held: 0, heldEnded: 0};

const newId = () => 'f' + (nextId++).toString(36) + crypto.randomBytes(3).toString('hex');
const b64url = (buf) => buf.toString('base64').replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');

function meta(f) {
  const m = {kind: 'drive#file', id: f.id, name: f.name, mimeType: f.mimeType, modifiedTime: f.modifiedTime};
  if (f.mimeType !== FOLDER && f.data) m.size = String(f.data.length);
  return m;
}

function send(res, status, body, headers = {}) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, {'Content-Type': typeof body === 'string' ? 'text/plain' : 'application/json', 'Content-Length': Buffer.byteLength(text), ...headers});
  res.end(text);
}

function readBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => resolve(Buffer.concat(parts)));
    req.on('error', () => resolve(Buffer.concat(parts)));
  });
}

// A Drive search expression of the forms the client sends: clauses joined by " and ".
function parseQuery(q) {
  const tokens = [];
  let i = 0;
  while (i < q.length) {
    const c = q[i];
    if (c === ' ') { i++; continue; }
    if (c === "'") {
      let s = '';
      i++;
      for (;;) {
        if (i >= q.length) throw new Error('unterminated string');
        if (q[i] === '\\') { if (i + 1 >= q.length) throw new Error('bad escape'); s += q[i + 1]; i += 2; continue; }
        if (q[i] === "'") { i++; break; }
        s += q[i++];
      }
      tokens.push({str: s});
      continue;
    }
    let w = '';
    while (i < q.length && q[i] !== ' ' && q[i] !== "'") w += q[i++];
    tokens.push({word: w});
  }
  const clauses = [];
  let cur = [];
  for (const t of tokens) {
    if (t.word === 'and') { clauses.push(cur); cur = []; } else cur.push(t);
  }
  clauses.push(cur);
  const filters = [];
  for (const c of clauses) {
    if (c.length === 3 && c[0].word === 'name' && c[1].word === '=' && c[2].str !== undefined) filters.push((f) => f.name === c[2].str);
    else if (c.length === 3 && c[0].str !== undefined && c[1].word === 'in' && c[2].word === 'parents') filters.push((f) => f.parents.includes(c[0].str));
    else if (c.length === 3 && c[0].word === 'trashed' && c[1].word === '=' && c[2].word === 'false') filters.push(() => true);
    else if (c.length === 3 && c[0].word === 'mimeType' && c[1].word === '=' && c[2].str !== undefined) filters.push((f) => f.mimeType === c[2].str);
    else if (c.length === 3 && c[0].word === 'mimeType' && c[1].word === '!=' && c[2].str !== undefined) filters.push((f) => f.mimeType !== c[2].str);
    else throw new Error('unsupported clause');
  }
  return (f) => filters.every((p) => p(f));
}

function removeTree(id) {
  for (const f of [...files.values()]) if (f.parents.includes(id)) removeTree(f.id);
  files.delete(id);
}

function storeFile(s, data) {
  let f = s.existing ? files.get(s.existing) : null;
  if (!f) {
    f = {id: newId(), name: s.name, mimeType: 'application/octet-stream', parents: s.parents};
    files.set(f.id, f);
  }
  f.data = data;
  f.modifiedTime = new Date().toISOString();
  return f;
}

function authorized(req, res) {
  const h = req.headers.authorization || '';
  if (h.startsWith('Bearer ') && accessTokens.has(h.slice(7))) return true;
  stats.unauthorized++;
  send(res, 401, {error: {code: 401, message: 'Request had invalid authentication credentials.'}});
  return false;
}

async function token(req, res) {
  const form = new URLSearchParams((await readBody(req)).toString());
  if (form.get('client_id') !== clientId || form.get('client_secret') !== clientSecret) return send(res, 401, {error: 'invalid_client'});
  if (control.failToken) return send(res, 400, {error: 'invalid_grant', error_description: 'Token has been expired or revoked.'});
  const access = 'ya29.' + crypto.randomBytes(12).toString('hex');
  if (form.get('grant_type') === 'authorization_code') {
    const c = codes.get(form.get('code'));
    codes.delete(form.get('code'));
    if (!c || c.redirect_uri !== form.get('redirect_uri')) return send(res, 400, {error: 'invalid_grant'});
    const verifier = form.get('code_verifier') || '';
    if (b64url(crypto.createHash('sha256').update(verifier).digest()) !== c.challenge) return send(res, 400, {error: 'invalid_grant', error_description: 'code_verifier'});
    stats.tokenExchange++;
    const refresh = '1//' + crypto.randomBytes(12).toString('hex');
    refreshTokens.add(refresh);
    accessTokens.add(access);
    return send(res, 200, {access_token: access, refresh_token: refresh, expires_in: 3599, token_type: 'Bearer', scope: c.scope});
  }
  if (form.get('grant_type') === 'refresh_token') {
    if (!refreshTokens.has(form.get('refresh_token'))) return send(res, 400, {error: 'invalid_grant'});
    stats.tokenRefresh++;
    accessTokens.add(access);
    return send(res, 200, {access_token: access, expires_in: 3599, token_type: 'Bearer'});
  }
  send(res, 400, {error: 'unsupported_grant_type'});
}

function authorize(url, res) {
  const p = url.searchParams;
  if (p.get('client_id') !== clientId || p.get('code_challenge_method') !== 'S256' || p.get('access_type') !== 'offline' || p.get('prompt') !== 'consent' || p.get('response_type') !== 'code')
    return send(res, 400, 'bad authorization request');
  const redirect = p.get('redirect_uri') || '';
  if (!/^http:\/\/127\.0\.0\.1:\d+\/callback$/.test(redirect)) return send(res, 400, 'bad redirect_uri');
  const code = '4/' + crypto.randomBytes(12).toString('hex');
  codes.set(code, {redirect_uri: redirect, challenge: p.get('code_challenge'), scope: p.get('scope')});
  const state = control.wrongState ? 'not-the-state' : p.get('state');
  const target = redirect + '?' + new URLSearchParams({state, code, scope: p.get('scope') || ''}).toString();
  res.writeHead(302, {Location: target, 'Content-Length': 0});
  res.end();
}

async function media(req, res, f) {
  stats.media++;
  if (control.slowReplyCount > 0) {
    control.slowReplyCount--;
    await new Promise((resolve) => setTimeout(resolve, control.slowReply));
    if (res.destroyed || req.socket.destroyed) return;
  }
  const data = f.data || Buffer.alloc(0);
  let start = 0;
  let end = data.length;  // exclusive
  let status = 200;
  const headers = {'Content-Type': 'application/octet-stream'};
  const range = req.headers.range;
  if (range) {
    stats.ranges.push(range);
    const m = /^bytes=(\d+)-(\d+)$/.exec(range);
    if (!m) return send(res, 416, 'bad range');
    start = Number(m[1]);
    end = Math.min(Number(m[2]) + 1, data.length);
    status = 206;
    headers['Content-Range'] = `bytes ${start}-${end - 1}/${data.length}`;
  }
  let body = data.subarray(start, end);
  if (control.shortDownload > 0) {
    control.shortDownload--;
    body = body.subarray(0, Math.floor(body.length / 2));
  } else if (control.stallDownload > 0) {
    control.stallDownload--;
    headers['Content-Length'] = body.length;
    res.writeHead(status, headers);
    res.write(body.subarray(0, Math.floor(body.length / 2)));
    return;  // the rest never comes; the client gives up and closes
  } else if (control.holdDownload > 0) {
    control.holdDownload--;
    headers['Content-Length'] = body.length;
    const closed = new Promise((resolve) => res.once('close', resolve));  // sent, or the client left
    res.writeHead(status, headers);
    const keep = Math.max(0, body.length - 1024);
    res.write(body.subarray(0, keep));
    stats.held++;
    await new Promise((resolve) => heldReplies.push(resolve));
    if (!res.destroyed) res.end(body.subarray(keep));
    await closed;
    stats.heldEnded++;
    return;
  } else if (control.dropDownload > 0) {
    control.dropDownload--;
    headers['Content-Length'] = body.length;
    res.writeHead(status, headers);
    res.write(body.subarray(0, Math.floor(body.length / 2)), () => res.socket.destroy());
    return;
  }
  headers['Content-Length'] = body.length;
  res.writeHead(status, headers);
  res.end(body);
}

async function sessionPut(req, res, s, sid) {
  const cr = req.headers['content-range'] || '';
  const held = s.received;
  const rangeHeader = held > 0 ? {Range: `bytes=0-${held - 1}`} : {};
  let m = /^bytes \*\/(\d+)$/.exec(cr);
  if (m) {
    stats.probes++;
    await readBody(req);
    if (s.done) return send(res, 200, meta(files.get(s.done)));
    if (control.badProbeRange > 0) {
      control.badProbeRange--;
      res.writeHead(308, {Range: 'bytes=0-x', 'Content-Length': 0});
      return res.end();
    }
    res.writeHead(308, {...rangeHeader, 'Content-Length': 0});
    return res.end();
  }
  m = /^bytes (\d+)-(\d+)\/(\d+)$/.exec(cr);
  if (!m || Number(m[3]) !== s.size) { await readBody(req); return send(res, 400, 'bad Content-Range'); }
  const first = Number(m[1]);
  stats.uploadPuts++;
  stats.putOffsets.push(first);
  if (first !== held) { await readBody(req); return send(res, 400, `expected the upload to go on at ${held}, not ${first}`); }
  if (control.failSessionPutCount > 0) {
    control.failSessionPutCount--;
    await readBody(req);
    return send(res, control.failSessionPut, {error: {code: control.failSessionPut, message: 'injected session failure'}});
  }
  if (control.stallUploadCount > 0) {
    control.stallUploadCount--;
    return stalledPut(req, s, control.stallUpload);
  }
  const cut = control.cutUpload;
  control.cutUpload = 0;
  let got = 0;
  const parts = [];
  let aborted = false;
  await new Promise((resolve) => {
    req.on('data', (c) => {
      if (aborted) return;
      if (cut > 0 && got + c.length >= cut) {
        parts.push(c.subarray(0, cut - got));
        got = cut;
        aborted = true;
        const keep = Math.floor(got / CHUNK) * CHUNK;
        s.chunks.push(Buffer.concat(parts).subarray(0, keep));
        s.received += keep;
        if (control.forgetCut) sessions.delete(sid);
        req.socket.destroy();
        resolve();
        return;
      }
      parts.push(c);
      got += c.length;
    });
    req.on('end', resolve);
    req.on('error', resolve);
    req.on('close', resolve);
  });
  if (aborted) return;
  s.chunks.push(Buffer.concat(parts));
  s.received += got;
  if (s.received < s.size) {
    res.writeHead(308, {Range: `bytes=0-${s.received - 1}`, 'Content-Length': 0});
    return res.end();
  }
  const data = Buffer.concat(s.chunks).subarray(0, s.size);
  const f = storeFile(s, data);
  s.done = f.id;
  send(res, 200, meta(f));
}

// Reads `limit` bytes of a session PUT, keeps the whole chunks among them and then reads no
// more and never answers, as a server whose side of the connection hangs.
function stalledPut(req, s, limit) {
  let got = 0;
  const parts = [];
  const onData = (c) => {
    const take = Math.min(c.length, limit - got);
    parts.push(c.subarray(0, take));
    got += take;
    if (got < limit) return;
    req.off('data', onData);
    req.pause();
    const keep = Math.floor(got / CHUNK) * CHUNK;
    s.chunks.push(Buffer.concat(parts).subarray(0, keep));
    s.received += keep;
  };
  req.on('data', onData);
}

async function handle(req, res) {
  const url = new URL(req.url, `http://127.0.0.1:${port}`);
  const path = url.pathname;
  if (path === '/_control') {
    for (const [k, v] of url.searchParams) {
      if (k === 'failStatus') { const [s, n] = v.split(','); control.failStatus = Number(s); control.failCount = Number(n || 1); }
      else if (k === 'failSessionPut') { const [st, n] = v.split(','); control.failSessionPut = Number(st); control.failSessionPutCount = Number(n || 1); }
      else if (k === 'stallUpload') { const [b, n] = v.split(','); control.stallUpload = Number(b); control.stallUploadCount = Number(n || 1); }
      else if (k === 'slowReply') { const [ms, n] = v.split(','); control.slowReply = Number(ms); control.slowReplyCount = Number(n || 1); }
      else if (k === 'expireTokens') accessTokens.clear();
      else if (k === 'release') heldReplies.splice(0).forEach((resolve) => resolve());
      else control[k] = Number(v);
    }
    return send(res, 200, control);
  }
  if (path === '/_stats') return send(res, 200, {...stats, files: [...files.values()].map(meta), sessions: sessions.size});
  if (path === '/o/oauth2/v2/auth') return authorize(url, res);
  if (path === '/token' && req.method === 'POST') return token(req, res);

  const api = path.startsWith('/drive/v3');
  const upload = path.startsWith('/upload/drive/v3/files');
  const sessionMatch = /^\/upload\/session\/(\w+)$/.exec(path);
  if (sessionMatch && req.method === 'PUT') {
    const s = sessions.get(sessionMatch[1]);
    if (!s) { await readBody(req); return send(res, 404, {error: {code: 404, message: 'session not found'}}); }
    return sessionPut(req, res, s, sessionMatch[1]);
  }
  if (!api && !upload) { await readBody(req); return send(res, 404, 'not found'); }
  if (!authorized(req, res)) { await readBody(req); return; }
  if (control.failCount > 0) {
    control.failCount--;
    await readBody(req);
    return send(res, control.failStatus, {error: {code: control.failStatus, message: 'injected failure'}});
  }
  if (upload) {
    const body = await readBody(req);
    const id = path.slice('/upload/drive/v3/files'.length).replace(/^\//, '');
    const type = url.searchParams.get('uploadType');
    if (type === 'media' && req.method === 'PATCH') {
      const f = files.get(id);
      if (!f) return send(res, 404, {error: {code: 404, message: 'File not found: ' + id}});
      f.data = body;
      return send(res, 200, {id: f.id});
    }
    if (type !== 'resumable') return send(res, 400, 'unsupported uploadType');
    const size = Number(req.headers['x-upload-content-length']);
    let s;
    if (req.method === 'PATCH') {
      if (!files.has(id)) return send(res, 404, {error: {code: 404, message: 'File not found: ' + id}});
      s = {existing: id, size};
    } else {
      const m = JSON.parse(body.toString() || '{}');
      s = {name: m.name, parents: m.parents || ['root'], size};
    }
    s.chunks = [];
    s.received = 0;
    const sid = crypto.randomBytes(8).toString('hex');
    sessions.set(sid, s);
    res.writeHead(200, {Location: `http://127.0.0.1:${port}/upload/session/${sid}`, 'Content-Length': 0});
    return res.end();
  }
  const rest = path.slice('/drive/v3'.length);
  if (rest === '/about') return send(res, 200, {user: {emailAddress: 'drive-user@example.test'}});
  if (rest === '/files' && req.method === 'GET') {
    stats.list++;
    const q = url.searchParams.get('q') || '';
    stats.lastQuery = q;
    let pred;
    try { pred = parseQuery(q); } catch (e) { return send(res, 400, {error: {code: 400, message: 'Invalid Value: ' + e.message}}); }
    const all = [...files.values()].filter(pred);
    let size = Number(url.searchParams.get('pageSize') || 100);
    if (control.maxPage > 0) size = Math.min(size, control.maxPage);
    const from = Number(url.searchParams.get('pageToken') || 0);
    const page = all.slice(from, from + size);
    const out = {files: page.map(meta)};
    if (from + size < all.length) out.nextPageToken = String(from + size);
    return send(res, 200, out);
  }
  if (rest === '/files' && req.method === 'POST') {
    stats.create++;
    const m = JSON.parse((await readBody(req)).toString() || '{}');
    const f = {id: newId(), name: m.name, mimeType: m.mimeType || 'application/octet-stream', parents: m.parents || ['root'], modifiedTime: new Date().toISOString()};
    if (!f.mimeType.startsWith('application/vnd.google-apps.')) f.data = Buffer.alloc(0);  // native documents have no size
    files.set(f.id, f);
    return send(res, 200, {id: f.id});
  }
  const fm = /^\/files\/([^/]+)$/.exec(rest);
  if (fm) {
    const f = files.get(fm[1]);
    if (!f) { await readBody(req); return send(res, 404, {error: {code: 404, message: 'File not found: ' + fm[1]}}); }
    if (req.method === 'GET' && url.searchParams.get('alt') === 'media') return media(req, res, f);
    if (req.method === 'GET') return send(res, 200, meta(f));
    if (req.method === 'DELETE') { stats.deletes++; removeTree(f.id); res.writeHead(204); return res.end(); }
    if (req.method === 'PATCH') {
      stats.patches++;
      stats.lastPatch = rest + url.search;
      const m = JSON.parse((await readBody(req)).toString() || '{}');
      if (m.name) f.name = m.name;
      const add = url.searchParams.get('addParents');
      const remove = url.searchParams.get('removeParents');
      if (remove) f.parents = f.parents.filter((p) => p !== remove);
      if (add) f.parents.push(add);
      return send(res, 200, {id: f.id});
    }
  }
  await readBody(req);
  send(res, 404, {error: {code: 404, message: 'no such call'}});
}

const server = http.createServer((req, res) => {
  handle(req, res).catch((e) => { try { send(res, 500, String(e)); } catch {} });
});
server.listen(0, '127.0.0.1', () => {
  port = server.address().port;
  process.stdout.write(`listening on 127.0.0.1:${port}\n`);
});
for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, () => process.exit(0));
