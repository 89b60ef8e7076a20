// OpenID Connect provider for the sign-in tests, on plain http:// on loopback.
//
//   node provider.mjs            (settings in the environment, all optional)
//     OIDC_PORT          port on 127.0.0.1 (0: any; the chosen port is printed)
//     OIDC_CLIENT_ID     the native public client (default "nilvo-native")
//     OIDC_AUDIENCE      audience of the JWT access tokens (default "urn:nilvo:hub")
//     OIDC_ACCESS_TTL    access-token lifetime in seconds (default 40)
//     OIDC_ACCOUNTS      JSON list of {sub, username, password, email, plan}
//     OIDC_ACTION_STATUS what an account action (kc_action) reports back (default "success")
//
// Prints "listening <issuer>" on standard output once it serves. Test routes:
//   POST /test/revoke-all        revokes every refresh token issued so far
//   POST /test/action-status?value=V  what later account actions report ("none": no status)
//
// The login and consent pages are plain forms (ids "username", "password", button "submit");
// prompt=select_account asks for the login form again, as an account chooser would.
import http from 'node:http';
import Provider from 'oidc-provider';

const port = Number(process.env.OIDC_PORT || 0);
const clientId = process.env.OIDC_CLIENT_ID || 'nilvo-native';
const audience = process.env.OIDC_AUDIENCE || 'urn:nilvo:hub';
const accessTtl = Number(process.env.OIDC_ACCESS_TTL || 40);
let actionStatus = process.env.OIDC_ACTION_STATUS || 'success';
const accounts = JSON.parse(process.env.OIDC_ACCOUNTS ||
  '[{"sub":"user-1","username":"alice","password":"alice-pw","email":"alice@example.test","plan":"premium"}]');

const issued = new Set();  // refresh-token ids, for /test/revoke-all

function startProvider(issuer) {
  const provider = new Provider(issuer, {
    clients: [{
      client_id: clientId,
      application_type: 'native',
      token_endpoint_auth_method: 'none',
      redirect_uris: ['http://127.0.0.1/callback'],
      grant_types: ['authorization_code', 'refresh_token', 'urn:ietf:params:oauth:grant-type:device_code'],
      response_types: ['code'],
    }],
    scopes: ['openid', 'profile', 'email', 'offline_access'],
    claims: { openid: ['sub'], profile: ['preferred_username', 'plan'], email: ['email'] },
    extraParams: ['kc_action', 'kc_idp_hint'],
    pkce: { required: () => true },
    features: {
      devInteractions: { enabled: false },
      deviceFlow: { enabled: true },
      revocation: { enabled: true },
      resourceIndicators: {
        enabled: true,
        defaultResource: () => audience,
        useGrantedResource: () => true,
        getResourceServerInfo: () => ({
          scope: 'openid profile email offline_access',
          audience,
          accessTokenTTL: accessTtl,
          accessTokenFormat: 'jwt',
          jwt: { sign: { alg: 'RS256' } },
        }),
      },
    },
    issueRefreshToken: async (ctx, client) => client.grantTypeAllowed('refresh_token'),
    ttl: { AccessToken: accessTtl, RefreshToken: 86400, DeviceCode: 600, IdToken: 3600, Grant: 86400 },
    async extraTokenClaims(ctx, token) {
      const account = accounts.find((a) => a.sub === token.accountId);
      if (!account) return undefined;
      return { preferred_username: account.username, email: account.email, plan: account.plan };
    },
    async findAccount(ctx, sub) {
      const account = accounts.find((a) => a.sub === sub);
      if (!account) return undefined;
      return {
        accountId: sub,
        async claims() {
          return { sub, preferred_username: account.username, email: account.email, plan: account.plan };
        },
      };
    },
    interactions: { url: (ctx, interaction) => `/interaction/${interaction.uid}` },
  });
  provider.proxy = false;
  provider.on('refresh_token.saved', (token) => issued.add(token.jti));
  provider.on('grant.success', async (ctx) => {
    const rt = ctx.oidc.entities.RefreshToken;
    if (rt) issued.add(rt.jti);
  });
  // An account action reports its status on the redirect, as the service's identity server does.
  provider.use(async (ctx, next) => {
    await next();
    const location = ctx.response.get('location');
    const action = ctx.oidc?.params?.kc_action;
    if (action && actionStatus !== 'none' && location && location.startsWith('http://127.0.0.1:') && location.includes('/callback?')) {
      ctx.response.set('location', `${location}&kc_action_status=${encodeURIComponent(actionStatus)}`);
    }
  });
  return provider;
}

