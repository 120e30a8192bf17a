// Walks the demo tree in Debian's chromium behind lighttpd, for each browser locale and each build of the program.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchChromium } from './lib/browser.mjs';
import { repo, startServer } from './lib/server.mjs';
import { asShownIn, needsShiftJis } from './lib/sjis.mjs';
import { demo, expectedRows, fileUrl, folderPath, shortcutAddress } from './lib/tree.mjs';

const locales = (process.env.FOLDERVIEW_LOCALES || 'ja-JP,en-US').split(',');
const windowsExe = process.env.FOLDERVIEW_EXE || join(repo, 'build-win/folderview.exe');
const builds = [
  { name: 'native build', flags: [] },
  { name: 'native build, resident (FastCGI)', flags: ['--fastcgi'] },
];
if (existsSync(windowsExe)) builds.push({ name: 'Windows build under Wine', flags: ['--windows'] });
const screenshot = process.env.FOLDERVIEW_SCREENSHOT;

const japanese = /[^\x00-\x7f]/;

// The rows of the page in the browser, each with what its links and icon do.
function readRows(page) {
  return page.evaluate(() => [...document.querySelectorAll('tr')].map((tr) => {
    const cells = [...tr.cells];
    const img = tr.querySelector('img');
    const last = cells[cells.length - 1];
    const link = last.querySelector('a');
    const icon = img.getAttribute('src');
    const kind = /IMAGE=disk\.gif$/.test(icon) ? 'root'
      : /IMAGE=open\.gif$/.test(icon) ? 'path'
        : /IMAGE=folder\.gif$/.test(icon) ? 'folder' : 'file';
    return {
      kind,
      indent: cells.length === 3 ? [...cells[0].textContent].filter((c) => c === '\u3000').length : 0,
      name: link.textContent,
      href: link.getAttribute('href'),
      target: link.getAttribute('target'),
      iconHref: img.closest('a').getAttribute('href'),
      icon,
      iconLoaded: img.complete && img.naturalWidth > 0,
      sizeLine: last.querySelector('font')?.textContent ?? null,
    };
  }));
}

function opensOf(row) {
  if (/^javascript:select_folder\(.*,'1'\);$/.test(row.href)) return 'text';
  if (/^javascript:select_folder\(.*,'2'\);$/.test(row.href)) return 'address';
  if (row.target === 'TEMP_DISPLAY') return 'window';
  return 'link';
}

