#!/bin/sh
# The "web browser" of the sign-in tests (NILVO_BROWSER_CMD): signs in on the URL with a real
# headless Chromium, in the background, and logs to $OIDC_BROWSER_LOG.
here=$(cd "$(dirname "$0")" && pwd)
node "$here/browser.mjs" "$1" >>"${OIDC_BROWSER_LOG:-/dev/null}" 2>&1 &
