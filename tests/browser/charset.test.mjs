// Reads the root page of a tree of hostile names, sorted by size, in Debian's chromium with an English and a Japanese interface: decoded as Shift_JIS, every link reaches its file.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchChromium } from './lib/browser.mjs';
import { ADDRESS_KINDS, NAMES, addAddressFiles, addNamedEntries, opensByPath } from './lib/hostile.mjs';
import { startServer } from './lib/server.mjs';

// The Windows build is left out: these names exist only on a POSIX disk, where a name need not
// be UTF-8.
const builds = [
  { name: 'native build', flags: [] },
  { name: 'native build, resident (FastCGI)', flags: ['--fastcgi'] },
];
const interfaces = [
  { lang: 'en-US', locale: 'en-US', posix: 'en_US' },
  { lang: 'ja', locale: 'ja-JP', posix: 'ja_JP' },
];

// Names written in ISO 8859-1, as an older system left them: neither UTF-8 nor Shift-JIS. Every
// byte above 0x7F is one that Shift-JIS does not read there (a lead byte that the next byte, a
// space, does not complete), so the page carries it percent-encoded and its link stays right
// however the page is read. Each is made as each kind of file that opens by a plain link.
// (lighttpd refuses an address holding a byte from 0xF5 up, which no UTF-8 holds: none is used.)
const LATIN1_NAMES = ['café olé passé', 'Bogotá Paraná Amapá', 'touché blasé cliché', 'canapé rosé frappé',
  'soufflé sauté doré', 'à la carte voilà'];
// Rows of such names on the page. With fewer than fifty of them, chromium reads this page as
// another character set (windows-1252) where the reply does not name one, under either interface
// language; this is twice that.
const LATIN1_ROWS = 96;
// Spreads the sizes of those files, so that the size order mixes their rows with the others.
const SIZE_SPREAD = 200;
// A bound for each step in the browser, far above what one needs.
const STEP_TIMEOUT = 30_000;

// The tree: the hostile names as text files and folders (those a path can open), the address
// names as files that open by plain links, and the ISO 8859-1 names. files: the text of every file
// that a plain link opens.
function makeTree() {
  const top = mkdtempSync(join(tmpdir(), 'folderview-charset-'));
  const names = NAMES.map((n) => n.name).filter(opensByPath);
  addNamedEntries(top, names);
  const files = addAddressFiles(top, false);
  for (let i = 0; i < LATIN1_ROWS; i++) {
    const kind = ADDRESS_KINDS[i % ADDRESS_KINDS.length];
    const name = Buffer.from(`${LATIN1_NAMES[i % LATIN1_NAMES.length]} ${i}${kind}`, 'latin1');
    const content = `LATIN-1 ${i}${kind} ${'.'.repeat((i * 37) % SIZE_SPREAD)}`;
    writeFileSync(Buffer.concat([Buffer.from(`${top}/`), name]), content);
    files.push(content);
  }
  return { top, names, files };
}

const tree = makeTree();
after(() => rmSync(tree.top, { recursive: true, force: true }));

// The call each script link makes, by its address: select_folder's arguments and the order the
// link sets, recorded with select_folder replaced. The calls come in the order of the clicks.
async function scriptCalls(page) {
  const hrefs = await page.evaluate(() => {
    const form = document.FILE_SELECT;
    const order = form.SORT.value;
    window.calls = [];
    window.select_folder = (path, flag) => {
      window.calls.push([path, flag, form.SORT.value]);
      form.SORT.value = order;
    };
    const anchors = [...document.querySelectorAll('a[href^="javascript:"]')];
    for (const a of anchors) a.click();
    return anchors.map((a) => a.getAttribute('href'));
  });
  await page.waitForFunction((n) => window.calls.length >= n, hrefs.length, { timeout: STEP_TIMEOUT });
  const calls = await page.evaluate(() => window.calls);
  assert.equal(calls.length, hrefs.length, 'every script link called select_folder once');
  return new Map(hrefs.map((href, i) => [href, calls[i]]));
}

// What a page that a link led to shows: its character set, whether it is the error page, the order
// it posts on, and its link texts.
function pageState(page) {
  return page.evaluate(() => ({
    charset: document.characterSet,
    error: document.querySelector('h3') !== null || !document.forms.FILE_SELECT,
    sort: document.FILE_SELECT?.SORT?.value,
    names: [...document.querySelectorAll('a')].map((a) => a.textContent),
  }));
}