for (const build of builds) {
  for (const locale of locales) {
    describe(`${build.name}, browser locale ${locale}`, () => {
      let server;
      let browser;
      let context;
      let page;
      const outside = []; // addresses off this machine that the browser asked for
      const charsets = new Set();
      const textCharsets = new Set();
      const docCharsets = new Set();
      const findings = { display: [], navigate: [] };

      before(async () => {
        server = await startServer(build.flags);
        const lang = locale.replace('-', '_');
        browser = await launchChromium({
          lang: locale,
          env: { ...process.env, LANGUAGE: lang, LANG: `${lang}.UTF-8`, LC_ALL: `${lang}.UTF-8` },
        });
        context = await browser.newContext({ locale, acceptDownloads: true, viewport: { width: 900, height: 900 } });
        context.setDefaultTimeout(120_000);
        await context.route('**/*', (route) => {
          const url = new URL(route.request().url());
          if (url.hostname === '127.0.0.1') return route.continue();
          outside.push(url.href);
          return route.fulfill({ status: 200, contentType: 'text/html', body: '<title>stand-in</title>' });
        });
        // Records the addresses that the page's script opens, including those the browser cannot fetch.
        await context.addInitScript(() => {
          const open = window.open;
          window.opened = [];
          window.open = function (...args) {
            window.opened.push(args[0]);
            return open.apply(this, args);
          };
        });
        page = await context.newPage();
      });

      after(async () => {
        await browser?.close();
        await server?.stop();
      });

      async function openFolder(components) {
        if (!components.length) return page.goto(server.url);
        await page.goto(server.url);
        // The same call that a folder link makes; the browser encodes the path in the page's charset.
        await Promise.all([
          page.waitForNavigation(),
          page.evaluate((p) => window.select_folder(p, '0'), folderPath(components)),
        ]);
      }

      // Checks the page against the tree on disk; returns the rows.
      async function checkPage(components) {
        await page.waitForLoadState('load');
        const charset = await page.evaluate(() => document.characterSet);
        charsets.add(charset);
        const rows = await readRows(page);
        const want = expectedRows(components);
        const shown = (name) => asShownIn(name, charset);
        assert.deepEqual(
          rows.map(({ kind, indent, name }) => ({ kind, indent, name })),
          want.map(({ kind, indent, name }) => ({ kind, indent, name: shown(name) })),
          `rows of ${folderPath(components) || 'the root'}`,
        );
        for (const [i, w] of want.entries()) {
          if (w.kind !== 'file') continue;
          const r = rows[i];
          assert.equal(opensOf(r), w.opens, `what ${w.file} opens`);
          assert.equal(r.href, r.iconHref, `icon and name of ${w.file} link alike`);
          if (w.fileKind === 'picture') assert.equal(r.icon, r.href, `${w.file} is its own icon`);
          else assert.match(r.icon, /\?IMAGE=[^/\\]+\.gif$/, `icon of ${w.file} comes from the program`);
          assert.match(r.sizeLine, new RegExp(`\\s${w.size} Byte$`), `size of ${w.file}`);
        }
        const broken = rows.filter((r) => !r.iconLoaded).map((r) => r.icon);
        assert.deepEqual(broken, [], 'icons that did not load as images');
        for (const w of want) {
          if (japanese.test(w.name)) findings.display.push(shown(w.name) === w.name);
        }
        return rows;
      }

      async function click(index, part) {
        const row = page.locator('tr').nth(index);
        const target = part === 'icon' ? row.locator('img') : row.locator('td').last().locator('a').first();
        await Promise.all([page.waitForNavigation(), target.click()]);
      }

      function rowIndex(components, pred) {
        const i = expectedRows(components).findIndex(pred);
        assert.ok(i >= 0);
        return i;
      }

      test('the root page lists the tree', async () => {
        await page.goto(server.url);
        const rows = await checkPage([]);
        // The demo tree as the serve command lays it out: its files dated apart, not all alike.
        const dates = rows.filter((r) => r.kind === 'file').map((r) => r.sizeLine.replace(/\s\d+ Byte$/, ''));
        assert.equal(new Set(dates).size, dates.length, `dates of the files: ${dates}`);
        assert.equal(await page.title(), asShownIn('ようこそ　共有フォルダへ', await page.evaluate(() => document.characterSet)));
        if (screenshot && build.flags.length === 0 && locale === 'ja-JP') {
          await page.screenshot({ path: screenshot, fullPage: true });
        }
      });

      // Down by sub-folder names and icons in turn, then up by path rows to the given depths,
      // where depth 0 is the root row.
      const walks = [
        { down: ['ドキュメント', '表計算', '予算 & 見積', '2024年度'], up: [2, 1, 0] },
        { down: ['ソフトウェア', 'ソース'], up: [1, 0] },
        { down: ['R&D', 'prototype', 'v2'], up: [1, 0] },
        { down: ["Tom's files"], up: [0] },
        { down: ['100%'], up: [0] },
        { down: ['My Pictures', 'holiday 2024'], up: [1, 0] },
        { down: ['Résumé'], up: [0] },
      ];
      for (const { down, up } of walks) {
        test(`walks down to ${down.join('/')} and back up`, async (t) => {
          await page.goto(server.url);
          let charset = await page.evaluate(() => document.characterSet);
          if (down.some(needsShiftJis) && charset !== 'Shift_JIS') {
            // A Shift-JIS name read in another charset can hold a backslash that breaks the script call.
            findings.navigate.push(false);
            t.skip(`the page was read as ${charset}`);
            return;
          }
          let part = 0;
          const parts = ['name', 'icon'];
          for (let depth = 0; depth < down.length; depth++) {
            const here = down.slice(0, depth);
            await click(rowIndex(here, (r) => r.kind === 'folder' && r.name === down[depth]), parts[part++ % 2]);
            await checkPage(down.slice(0, depth + 1));
          }
          for (const depth of up) {
            await click(depth, parts[part++ % 2]);
            await checkPage(down.slice(0, depth));
          }
          charset = await page.evaluate(() => document.characterSet);
          if (down.some(needsShiftJis)) findings.navigate.push(charset === 'Shift_JIS');
        });
      }


      test('text files open in a new window with their exact text', async () => {
        const files = [
          ['access.log'], ['backup.bat'], ['sample.env'], ['hello.js'], ['query.sql'], ['records.dat'],
          ["Tom's files", "it's mine.log"], ['R&D', 'prototype', 'v1', 'build.bat'],
          ['ソフトウェア', 'ソース', '設定.env'], ['ソフトウェア', 'ソース', 'メイン.js'],
          ['ドキュメント', '表計算', '予算 & 見積', '2024年度', '明細.sql'], ['Résumé', 'cv.log'],
        ];
        for (const path of files) {
          const folder = path.slice(0, -1);
          const name = path.at(-1);
          await openFolder(folder);
          await checkPage(folder);
          const index = rowIndex(folder, (r) => r.file === name);
          const [popup, response] = await Promise.all([
            context.waitForEvent('page'),
            context.waitForEvent('response', (r) => r.request().method() === 'POST' && /FLAG=1/.test(r.request().postData() ?? '')),
            page.locator('tr').nth(index).locator('td').last().locator('a').click(),
          ]);
          await popup.waitForLoadState('load');
          const bytes = readFileSync(join(demo, ...path));
          assert.equal(response.status(), 200, name);
          assert.match(response.headers()['content-type'], /^text\/plain/, name);
          const [charset, text] = await popup.evaluate(() => [document.characterSet, document.body.textContent]);
          if (bytes.some((b) => b >= 0x80)) textCharsets.add(charset);
          assert.equal(text, new TextDecoder(charset).decode(bytes).replace(/\r\n/g, '\n'), `text of ${name}`);
          // The browser hands out text as it decoded it, so the bytes are asked for again,
          // with the request body the browser made.
          const again = await context.request.post(server.url, {
            headers: { 'content-type': 'application/x-www-form-urlencoded' },
            data: response.request().postDataBuffer(),
          });
          assert.deepEqual(await again.body(), bytes, `bytes of ${name}, as stored`);
          await popup.close();
        }
      });

      test('pictures and documents open from the web server in the window TEMP_DISPLAY', async () => {
        const files = [
          ['sunny.gif'], ['index.htm'], ['お知らせ.txt'], ['café.txt'], ['My Pictures', 'holiday 2024', 'beach.jpg'],
          ['ドキュメント', '議事録', '第1回 会議.htm'], ['ドキュメント', '表計算', '予算 & 見積', '2024年度', '表紙.gif'],
        ];
        let display = null;
        for (const path of files) {
          const folder = path.slice(0, -1);
          await openFolder(folder);
          await checkPage(folder);
          const index = rowIndex(folder, (r) => r.file === path.at(-1));
          const want = `${fileUrl}/${path.join('/')}`;
          const responded = context.waitForEvent('response', (r) => decodeURIComponent(new URL(r.url()).pathname) === want
            && r.request().isNavigationRequest());
          const link = page.locator('tr').nth(index).locator('td').last().locator('a');
          if (!display) {
            [display] = await Promise.all([context.waitForEvent('page'), link.click()]);
          } else {
            await link.click();
          }
          const response = await responded;
          await display.waitForURL((u) => decodeURIComponent(u.pathname) === want);
          assert.equal(response.frame().page(), display, `${want} opened in the same window`);
          const [name, charset] = await display.evaluate(() => [window.name, document.characterSet]);
          assert.equal(name, 'TEMP_DISPLAY');
          if (/\.(htm|txt)$/.test(want) && japanese.test(readFileSync(join(demo, ...path), 'latin1'))) docCharsets.add(charset);
          assert.equal(decodeURIComponent(new URL(display.url()).pathname), want);
          assert.equal(response.status(), 200, want);
          // The browser hands out text as it decoded it, so the bytes are asked for again.
          const again = await context.request.get(response.url());
          assert.deepEqual(await again.body(), readFileSync(join(demo, ...path)), `bytes of ${want}`);
        }
        assert.equal(context.pages().length, 2, 'one window for the folder pages, one for TEMP_DISPLAY');
        await display.close();
      });

      test('other files are plain links to the web server', async () => {
        const files = [
          ['manual.pdf'], ['report.docx'], ['stock.csv'], ['README'], ['no address.url'],
          ['ソフトウェア', 'インストール手順'], ['ドキュメント', '表計算', '集計表.csv'],
        ];
        for (const path of files) {
          const folder = path.slice(0, -1);
          await openFolder(folder);
          const rows = await checkPage(folder);
          const index = rowIndex(folder, (r) => r.file === path.at(-1));
          assert.equal(rows[index].target, null);
          const want = `${fileUrl}/${path.join('/')}`;
          const [request] = await Promise.all([
            page.waitForEvent('request', (r) => decodeURIComponent(new URL(r.url()).pathname) === want),
            page.locator('tr').nth(index).locator('td').last().locator('a').click(),
          ]);
          // Browsers save most of these instead of showing them; the server's answer is what counts.
          const fetched = await context.request.get(request.url());
          assert.equal(fetched.status(), 200, want);
          assert.deepEqual(await fetched.body(), readFileSync(join(demo, ...path)), `bytes of ${want}`);
        }
      });

      test('shortcuts open their address in a new window and reach nothing outside', async () => {
        const files = [['Example Site.url'], ['Secure Site.url'], ['FTP archive.url'], ['ドキュメント', '社内サイト.url']];
        for (const path of files) {
          const folder = path.slice(0, -1);
          await openFolder(folder);
          await checkPage(folder);
          const address = shortcutAddress(join(demo, ...path));
          const index = rowIndex(folder, (r) => r.file === path.at(-1));
          const before = outside.length;
          const popup = context.waitForEvent('page', { timeout: 10_000 }).catch(() => null);
          await page.locator('tr').nth(index).locator('td').last().locator('a').click();
          const opened = await popup;
          assert.deepEqual(await page.evaluate(() => window.opened.splice(0)), [address]);
          if (/^https?:/.test(address)) {
            assert.ok(opened, `a window for ${address}`);
            await opened.waitForLoadState('load');
            assert.equal(opened.url(), address);
            assert.deepEqual(outside.slice(before), [address], 'requests stopped on their way out');
          } else {
            // The browser has no FTP of its own; whatever window it opened must not have fetched anything.
            assert.deepEqual(outside.slice(before), []);
          }
          await opened?.close();
        }
      });

      test('records what the locale showed', (t) => {
        const all = (list) => (list.length ? (list.every(Boolean) ? 'yes' : 'no') : 'not seen');
        t.diagnostic(`${build.name}, ${locale}: document.characterSet ${[...charsets].join(', ')} on folder pages, `
          + `${[...textCharsets].join(', ') || 'not seen'} on Japanese text files, `
          + `${[...docCharsets].join(', ') || 'not seen'} on Japanese documents from FILE_URL; `
          + `Japanese names display correctly: ${all(findings.display)}; navigate correctly: ${all(findings.navigate)}`);
      });
    });
  }
}

