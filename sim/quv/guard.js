'use strict';
// Who may talk to the service's own pages and control interface (everything under /_sim/).
//
// The service listens on loopback only, but a web page of any site that the user opens can still
// send requests to 127.0.0.1: a form or a fetch of "simple" type (text/plain, a form encoding) goes
// out without asking, and a name of another site that resolves to 127.0.0.1 makes the browser treat
// the answers as that site's. Three rules shut this out:
//   - the Host header names this very service (127.0.0.1, localhost or [::1] with this port), so
//     a page reached under another name gets nothing (421);
//   - a request that changes anything carries JSON (application/json), which no page of another
//     site can send without the browser asking first (415);
//   - it does not come from a page of another origin: an Origin header, when there is one, is this
//     service's own, and the browser's Sec-Fetch-Site, when there is one, says same-origin (403).
//     The application's own buttons must come with their Origin; programs on this machine (the
//     tests' harness, curl) send neither header.

// This service as the request names it (Host, in lower case), or null when it names another one.
function ownHost(req) {
  const port = req.socket.localPort;
  const host = req.headers.host;
  if (typeof host !== 'string' || !port) return null;
  const h = host.toLowerCase();
  return [`127.0.0.1:${port}`, `localhost:${port}`, `[::1]:${port}`].includes(h) ? h : null;
}

// Whether the request comes from a page of this service's own origin. originRequired: the
// Origin header must be there (a browser sends it with every POST of a page).
function sameOrigin(req, host, { originRequired = true } = {}) {
  const origin = req.headers.origin;
  const scheme = req.socket.encrypted ? 'https' : 'http';
  if (origin === undefined) {
    if (originRequired) return false;
  } else if (typeof origin !== 'string' || origin.toLowerCase() !== `${scheme}://${host}`) {
    return false;
  }
  const site = req.headers['sec-fetch-site'];
  return site === undefined || site === 'same-origin';
}

// Whether the request body is declared as JSON.
function isJson(req) {
  return String(req.headers['content-type'] || '').split(';')[0].trim().toLowerCase() === 'application/json';
}

// The refusal of a request under the rules above, as [status, message], or null when it may pass.
// change: the request changes something (every method but GET).
function refusal(req, { change, originRequired }) {
  const host = ownHost(req);
  if (!host) return [421, 'this service answers only to its loopback address'];
  if (!change) return null;
  if (!sameOrigin(req, host, { originRequired })) return [403, 'refused: the request comes from a page of another origin'];
  if (!isJson(req)) return [415, 'send the request as application/json'];
  return null;
}

module.exports = { ownHost, sameOrigin, isJson, refusal };
