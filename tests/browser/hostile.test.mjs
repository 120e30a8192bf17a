// Opens folder pages over names made to inject markup or script, in Debian's chromium behind lighttpd, for each build.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchChromium } from './lib/browser.mjs';
import { NAMES, addAddressFiles, addNamedEntries, opensByPath } from './lib/hostile.mjs';
import { repo, startServer } from './lib/server.mjs';

const windowsExe = process.env.FOLDERVIEW_EXE || join(repo, 'build-win/folderview.exe');
const builds = [
  { name: 'native build', flags: [], windows: false },
  { name: 'native build, resident (FastCGI)', flags: ['--fastcgi'], windows: false },
];
if (existsSync(windowsExe)) builds.push({ name: 'Windows build under Wine', flags: ['--windows'], windows: true });

function makeAddressTree(windows) {
  const top = mkdtempSync(join(tmpdir(), 'folderview-addresses-'));
  return { top, contents: addAddressFiles(top, windows) };
}

function makeTree(windows) {
  const top = mkdtempSync(join(tmpdir(), 'folderview-hostile-'));
  const names = NAMES.filter((n) => !windows || n.windows).map((n) => n.name);
  addNamedEntries(top, names);
  return { top, names };
}

for (const build of builds) {
  describe(`hostile names, ${build.name}`, () => {
    let server;
    let browser;
    let page;
    let tree;
    const dialogs = [];
    const errors = [];

    before(async () => {
      tree = makeTree(build.windows);
      server = await startServer([...build.flags, tree.top]);
      browser = await launchChromium();
      const context = await browser.newContext();
      context.setDefaultTimeout(120_000);
      await context.route('**/*', (route) => (new URL(route.request().url()).hostname === '127.0.0.1'
        ? route.continue() : route.abort()));
      page = await context.newPage();
      page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss().catch(() => {}); });
      page.on('pageerror', (e) => errors.push(String(e)));
    });

    after(async () => {
      await browser?.close();
      await server?.stop();
      if (tree) rmSync(tree.top, { recursive: true, force: true });
    });

    // Runs every script link of the page with select_folder replaced by a recorder; returns the
    // argument lists in link order.
    async function runLinks() {
      await page.evaluate(() => {
        window.calls = [];
        window.select_folder = (...args) => { window.calls.push(args); };
      });
      const hrefs = await page.$$eval('a[href^="javascript:"]', (as) => as.map((a) => a.getAttribute('href')));
      for (let i = 0; i < hrefs.length; i++) {
        // A click runs the link as the browser runs it: references, then percent escapes, then script.
        await page.locator('a[href^="javascript:"]').nth(i).click({ noWaitAfter: true, timeout: 30_000 });
        // A link whose script yields a string replaces the document with it.
        const state = await page.evaluate(() => ({
          pwned: window.__pwned,
          links: document.querySelectorAll('a[href^="javascript:"]').length,
        })).catch(() => assert.fail(`the link ${hrefs[i]} left the page`));
        assert.equal(state.pwned, undefined, `the link ${hrefs[i]} ran script of a name`);
        assert.equal(state.links, hrefs.length, `the link ${hrefs[i]} replaced the page`);
      }
      await page.waitForFunction((n) => window.calls.length >= n, hrefs.length, { timeout: 10_000 })
        .catch(() => {});
      return { hrefs, calls: await page.evaluate(() => window.calls) };
    }

    test('root page: nothing of a name runs, every link gives its path', async () => {
      await page.goto(server.url);
      await page.waitForLoadState('load');
      assert.equal(await page.evaluate(() => window.__pwned), undefined, 'a name ran script');
      const elements = await page.evaluate(() => [...document.querySelectorAll('*')].map((e) => e.tagName.toLowerCase()));
      for (const tag of elements) {
        assert.ok(['html', 'head', 'title', 'style', 'script', 'body', 'form', 'table', 'tbody', 'tr', 'td', 'a', 'img', 'br', 'font', 'input'].includes(tag), `element ${tag}`);
      }
      const { hrefs, calls } = await runLinks();
      assert.deepEqual(errors, [], 'script errors');
      assert.equal(calls.length, hrefs.length, 'every link called select_folder once');
      const paths = new Set(calls.map(([p]) => p));
      for (const name of tree.names) {
        assert.ok(paths.has(`\\${name}.log`), `a link carries \\${name}.log`);
        assert.ok(paths.has(`\\d${name}`), `a link carries \\d${name}`);
      }
      for (const [, flag] of calls) assert.ok(['0', '1', '2'].includes(flag), `flag ${flag}`);
      assert.equal(await page.evaluate(() => window.__pwned), undefined, 'a link ran script of a name');
      assert.deepEqual(dialogs, [], 'dialogs');
    });

    test('each folder opens by its link and shows its file', async () => {
      for (const name of tree.names.filter(opensByPath)) {
        await page.goto(server.url);
        await Promise.all([
          page.waitForNavigation(),
          page.evaluate((p) => window.select_folder(p, '0'), `\\d${name}`),
        ]);
        const { calls } = await runLinks();
        assert.ok(calls.some(([p, f]) => p === `\\d${name}\\inside.log` && f === '1'), `inside.log of d${name}`);
        assert.equal(await page.evaluate(() => window.__pwned), undefined);
      }
      assert.deepEqual(errors, [], 'script errors');
      assert.deepEqual(dialogs, [], 'dialogs');
    });
  });
}

for (const build of builds) {
  describe(`addresses of hostile names, ${build.name}`, () => {
    let server;
    let browser;
    let tree;

    before(async () => {
      tree = makeAddressTree(build.windows);
      server = await startServer([...build.flags, tree.top]);
      browser = await launchChromium();
    });

    after(async () => {
      await browser?.close();
      await server?.stop();
      if (tree) rmSync(tree.top, { recursive: true, force: true });
    });

    test('no request leaves the site, every file address stays under FILE_URL and reaches its file', async () => {
      const context = await browser.newContext();
      context.setDefaultTimeout(120_000);
      const elsewhere = [];
      await context.route('**/*', (route) => {
        const url = route.request().url();
        if (new URL(url).hostname === '127.0.0.1') return route.continue();
        elsewhere.push(url);
        return route.abort();
      });
      const page = await context.newPage();
      await page.goto(server.url);
      await page.waitForLoadState('load');
      const addresses = await page.evaluate(() => [
        ...[...document.querySelectorAll('a[href]')].filter((a) => !a.getAttribute('href').startsWith('javascript:')).map((a) => a.href),
        ...[...document.querySelectorAll('img[src]')].filter((i) => !i.getAttribute('src').includes('?IMAGE=')).map((i) => i.src),
      ]);
      assert.deepEqual(elsewhere, [], 'requests to other hosts');
      const files = [...new Set(addresses)];
      assert.equal(files.length, tree.contents.length, `one address per file: ${files.join(' ')}`);
      const reached = [];
      for (const url of files) {
        assert.ok(url.startsWith(`${server.origin}/files/`), `${url} is not under FILE_URL`);
        const reply = await page.request.get(url);
        assert.equal(reply.status(), 200, `${url} did not reach a file`);
        reached.push(await reply.text());
      }
      assert.deepEqual(reached.sort(), [...tree.contents].sort(), 'each address reaches its own file');
      await context.close();
    });
  });
}