// ---- Names that Shift-JIS cannot hold ----------------------------------------------------------

// A tree of such names beside Japanese ones; every text is ASCII, so every charset reads it alike.
const nameTree = mkdtempSync(join(tmpdir(), 'folderview-names-'));
const nameFiles = [
  ['café.txt'], ['cafè.txt'], ['a¥b.txt'], ['‾1−2.log'], ['😀 smile.log'], ['Ελληνικά.pdf'], ['表.log'],
  ['Résumé', 'cv.log'], ['表計算', '€.log'], ['表計算', 'été.txt'],
];
for (const [i, path] of nameFiles.entries()) {
  mkdirSync(join(nameTree, ...path.slice(0, -1)), { recursive: true });
  writeFileSync(join(nameTree, ...path), `text of file ${i + 1}\n`);
}
after(() => rmSync(nameTree, { recursive: true, force: true }));

const nameBuilds = [...builds];
const hasLocale = (name) => {
  try {
    return execFileSync('locale', ['-a'], { encoding: 'utf8' }).split('\n').some((l) => l.toLowerCase() === name);
  } catch {
    return false;
  }
};
// The Windows build once more under code page 1252, where it is there at all.
if (existsSync(windowsExe) && hasLocale('en_us.utf8')) {
  nameBuilds.push({ name: 'Windows build under Wine in code page 1252', flags: ['--windows'], env: { FOLDERVIEW_WINE_LOCALE: 'en_US.UTF-8' } });
}

