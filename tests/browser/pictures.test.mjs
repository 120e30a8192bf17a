// Opens a folder's picture view in Debian's chromium behind lighttpd, for each build: the grid loads its thumbnails lazily as the page scrolls, a second visit costs no reply body and, with the disk cache, no decode; hostile names keep their text and links in the grid.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchChromium } from './lib/browser.mjs';
import { NAMES } from './lib/hostile.mjs';
import { repo, startServer } from './lib/server.mjs';

const windowsExe = process.env.FOLDERVIEW_EXE || join(repo, 'build-win/folderview.exe');
const builds = [
  { name: 'native build', flags: [], windows: false },
  { name: 'native build, resident (FastCGI)', flags: ['--fastcgi'], windows: false },
];
if (existsSync(windowsExe)) builds.push({ name: 'Windows build under Wine', flags: ['--windows'], windows: true });
const VIEW_LINK = 'このフォルダの画像を一覧で表示';
const PICTURES = 200;

// A folder of 200 pictures of a camera's aspect, and one of pictures with hostile names.
function makeTree(windows) {
  const top = mkdtempSync(join(tmpdir(), 'folderview-pictures-'));
  const one = join(top, 'one.jpg');
  execFileSync('convert', ['-size', '800x600', 'gradient:#d04020-#2040d0', '-quality', '85', one]);
  mkdirSync(join(top, 'album'));
  for (let i = 0; i < PICTURES; i++) copyFileSync(one, join(top, 'album', `photo ${String(i).padStart(3, '0')}.jpg`));
  mkdirSync(join(top, 'hostile'));
  const names = NAMES.filter((n) => !windows || n.windows).map((n) => `${n.name}.jpg`);
  for (const name of names) copyFileSync(one, join(top, 'hostile', name));
  writeFileSync(join(top, 'hostile', 'notes.txt'), 'not a picture');
  rmSync(one);
  return { top, names };
}