for (const build of builds) {
  describe(`character set of a page of hostile names, ${build.name}`, () => {
    let server;

    before(async () => {
      server = await startServer([...build.flags, '--setting', 'SORT_LINKS=1', tree.top]);
    });

    after(async () => {
      await server?.stop();
    });

    for (const { lang, locale, posix } of interfaces) {
      test(`a ${lang} interface reads the root page sorted by size as Shift_JIS, and every link reaches its file`, { timeout: 180_000 }, async (t) => {
        const browser = await launchChromium({
          lang,
          env: { ...process.env, LANGUAGE: posix, LANG: `${posix}.UTF-8`, LC_ALL: `${posix}.UTF-8` },
        });
        try {
          const context = await browser.newContext({ locale });
          context.setDefaultTimeout(STEP_TIMEOUT);
          const page = await context.newPage();
          const errors = [];
          const dialogs = [];
          page.on('pageerror', (e) => errors.push(String(e)));
          page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss().catch(() => {}); });
          const root = `${server.url}?SORT=size`;

          const reply = await page.goto(root);
          assert.equal(reply.headers()['content-type'], 'text/html; charset=Shift_JIS');
          const state = await pageState(page);
          assert.equal(state.charset, 'Shift_JIS');
          assert.equal(state.sort, 'size', 'the page is in the size order');
          for (const name of ['d表ソ能 予定', '表ソ能 予定.log', ...ADDRESS_KINDS.map((k) => `表ソ能 café${k}`)]) {
            assert.ok(state.names.includes(name), `${name} is shown as written`);
          }

          // Plain links: one address per file, each answered with that file's bytes.
          const addresses = [...new Set(await page.$$eval('a[href]', (as) => as.map((a) => a.href)
            .filter((href) => !href.startsWith('javascript:'))))];
          assert.equal(addresses.length, tree.files.length, 'one address per file');
          const reached = [];
          for (const url of addresses) {
            const file = await context.request.get(url);
            assert.equal(file.status(), 200, `${url} did not reach a file`);
            reached.push((await file.body()).toString('latin1'));
          }
          assert.deepEqual(reached.sort(), [...tree.files].sort(), 'each address reaches its own file');

          // Script links: each, clicked on the page, posts for the folder page or the text it names.
          const calls = await scriptCalls(page);
          const paths = [...calls.values()].map(([path]) => path);
          for (const name of tree.names) {
            assert.ok(paths.includes(`\\d${name}`), `a link posts for d${name}`);
            assert.ok(paths.includes(`\\${name}.log`), `a link posts for ${name}.log`);
          }
          for (const [href, [path, flag, sort]] of calls) {
            await page.goto(root);
            const index = await page.$$eval('a[href^="javascript:"]', (as, h) => as.findIndex((a) => a.getAttribute('href') === h), href);
            const link = page.locator('a[href^="javascript:"]').nth(index);
            if (flag === '1') {
              const [text] = await Promise.all([
                context.waitForEvent('response', (r) => r.request().method() === 'POST' && r.url().startsWith(server.url)),
                link.click(),
              ]);
              assert.equal(text.status(), 200, href);
              assert.match(text.headers()['content-type'], /^text\/plain/, `${href} answers with the text`);
              // The body as the browser holds it is decoded already: the same form, posted again,
              // gives its bytes.
              const bytes = await context.request.post(text.url(), {
                headers: { 'content-type': 'application/x-www-form-urlencoded' },
                data: text.request().postDataBuffer(),
              });
              assert.deepEqual(await bytes.body(), Buffer.from(`TEXT ${path.slice(1, -'.log'.length)}`), `${href} opens ${path}`);
              for (const other of context.pages()) if (other !== page) await other.close();
              continue;
            }
            assert.equal(flag, '0', href);
            const [folder] = await Promise.all([page.waitForNavigation(), link.click()]);
            assert.equal(folder.status(), 200, href);
            const shown = await pageState(page);
            assert.equal(shown.charset, 'Shift_JIS', href);
            assert.equal(shown.error, false, `${href} led to the error page`);
            assert.equal(shown.sort, sort, `${href} posts its order`);
            if (path === '') assert.ok(shown.names.includes('d表ソ能 予定'), `${href} shows the root`);
            else assert.ok(shown.names.includes('inside.log'), `${href} shows ${path}`);
          }
          assert.deepEqual(errors, [], 'script errors');
          assert.deepEqual(dialogs, [], 'dialogs');

          // What the same page would be read as if the reply did not name its character set.
          await page.route(root, async (route) => {
            const served = await route.fetch();
            route.fulfill({ response: served, headers: { ...served.headers(), 'content-type': 'text/html' } });
          });
          await page.goto(root);
          t.diagnostic(`${build.name}, ${lang}: without a character set, read as ${await page.evaluate(() => document.characterSet)}`);
        } finally {
          await browser.close();
        }
      });
    }
  });
}
