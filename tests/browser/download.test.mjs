// Downloads a folder as a zip by its link in Debian's chromium behind lighttpd, for each build; the page has no link where the setting is off.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchChromium } from './lib/browser.mjs';
import { repo, startServer } from './lib/server.mjs';

const windowsExe = process.env.FOLDERVIEW_EXE || join(repo, 'build-win/folderview.exe');
const builds = [
  { name: 'native build', flags: [] },
  { name: 'native build, resident (FastCGI)', flags: ['--fastcgi'] },
];
if (existsSync(windowsExe)) builds.push({ name: 'Windows build under Wine', flags: ['--windows'] });
const LINK = 'このフォルダをZIPでダウンロード';

// A folder with a Japanese name, a file whose name ends in 0x5C in Shift-JIS, an empty folder.
const FILES = { '報告/表.txt': '表 ends in 0x5C', '報告/sub/a.bin': 'x'.repeat(70000) };

function makeTree() {
  const top = mkdtempSync(join(tmpdir(), 'folderview-download-'));
  for (const [name, text] of Object.entries(FILES)) {
    mkdirSync(join(top, name, '..'), { recursive: true });
    writeFileSync(join(top, name), text);
  }
  mkdirSync(join(top, '報告', 'empty'));
  return top;
}

// The entries of a zip and each file's bytes, as Python's zipfile reads them.
function readZip(path) {
  const script = 'import json,sys,zipfile\n'
    + 'z=zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None\n'
    + 'print(json.dumps({i.filename: None if i.is_dir() else z.read(i).decode() for i in z.infolist()}))';
  return JSON.parse(execFileSync('python3', ['-c', script, path], { encoding: 'utf8' }));
}

for (const build of builds) {
  describe(`folder download, ${build.name}`, () => {
    let tree;
    let browser;
    const servers = [];
    const downloads = mkdtempSync(join(tmpdir(), 'folderview-downloaded-'));

    before(async () => {
      tree = makeTree();
      browser = await launchChromium({ lang: 'ja-JP' });
    });

    after(async () => {
      await browser?.close();
      for (const server of servers) await server.stop();
      if (tree) rmSync(tree, { recursive: true, force: true });
      rmSync(downloads, { recursive: true, force: true });
    });

    async function open(settings) {
      const server = await startServer([...build.flags,
        ...settings.flatMap((s) => ['--setting', s]), tree]);
      servers.push(server);
      const context = await browser.newContext({ locale: 'ja-JP', acceptDownloads: true });
      context.setDefaultTimeout(120_000);
      const page = await context.newPage();
      await page.goto(server.url);
      await Promise.all([page.waitForNavigation(),
        page.locator('a', { hasText: /^報告$/ }).last().click()]);
      return page;
    }

    test('a click on the link downloads the folder, byte for byte', async () => {
      const page = await open(['ZIP_DOWNLOAD=1']);
      const [download] = await Promise.all([
        page.waitForEvent('download'),
        page.locator('a', { hasText: LINK }).click(),
      ]);
      assert.equal(download.suggestedFilename(), '報告.zip');
      const saved = join(downloads, `${build.flags.join('') || 'cgi'}.zip`);
      await download.saveAs(saved);
      assert.equal(await download.failure(), null);
      assert.deepEqual(readZip(saved), {
        'sub/': null, 'empty/': null, '表.txt': FILES['報告/表.txt'],
        'sub/a.bin': FILES['報告/sub/a.bin'],
      });
      // The page stays where it was.
      assert.match(await page.textContent('body'), /表\.txt/);
    });

    test('without the setting the page has no link', async () => {
      const page = await open([]);
      assert.equal(await page.locator('a', { hasText: LINK }).count(), 0);
      assert.equal(await page.locator('form[name="ZIP_SELECT"]').count(), 0);
    });
  });
}
