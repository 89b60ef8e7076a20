#!/bin/sh
# The "web browser" of the Drive sign-in tests (NILVO_BROWSER_CMD): fetches the authorization
# URL, follows the fake's redirect to the loopback callback, in the background, and appends the
# page it ends on to $DRIVE_BROWSER_LOG.
curl -sS -L --max-redirs 3 --max-time 30 "$1" >>"${DRIVE_BROWSER_LOG:-/dev/null}" 2>&1 &