for (const build of builds) {
  describe(`picture view, ${build.name}`, () => {
    let tree;
    let browser;
    const servers = [];
    const cache = mkdtempSync(join(tmpdir(), 'folderview-thumb-cache-'));

    before(async () => {
      tree = makeTree(build.windows);
      browser = await launchChromium({ lang: 'ja-JP' });
    });

    after(async () => {
      await browser?.close();
      for (const server of servers) await server.stop();
      if (tree) rmSync(tree.top, { recursive: true, force: true });
      rmSync(cache, { recursive: true, force: true });
    });

    async function serve(settings) {
      const server = await startServer([...build.flags,
        ...settings.flatMap((s) => ['--setting', s]), tree.top]);
      servers.push(server);
      return server;
    }

    // A visit of the picture view of a folder, reached by the folder page's link, in a browser of
    // its own (a context: its own cache) or again in one; each thumbnail request and response is
    // recorded as it comes.
    async function openView(server, folder, context = null) {
      context ??= await browser.newContext({ locale: 'ja-JP', viewport: { width: 800, height: 600 } });
      context.setDefaultTimeout(120_000);
      const seen = { requested: [], responses: [] };
      const page = await context.newPage();
      const cdp = await context.newCDPSession(page);
      await cdp.send('Network.enable');
      cdp.on('Network.responseReceived', (e) => {
        if (e.response.url.includes('THUMB=')) {
          seen.responses.push({ url: e.response.url, status: e.response.status,
            cached: e.response.fromDiskCache || e.response.fromMemoryCache });
        }
      });
      page.on('request', (r) => { if (r.url().includes('THUMB=')) seen.requested.push(r.url()); });
      await page.goto(server.url);
      await Promise.all([page.waitForNavigation(), page.locator('a', { hasText: new RegExp(`^${folder}$`) }).last().click()]);
      await Promise.all([page.waitForNavigation(), page.locator('a', { hasText: VIEW_LINK }).click()]);
      return { context, page, seen };
    }

    // Scrolls to the end by steps, and waits until every thumbnail has come.
    async function scrollToEnd(page) {
      for (let y = 0; y < 40; y++) {
        await page.mouse.wheel(0, 600);
        await page.waitForTimeout(100);
      }
      await page.waitForFunction(() => [...document.images].filter((i) => i.src.includes('THUMB='))
        .every((i) => i.complete && i.naturalWidth > 0));
    }

    test('thumbnails load as they scroll into view; a second visit costs nothing', async () => {
      const server = await serve(['THUMBNAILS=1', `THUMB_CACHE=${build.windows ? 'Z:' + cache.replace(/\//g, '\\') : cache}`]);
      const { context, page, seen } = await openView(server, 'album');
      const order = await page.$$eval('img[loading="lazy"]', (imgs) => imgs.map((i) => i.currentSrc || i.src));
      assert.equal(order.length, PICTURES);
      const inView = await page.$$eval('img[loading="lazy"]', (imgs) => imgs.filter((i) => {
        const r = i.getBoundingClientRect();
        return r.top < window.innerHeight && r.bottom > 0;
      }).length);
      await page.waitForFunction((n) => [...document.images].filter((i) => i.complete && i.naturalWidth > 0
        && i.src.includes('THUMB=')).length >= n, inView);
      await page.waitForTimeout(500);  // any further request the page would make unasked
      const first = seen.requested.length;
      assert.ok(first >= inView, `the ${inView} thumbnails in view are asked for (${first} were)`);
      assert.ok(first < PICTURES, `those far below are not asked for before the page scrolls (${first} of ${PICTURES} were)`);
      const wanted = new Set(order.slice(0, first).map((u) => new URL(u).searchParams.get('THUMB')));
      for (const url of seen.requested) assert.ok(wanted.has(new URL(url).searchParams.get('THUMB')), 'in the page\'s order, from the top');
      await scrollToEnd(page);
      assert.equal(new Set(seen.requested).size, PICTURES);
      for (const r of seen.responses) assert.equal(r.status, 200);
      const entries = () => readdirSync(cache).sort().map((n) => `${n} ${statSync(join(cache, n)).mtimeMs}`);
      const made = entries();
      assert.equal(made.length, PICTURES, 'one entry a picture');

      // The same browser again: every thumbnail from its cache or a 304, no body sent again.
      const again = await openView(server, 'album', context);
      await scrollToEnd(again.page);
      assert.equal(again.seen.responses.length, PICTURES);
      for (const r of again.seen.responses) assert.ok(r.cached || r.status === 304, `second visit: ${JSON.stringify(r)}`);
      await context.close();

      // Another browser: its thumbnails come from the disk cache, with no decode (no entry made or
      // written again).
      const other = await openView(server, 'album');
      await scrollToEnd(other.page);
      assert.equal(new Set(other.seen.requested).size, PICTURES);
      assert.deepEqual(entries(), made);
      await other.context.close();
    });

    test('hostile names keep their text and links in the grid', async () => {
      const server = await serve(['THUMBNAILS=1']);
      const { context, page } = await openView(server, 'hostile');
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      const cells = await page.$$eval('img[loading="lazy"]', (imgs) => imgs.map((img) => {
        const cell = img.closest('div');
        const link = cell.querySelector('font a');
        return { name: link.textContent, href: link.href, picture: img.closest('a').href, thumb: img.src };
      }));
      assert.deepEqual(cells.map((c) => c.name).sort(), [...tree.names].sort());
      const bytes = readFileSync(join(tree.top, 'hostile', tree.names[0]));
      for (const cell of cells) {
        assert.equal(cell.picture, cell.href);
        const r = await fetch(cell.href);
        assert.deepEqual(Buffer.from(await r.arrayBuffer()), bytes, `${cell.name}: its link reaches the picture`);
        const t = await fetch(cell.thumb);
        assert.ok(['image/jpeg', 'image/gif'].includes(t.headers.get('content-type')), `${cell.name}: a thumbnail or the icon`);
      }
      await context.close();
    });
  });
}
