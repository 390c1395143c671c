'use strict';
// The exact text of each JSON request body as the gateway builds it: key names and their case,
// their order, and the blanks, which differ between the bodies and are part of the wire text.
// A text value may carry any JSON escape (the gateway escapes quotes and backslashes in values
// from outside). The service judges every body against its form and records the verdict; it
// answers according to the parsed JSON, so a body in another layout is still served.

const STR = '"(?:[^"\\\\\\u0000-\\u001f]|\\\\.)*"';
const B64 = '"[A-Za-z0-9+/]*={0,2}"';
const DOOR = `\\{"id":[0-9]+,"name":${STR},"number":${STR},"hasAudio":true,"hasVideo":(?:true|false)\\}`;
const PICTURE = `\\{"id":${STR},"name":${STR},"number":${STR},"time":${STR}\\}`;
const list = (entry) => `(?:${entry}(?:,${entry})*)?`;

const FORMS = {
  '/login': `\\{"udid":${STR},"newDoorTan":${B64},"newLightTan":${B64}\\}`,
  '/getProvisioningData': `\\{"udid":${STR}\\}`,
  '/getImageNonce': `\\{"udid":${STR}\\}`,
  '/confirmOpenDoor': `\\{"udid":${STR}, "token":${STR}, "newdoortan":${B64} \\}`,
  '/confirmSwitchLight': `\\{"udid":${STR}, "token":${STR}, "newlighttan":${B64} \\}`,
  '/confirmDeleteImage': `\\{"udid":${STR}, "token":${STR} \\}`,
  '/confirmImagePosition': `\\{"udid":${STR}, "token":${STR} \\}`,
  '/pushDoorList': `\\{"udid":${STR}, "doors":\\[${list(DOOR)}\\]\\}`,
  '/pushImageList': `\\{"udid":${STR},"pictures":\\[${list(PICTURE)}\\]\\}`,
  '/pushImageData': `\\{"udid":${STR},"id":${STR},"content":${B64}\\}`,
};
const FORM_RE = Object.fromEntries(Object.entries(FORMS).map(([p, re]) => [p, new RegExp(`^${re}$`)]));

// A picture entry of the image list: id "UDID-NUMBER", number "**333", time "YYYY-MM-DD HH:MM:00".
function pictureEntryProblem(p, udid) {
  if (p === null || typeof p !== 'object' || Array.isArray(p)) return 'an entry is not an object';
  for (const k of ['id', 'name', 'number', 'time']) {
    if (typeof p[k] !== 'string') return `an entry lacks the text "${k}"`;
  }
  if (!p.id.startsWith(`${udid}-`) || !/^-?[0-9]+$/.test(p.id.slice(udid.length + 1))) {
    return `id ${JSON.stringify(p.id)} is not ${JSON.stringify(udid)}, '-' and a number`;
  }
  if (p.number !== '**333') return `number ${JSON.stringify(p.number)} is not "**333"`;
  if (!/^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:00$/.test(p.time)) {
    return `time ${JSON.stringify(p.time)} is not YYYY-MM-DD HH:MM:00`;
  }
  return null;
}

// The verdict on one request body: { form: true | false | null (no fixed form), why }.
function judgeBody(pathname, text, contentType) {
  const re = FORM_RE[pathname];
  if (!re) return { form: null, why: '' };
  const type = typeof contentType === 'string' ? contentType.trim() : '';
  if (type !== 'application/json') return { form: false, why: `content type ${JSON.stringify(type)}` };
  if (!re.test(text)) return { form: false, why: 'body not in the described form' };
  return { form: true, why: '' };
}

module.exports = { judgeBody, pictureEntryProblem };
