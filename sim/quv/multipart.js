'use strict';
// A small reader of multipart/form-data bodies, enough for the gateway's frame upload: each part
// with its name, optional file name, content type and raw bytes.

function boundaryOf(contentType) {
  if (typeof contentType !== 'string') return null;
  if (!/^\s*multipart\/form-data\s*;/i.test(contentType)) return null;
  const m = /;\s*boundary=(?:"([^"]+)"|([^;\s]+))/i.exec(contentType);
  return m ? (m[1] || m[2]) : null;
}

function headerParams(value) {
  const params = {};
  const re = /;\s*([A-Za-z0-9_*-]+)=(?:"((?:[^"\\]|\\.)*)"|([^;]*))/g;
  let m;
  while ((m = re.exec(value)) !== null) {
    params[m[1].toLowerCase()] = m[2] !== undefined ? m[2].replace(/\\(.)/g, '$1') : m[3].trim();
  }
  return params;
}

// Returns [{ name, filename, contentType, data }] or throws an Error naming what is wrong.
function parseMultipart(body, contentType) {
  const boundary = boundaryOf(contentType);
  if (!boundary) throw new Error('no multipart boundary in the content type');
  const delim = Buffer.from(`--${boundary}`, 'latin1');
  const parts = [];
  let pos = body.indexOf(delim);
  if (pos < 0) throw new Error('first boundary not found');
  for (;;) {
    pos += delim.length;
    if (body.subarray(pos, pos + 2).toString('latin1') === '--') return parts;
    if (body.subarray(pos, pos + 2).toString('latin1') !== '\r\n') throw new Error('malformed boundary line');
    pos += 2;
    const headEnd = body.indexOf('\r\n\r\n', pos, 'latin1');
    if (headEnd < 0) throw new Error('part headers not terminated');
    const headers = {};
    for (const line of body.subarray(pos, headEnd).toString('latin1').split('\r\n')) {
      const c = line.indexOf(':');
      if (c > 0) headers[line.slice(0, c).trim().toLowerCase()] = line.slice(c + 1).trim();
    }
    const dataStart = headEnd + 4;
    const next = body.indexOf(Buffer.concat([Buffer.from('\r\n', 'latin1'), delim]), dataStart);
    if (next < 0) throw new Error('closing boundary not found');
    const disp = headers['content-disposition'] || '';
    if (!/^form-data\b/i.test(disp)) throw new Error('part without form-data disposition');
    const params = headerParams(disp);
    parts.push({
      name: params.name ?? null,
      filename: params.filename ?? null,
      contentType: headers['content-type'] ?? null,
      data: body.subarray(dataStart, next),
    });
    pos = next + 2;
  }
}

module.exports = { parseMultipart, boundaryOf };
