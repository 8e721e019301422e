#!/usr/bin/env node
'use strict';
// The user's browser in the Linux sign-in tests, run by xdg-open as $BROWSER with one URL. It
// follows the sign-in flow over HTTP as a browser does (redirects; a page's form posted with a
// user name) and, when the flow redirects to a URL of another scheme, hands that URL to the
// desktop with xdg-open, as a browser hands over an external scheme. A URL that is not HTTP it
// cannot open (exit 1). Each step is appended to $NORVI_TEST_BROWSER_LOG.
const { execFile } = require('node:child_process');
const fs = require('node:fs');

function log(line) {
  fs.appendFileSync(process.env.NORVI_TEST_BROWSER_LOG, `${line}\n`);
}

function handOver(url) {
  return new Promise((resolve) => {
    execFile('xdg-open', [url], (error) => {
      const status = error ? error.code : 0;
      log(`xdg-open ${status}`);
      resolve(status === 0 ? 0 : 1);
    });
  });
}

async function browse(start) {
  let next = { url: start, init: { method: 'GET' } };
  for (let step = 0; step < 10; step += 1) {
    if (!/^https?:/.test(next.url)) {
      log(`external ${next.url}`);
      return handOver(next.url);
    }
    log(`${next.init.method} ${next.url}`);
    const response = await fetch(next.url, { ...next.init, redirect: 'manual' });
    if (response.status >= 300 && response.status < 400) {
      next = { url: new URL(response.headers.get('location'), next.url).href, init: { method: 'GET' } };
      continue;
    }
    const page = await response.text();
    const form = /<form method="post" action="([^"]*)">/.exec(page);
    if (!form) throw new Error(`${next.url} answered ${response.status} without a form`);
    const fields = new URLSearchParams();
    for (const [, name, value] of page.matchAll(/<input type="hidden" name="([^"]*)" value="([^"]*)">/g)) {
      fields.set(name, value);
    }
    fields.set('user', 'ada');
    next = {
      url: new URL(form[1], next.url).href,
      init: {
        method: 'POST',
        body: fields.toString(),
        headers: { 'content-type': 'application/x-www-form-urlencoded' },
      },
    };
  }
  throw new Error('the flow did not end in ten steps');
}

const url = process.argv[2] ?? '';
if (!/^https?:/.test(url)) {
  log(`cannot open ${url}`);
  process.exit(1);
}
browse(url).then(
  (status) => process.exit(status),
  (error) => {
    log(`failed ${error.message}`);
    process.exit(1);
  },
);
