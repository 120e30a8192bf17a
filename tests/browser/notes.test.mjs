// Opens folders with notes made to inject markup or script, and a tree with names that HIDE hides, in Debian's chromium behind lighttpd, for each build: the notes show as text above the rows, and the hidden names leave every view.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchChromium } from './lib/browser.mjs';
import { repo, startServer } from './lib/server.mjs';
import { toSjis } from './lib/sjis.mjs';

const windowsExe = process.env.FOLDERVIEW_EXE || join(repo, 'build-win/folderview.exe');
const builds = [
  { name: 'native build', flags: [] },
  { name: 'native build, resident (FastCGI)', flags: ['--fastcgi'] },
];
if (existsSync(windowsExe)) builds.push({ name: 'Windows build under Wine', flags: ['--windows'] });
const settings = ['NOTES=README.txt;お知らせ.txt', 'HIDE=Thumbs.db;~$*;*.tmp',
  'SEARCH=1', 'JSON_LISTING=1', 'ZIP_DOWNLOAD=1'].flatMap((s) => ['--setting', s]);

// Markup and script that a note must show as text; the address the one link.
const HOSTILE = '<script>window.__pwned = 1</script></TD></TR></TABLE><b>bold</b>\n'
  + '<img src=x onerror="window.__pwned = 2"> &#0; &amp; "quoted"\n'
  + 'see https://example.com/a?b=1&c=2. and javascript:window.__pwned=3';
const NOTES = {
  // UTF-8, with a character outside code page 932.
  utf8: { name: 'README.txt', bytes: Buffer.from(`お知らせ 😀\n${HOSTILE}`, 'utf8'), text: `お知らせ 😀\n${HOSTILE}` },
  // Shift-JIS, with a lead byte that nothing completes right before "<" and before a quote.
  sjis: {
    name: 'お知らせ.txt',
    bytes: Buffer.concat([toSjis('お知らせ\r\n'), Buffer.from([0x82]), Buffer.from('<script>window.__pwned = 4</script>'),
      Buffer.from([0x82]), Buffer.from('"x\r\n'), toSjis(HOSTILE)]),
    text: `お知らせ\n\uFFFD<script>window.__pwned = 4</script>\uFFFD"x\n${HOSTILE}`,
  },
};
const HIDDEN = ['Thumbs.db', '~$report.docx', 'draft.TMP', 'cache.tmp'];
const KEPT = ['kept-report.txt', 'docs'];

function makeTree() {
  const top = mkdtempSync(join(tmpdir(), 'folderview-notes-'));
  for (const [folder, note] of Object.entries(NOTES)) {
    mkdirSync(join(top, folder, 'sub'), { recursive: true });
    writeFileSync(join(top, folder, note.name), note.bytes);
  }
  mkdirSync(join(top, 'docs'));
  mkdirSync(join(top, 'cache.tmp'));
  for (const name of ['Thumbs.db', '~$report.docx', 'draft.TMP', 'kept-report.txt', 'cache.tmp/report-below.txt',
    'docs/Thumbs.db']) writeFileSync(join(top, name), `report ${name}`);
  return top;
}

for (const build of builds) {
  describe(`notes and hidden names, ${build.name}`, () => {
    let server;
    let browser;
    let context;
    let page;
    let tree;
    const dialogs = [];
    const errors = [];

    before(async () => {
      tree = makeTree();
      server = await startServer([...build.flags, ...settings, tree]);
      browser = await launchChromium({ lang: 'ja-JP' });
      context = await browser.newContext({ locale: 'ja-JP' });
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
      if (tree) rmSync(tree, { recursive: true, force: true });
    });

    async function openFolder(name) {
      await page.goto(server.url);
      await Promise.all([page.waitForNavigation(), page.locator('a', { hasText: new RegExp(`^${name}$`) }).last().click()]);
    }

    for (const [folder, note] of Object.entries(NOTES)) {
      test(`a ${folder} note shows as text above the rows, its address the one link`, async () => {
        await openFolder(folder);
        const got = await page.$eval('td.note', (td) => ({
          text: td.textContent,
          elements: [...td.querySelectorAll('*')].map((e) => [e.tagName, e.getAttribute('href'),
            e.getAttribute('rel'), e.getAttribute('target'), e.textContent]),
          // The note stands before the first sub-folder row and the file rows.
          first: td.compareDocumentPosition(document.querySelector('img[src$="IMAGE=folder.gif"]'))
            === Node.DOCUMENT_POSITION_FOLLOWING,
          pwned: window.__pwned,
        }));
        assert.equal(got.text, note.text);
        assert.deepEqual(got.elements, [['A', 'https://example.com/a?b=1&c=2', 'noopener noreferrer', 'TEMP_DISPLAY',
          'https://example.com/a?b=1&c=2']]);
        assert.ok(got.first);
        assert.equal(got.pwned, undefined);
        // The note keeps its line ends, and stays a file row.
        const lines = await page.$eval('td.note', (td) => td.getClientRects()[0].height);
        assert.ok(lines > 3 * 12, `a note of several lines is ${lines}px high`);
        assert.equal(await page.locator('a', { hasText: note.name }).count(), 1);
        assert.deepEqual(dialogs, []);
        assert.deepEqual(errors, []);
      });
    }

    test('hidden names leave the page, the search, the JSON listing, the download and the text reply', async () => {
      const shown = async () => page.$$eval('a', (as) => as.map((a) => a.textContent));
      await page.goto(server.url);
      const top = await shown();
      for (const name of KEPT) assert.ok(top.includes(name), name);
      for (const name of HIDDEN) assert.ok(!top.includes(name), name);
      await openFolder('docs');
      assert.ok(!(await shown()).includes('Thumbs.db'));

      await page.goto(server.url);
      await page.fill('input[name="FIND"]', 'report');
      await Promise.all([page.waitForNavigation(), page.locator('input[type="SUBMIT"]').click()]);
      assert.deepEqual((await shown()).filter((t) => /report/.test(t)), ['kept-report.txt']);

      const post = (form) => context.request.post(server.url, { form });
      const listing = await (await post({ SELECT_PATH: '', FORMAT: 'json' })).json();
      assert.deepEqual(listing.entries.map((e) => e.name).sort(), ['docs', 'kept-report.txt', 'sjis', 'utf8']);
      const archive = await (await post({ SELECT_PATH: '', FORMAT: 'zip' })).body();
      for (const name of KEPT) assert.ok(archive.includes(name), name);
      for (const name of HIDDEN) assert.ok(!archive.includes(name), name);
      assert.ok(!archive.includes('report-below'));

      const text = async (path) => (await post({ SELECT_PATH: path, FLAG: '1' })).text();
      assert.equal(await text('\\kept-report.txt'), 'report kept-report.txt');
      for (const path of ['\\Thumbs.db', '\\docs\\Thumbs.db', '\\cache.tmp\\report-below.txt']) {
        assert.doesNotMatch(await text(path), /report/, path);
      }
      assert.deepEqual(errors, []);
    });
  });
}