for (const build of nameBuilds) {
  for (const locale of locales) {
    describe(`names outside Shift-JIS: ${build.name}, browser locale ${locale}`, () => {
      let server;
      let browser;
      let context;
      let page;
      const dialogs = [];

      before(async () => {
        server = await startServer([...build.flags, nameTree], { env: build.env });
        browser = await launchChromium({ lang: locale });
        context = await browser.newContext({ locale, acceptDownloads: true });
        context.setDefaultTimeout(120_000);
        context.on('page', (p) => p.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); }));
        page = await context.newPage();
      });

      after(async () => {
        await browser?.close();
        await server?.stop();
      });

      async function checkRows(components) {
        await page.waitForLoadState('load');
        const charset = await page.evaluate(() => document.characterSet);
        const rows = await readRows(page);
        const want = expectedRows(components, nameTree);
        assert.deepEqual(rows.map((r) => r.name), want.map((w) => asShownIn(w.name, charset)),
          `names of ${folderPath(components) || 'the root'}`);
        return { rows, want, charset };
      }

      async function clickRow(index) {
        await Promise.all([page.waitForNavigation(), page.locator('tr').nth(index).locator('td').last().locator('a').click()]);
      }

      // The root page, then the folder by a click on its row, as a user gets there.
      async function openByClick(components) {
        await page.goto(server.url);
        if (components.length) {
          await clickRow(expectedRows([], nameTree).findIndex((r) => r.kind === 'folder' && r.name === components[0]));
        }
        return checkRows(components);
      }

      test('every name is shown as written and every link opens what it names', async (t) => {
        const folders = [[], ['Résumé'], ['表計算']];
        for (const components of folders) {
          await page.goto(server.url);
          const { charset } = await checkRows([]);
          if (components.some(needsShiftJis) && charset !== 'Shift_JIS') {
            t.diagnostic(`${folderPath(components)} not walked: the page was read as ${charset}`);
            continue;
          }
          const { want } = await openByClick(components);
          for (const [i, w] of want.entries()) {
            if (w.kind !== 'file') continue;
            const { rows } = await openByClick(components);
            const path = [...components, w.file];
            const bytes = readFileSync(join(nameTree, ...path));
            const link = page.locator('tr').nth(i).locator('td').last().locator('a');
            assert.equal(opensOf(rows[i]), w.opens, `what ${w.file} opens`);
            if (w.opens === 'text') {
              const [popup] = await Promise.all([context.waitForEvent('page'), link.click()]);
              await popup.waitForLoadState('load');
              assert.equal(await popup.evaluate(() => document.body.textContent), bytes.toString('ascii'), `text of ${w.file}`);
              await popup.close();
              continue;
            }
            // Documents open in TEMP_DISPLAY, other files in place (or as a download): the address
            // asked for, as the web server decodes it, is what counts.
            const address = `${fileUrl}/${path.join('/')}`;
            const [request] = await Promise.all([
              context.waitForEvent('request', (r) => decodeURIComponent(new URL(r.url()).pathname) === address),
              link.click(),
            ]);
            const fetched = await context.request.get(request.url());
            assert.equal(fetched.status(), 200, address);
            assert.deepEqual(await fetched.body(), bytes, `bytes of ${address}`);
            for (const other of context.pages()) if (other !== page) await other.close();
          }
        }
        assert.deepEqual(dialogs, [], 'dialogs');
      });
    });
  }
}
