// The service decides whether TANs roll and secrets count by reading its answer the way the
// gateway reads it; these are the gateway's reading rules.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import view from './gateway_view.js';

test('result code as the gateway reads it', () => {
  const cases = [
    ['{"statuscode":0,"sts":"x"}', 0],
    ['{"statuscode":-7}', -7],
    ['{"statuscode" : "-22"}', -22],          // quoted, blanks around the colon
    ['{"statuscode":"ok"}', 0],                // a word counts as 0
    ['{"code":0}', null],                      // no result code at all
    ['{"statuscode":', null],                  // nothing after the key
    ['{"a":"statuscode1","statuscode":-1}', 1], // the first occurrence counts, even inside a value
  ];
  for (const [text, code] of cases) assert.equal(view.statusCode(text), code, text);
});

test('text values as the gateway reads them', () => {
  const cases = [
    ['{"statuscode":0,"sts":"abc="}', 'sts', 'abc='],
    ['{"statuscode":0,"hosts":"h","sts":"abc="}', 'sts', 'h'], // key found inside another key
    ['{"imagepos":5,"x":"y"}', 'imagepos', '5,'],             // unquoted: up to the next quote
    ['{"statuscode":0}', 'newimagenonce', ''],
    ['{"newimagenonce":"123', 'newimagenonce', ''],            // no closing quote
  ];
  for (const [text, key, value] of cases) assert.equal(view.readString(text, key), value, `${key} in ${text}`);
});
