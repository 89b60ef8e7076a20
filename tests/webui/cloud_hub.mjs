// A hub with hosted storage for the browser tests of the nCloud tab: the tags tests' signed-in
// hub (tagpeers.mjs: PostgreSQL, the test identity provider with alice and bob) with its objects
// in a folder and plan limits of the test's choosing, and the user's own daemon pointed at it,
// signed out (the page's sign-in signs in as that user).
//
//   const hub = await c.startCloudHub({ premium: [storage, ingress, egress] });
//   const d = await c.startCloudUser(hub, 'alice');   // its file dialog is d.pick
import fs from 'node:fs';
import path from 'node:path';
import * as h from './harness.mjs';
import * as p from './peers.mjs';
import * as tp from './tagpeers.mjs';

const oidcTool = process.env.NILVO_OIDC_TOOL_DIR || '';
export const hasOidc = () => fs.existsSync(path.join(oidcTool, 'node_modules/oidc-provider'));

export async function startCloudHub(limits, env = {}) {
  const objects = path.join(h.tempDir('objects'), 'objects');
  const hub = await tp.startTagHub({ NILVO_CLOUD_DIR: objects, NILVO_CLOUD_LIMITS: JSON.stringify(limits), ...env });
  if (!hub) throw new Error('no PostgreSQL cluster');
  hub.objects = objects;
  return hub;
}

export async function startCloudUser(hub, who, { level = 'standard', env = {} } = {}) {
  const log = path.join(h.tempDir('oidc-log'), 'browser.log');
  return p.startPeer(hub, who, {
    level,
    env: {
      NILVO_OIDC_ISSUER: hub.issuer,
      NILVO_BROWSER_CMD: path.join(oidcTool, 'open-url.sh'),
      OIDC_BROWSER_LOG: log,
      OIDC_USER: who,
      OIDC_PASSWORD: who + '-pw',
      ...env,
    },
  });
}