function page(title, body) {
  return `<!doctype html><meta charset=utf-8><title>${title}</title><body><h1>${title}</h1>${body}</body>`;
}

function readForm(req) {
  return new Promise((resolve) => {
    let data = '';
    req.on('data', (c) => { data += c; });
    req.on('end', () => resolve(new URLSearchParams(data)));
  });
}

async function interaction(provider, req, res, uid, action) {
  const details = await provider.interactionDetails(req, res);
  const { prompt, params } = details;
  if (req.method === 'GET') {
    res.setHeader('content-type', 'text/html; charset=utf-8');
    if (prompt.name === 'login') {
      res.end(page('Sign in', `<form method=post action="/interaction/${uid}/login">
        <input id=username name=username><input id=password name=password type=password>
        <button id=submit type=submit>Sign in</button></form>`));
    } else {
      res.end(page('Allow access', `<form method=post action="/interaction/${uid}/confirm">
        <button id=submit type=submit>Allow</button></form>`));
    }
    return;
  }
  const form = await readForm(req);
  if (action === 'login') {
    const account = accounts.find((a) => a.username === form.get('username') && a.password === form.get('password'));
    if (!account) {
      res.statusCode = 200;
      res.setHeader('content-type', 'text/html; charset=utf-8');
      res.end(page('Sign in failed', `<a href="/interaction/${uid}">again</a>`));
      return;
    }
    await provider.interactionFinished(req, res, { login: { accountId: account.sub } }, { mergeWithLastSubmission: false });
    return;
  }
  let grant = details.grantId ? await provider.Grant.find(details.grantId) : undefined;
  if (!grant) grant = new provider.Grant({ accountId: details.session.accountId, clientId: params.client_id });
  const missing = prompt.details;
  if (missing.missingOIDCScope) grant.addOIDCScope(missing.missingOIDCScope.join(' '));
  if (missing.missingOIDCClaims) grant.addOIDCClaims(missing.missingOIDCClaims);
  if (missing.missingResourceScopes) {
    for (const [indicator, scopes] of Object.entries(missing.missingResourceScopes)) {
      grant.addResourceScope(indicator, scopes.join(' '));
    }
  }
  const grantId = await grant.save();
  await provider.interactionFinished(req, res, { consent: { grantId } }, { mergeWithLastSubmission: true });
}

const server = http.createServer();
server.listen(port, '127.0.0.1', () => {
  const issuer = `http://127.0.0.1:${server.address().port}`;
  const provider = startProvider(issuer);
  const handler = provider.callback();
  server.on('request', async (req, res) => {
    try {
      const url = new URL(req.url, issuer);
      const m = url.pathname.match(/^\/interaction\/([^/]+)(?:\/(login|confirm))?$/);
      if (m) return await interaction(provider, req, res, m[1], m[2]);
      if (url.pathname === '/test/revoke-all' && req.method === 'POST') {
        for (const jti of issued) {
          const token = await provider.RefreshToken.find(jti);
          if (token) await token.destroy();
        }
        res.end('revoked');
        return;
      }
      if (url.pathname === '/test/action-status' && req.method === 'POST') {
        actionStatus = url.searchParams.get('value') || 'success';
        res.end(actionStatus);
        return;
      }
      if (url.pathname === '/auth' && url.searchParams.get('prompt') === 'select_account') {
        url.searchParams.set('prompt', 'login');
        req.url = url.pathname + url.search;
      }
      return handler(req, res);
    } catch (e) {
      res.statusCode = 500;
      res.end(String(e && e.message));
    }
  });
  console.log(`listening ${issuer}`);
});
