'use strict';
// Opens a node's page in Debian's chromium, searches a word that a second node shares, starts
// the download from the page and waits until the page shows it complete; pages through a cache
// longer than a page and sees a new entry arrive without a reload.
// Usage: node page-test.js PATH/TO/mivel-node [SCREENSHOT.png]

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');
const puppeteer = require('puppeteer-core');

const binary = path.resolve(process.argv[2]);
const screenshot = process.argv[3];
const CHROMIUM = '/usr/bin/chromium';
const TIMEOUT_MS = 90000;

// A loopback port below the system's ephemeral range, so no outgoing connection takes it first.
async function freePort() {
  for (;;) {
    const port = 20000 + crypto.randomInt(12000);
    const free = await new Promise((resolve) => {
      const server = net.createServer();
      server.on('error', () => resolve(false));
      server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
    });
    if (free) return port;
  }
}

// Waits for the condition, looking again every step; fails after the time-out.
async function eventually(what, condition, timeoutMs = TIMEOUT_MS, stepMs = 200) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await new Promise((resolve) => setTimeout(resolve, stepMs));
  }
}

class Node {
  constructor(root, name, port, peers) {
    this.folder = path.join(root, name);
    this.port = port;
    this.peers = peers;
    fs.mkdirSync(path.join(this.folder, 'up'), { recursive: true });
  }

  start() {
    const list = this.peers.map((p) =>
      execFileSync(binary, ['--address-string', '127.0.0.1:' + p]).toString().trim());
    fs.writeFileSync(path.join(this.folder, 'Noderef.txt'), list.map((l) => l + '\n').join(''));
    this.output = '';
    this.process = spawn(binary,
      ['--dir', this.folder, '--address', '127.0.0.1', '--port', String(this.port), '--http', '0'],
      { cwd: this.folder, stdio: ['pipe', 'pipe', 'pipe'] });
    this.process.stdout.on('data', (d) => { this.output += d; });
    this.process.stderr.on('data', (d) => { this.output += d; });
    this.exited = new Promise((resolve) => this.process.on('exit', resolve));
    return eventually('the web page of ' + this.folder, () => {
      const match = /web page: (http:\/\/127\.0\.0\.1:(\d+)\/#token=([0-9a-f]{64}))/.exec(this.output);
      if (match) [, this.url, this.webPort, this.token] = match;
      return match;
    });
  }

  async stop() {
    this.process.stdin.write('quit\n');
    let timer;
    const hung = new Promise((resolve) => { timer = setTimeout(() => resolve('hung'), 60000); });
    const code = await Promise.race([this.exited, hung]);
    // A pending timer would keep this process alive long after the test.
    clearTimeout(timer);
    if (code !== 0) throw new Error(this.folder + ' ended with ' + code + '\n' + this.output);
  }

  async api(route) {
    const response = await fetch('http://127.0.0.1:' + this.webPort + '/api/' + route,
      { headers: { Authorization: 'Bearer ' + this.token } });
    return response.json();
  }
}

async function main() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'mivel-page-'));
  const nodes = [];
  let browser;
  try {
    const portA = await freePort();
    let portB = await freePort();
    while (portB === portA) portB = await freePort();
    const b = new Node(root, 'b', portB, []);
    const a = new Node(root, 'a', portA, [portB]);
    nodes.push(b, a);
    await b.start();
    // Files of the receiving node's own, more than a page of its cache at 20 rows a page.
    const FILLER = 25;
    for (let i = 1; i <= FILLER; ++i) {
      fs.writeFileSync(path.join(b.folder, 'up', 'page ' + String(i).padStart(2, '0') + '.bin'),
        crypto.randomBytes(1000 * i + 1));
    }
    await a.start();

    const content = crypto.randomBytes(300000);
    const name = 'ライブ concert 音源.ogg';
    fs.writeFileSync(path.join(a.folder, 'up', name), content);
    await eventually('the shared file in the cache', async () => {
      const rows = (await a.api('cache')).cache;
      return rows.length === 1 && rows[0].complete;
    });
    // A node announces its files when it starts.
    await a.stop();
    await a.start();

    browser = await puppeteer.launch({
      executablePath: CHROMIUM,
      headless: true,
      userDataDir: path.join(root, 'chromium'),
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    const page = await browser.newPage();
    await page.setViewport({ width: 420, height: 820 });
    await page.goto(b.url);
    // The token leaves the address bar once the page has it.
    await page.waitForFunction(() => !location.hash && sessionStorage.getItem('mivel-token'));

    await page.type('#search-words', 'concert');
    await page.click('#search-form button[type=submit]');
    const action = '#keys tbody tr td.actions button';
    await page.waitForSelector(action, { timeout: TIMEOUT_MS });
    const shown = await page.$eval('#keys tbody tr td.name', (td) => td.textContent);
    if (shown !== name) throw new Error('the search shows ' + shown);
    if (await page.$eval('#hits', (p) => p.textContent) !== 'hit(1)') throw new Error('hit count');
    // Found and clicked in one turn of the page: the list may be drawn anew between two calls.
    await page.$eval(action, (button) => button.click());

    await page.click('#tabs button[data-view=downloads]');
    await page.waitForFunction(
      () => [...document.querySelectorAll('#downloads tbody tr')]
        .some((tr) => tr.querySelector('td.state').textContent === '完了'),
      { timeout: TIMEOUT_MS });
    const file = path.join(b.folder, 'down', name);
    await eventually('the downloaded file', () => fs.existsSync(file) &&
      fs.readFileSync(file).equals(content));
    // The event stream has delivered the node's lines into the page.
    await page.waitForFunction(() => document.querySelectorAll('#events li').length > 0);
    if (screenshot) await page.screenshot({ path: screenshot, fullPage: true });

    // Paging: 20 rows a page through the receiving node's cache, its own files and the download.
    await eventually('the filler files in the cache', async () => {
      const rows = (await b.api('cache?limit=1000')).cache;
      return rows.length === FILLER + 1 && rows.every((row) => row.complete);
    });
    const all = (await b.api('cache?limit=1000')).cache.map((row) => row.name).sort();
    await page.evaluate(() => { window.notReloaded = true; });
    await page.select('#page-rows', '20');
    await page.click('#tabs button[data-view=cache]');
    // The pager is made with the list's first answer.
    const range = () => page.$$eval('#cache-pager .range', (spans) => spans.map((span) => span.textContent).join());
    const names = () => page.$$eval('#cache tbody tr td.name', (tds) => tds.map((td) => td.textContent));
    await eventually('the first page', async () => await range() === '1–20 of 26');
    const first = await names();
    if (first.length !== 20) throw new Error('the first page shows ' + first.length + ' rows');
    await page.click('#cache-pager .next');
    await eventually('the second page', async () => await range() === '21–26 of 26');
    const second = await names();
    if (JSON.stringify([...first, ...second].sort()) !== JSON.stringify(all)) {
      throw new Error('the pages show ' + JSON.stringify([...first, ...second]));
    }
    if (!(await page.$eval('#cache-pager .next', (button) => button.disabled))) {
      throw new Error('a next page after the last');
    }
    // Sorted by size, largest first, with the control a phone's width shows in place of the
    // hidden headers: the download, then the biggest filler.
    await page.click('#cache-pager .previous');
    if (await page.$eval('#cache thead', (thead) => getComputedStyle(thead).display) !== 'none') {
      throw new Error('headers at a phone\'s width');
    }
    const sorter = '#view-cache .sorter select';
    await page.select(sorter + ':nth-child(1)', 'size');
    await page.select(sorter + ':nth-child(2)', 'desc');
    await eventually('the cache sorted by size', async () =>
      (await names())[0] === name && (await names())[1] === 'page 25.bin');
    // At a desktop's width the header shows the same sort; a click on it reverses both.
    await page.setViewport({ width: 1000, height: 820 });
    const sizeHeader = '#cache thead th[data-sort=size]';
    const sortShown = () => page.$eval(sizeHeader, (th) => th.getAttribute('aria-sort'));
    if (await sortShown() !== 'descending') throw new Error('the header shows ' + await sortShown());
    await page.click(sizeHeader);
    await eventually('the smallest first', async () => (await names())[0] === 'page 01.bin' &&
      await page.$eval(sorter + ':nth-child(2)', (select) => select.value) === 'asc');
    await page.click(sizeHeader);
    await eventually('the largest first again', async () => (await names())[0] === name);
    await page.setViewport({ width: 420, height: 820 });
    // A file added meanwhile, the largest, shows up by itself at the top; the poll that brings
    // it carries the other rows of the window as their ids only.
    const polls = [];
    page.on('response', async (response) => {
      if (!response.url().includes('/api/cache?')) return;
      polls.push({ url: response.url(), data: await response.json().catch(() => null) });
    });
    const newest = 'page 26.bin';
    fs.writeFileSync(path.join(b.folder, 'up', newest), crypto.randomBytes(400000));
    await eventually('the new entry without a reload', async () =>
      await range() === '1–20 of 27' && (await names())[0] === newest);
    if (!(await page.evaluate(() => window.notReloaded))) throw new Error('the page reloaded');
    const held = (row) => typeof row === 'number';
    const changes = polls.filter((a) => a.data && a.data.full === false &&
        a.data.cache.some((row) => !held(row)));
    if (changes.length === 0 || !changes.every((a) => /[?&]since=[0-9a-f]{16}\.\d+/.test(a.url) &&
        a.data.cache.filter((row) => !held(row)).every((row) => row.name === newest) &&
        a.data.cache.filter(held).length >= 19)) {
      throw new Error('the poll did not ask for changes only: ' + JSON.stringify(polls));
    }
    await page.click('#cache-pager .next');
    await eventually('the last page', async () => await range() === '21–27 of 27');

    // On the sharing node, the cache holds the file's only copy: deleting it asks again.
    const pageA = await browser.newPage();
    const asked = [];
    let answers = [];
    pageA.on('dialog', async (dialog) => {
      asked.push(dialog.message());
      await (answers.shift() ? dialog.accept() : dialog.dismiss());
    });
    await pageA.goto(a.url);
    await pageA.waitForFunction(() => !location.hash && sessionStorage.getItem('mivel-token'));
    await pageA.click('#tabs button[data-view=cache]');
    const remove = '#cache tbody tr td.actions button:nth-child(3)';
    await pageA.waitForSelector(remove, { timeout: TIMEOUT_MS });
    answers = [true, false];
    await pageA.$eval(remove, (button) => button.click());
    await eventually('the question about the only copy', () => asked.length === 2);
    if (asked[1] !== 'このファイルの唯一のコピーです。削除しますか?') {
      throw new Error('the page asked ' + JSON.stringify(asked));
    }
    if ((await a.api('cache')).total !== 1) throw new Error('deleted without a yes');
    answers = [true, true];
    await pageA.$eval(remove, (button) => button.click());
    await eventually('the deleted cache entry', async () => (await a.api('cache')).total === 0);
    console.log('1 passed, 0 failed');
  } finally {
    if (browser) await browser.close();
    for (const node of nodes) {
      if (node.process && node.process.exitCode === null) node.process.kill('SIGKILL');
    }
    fs.rmSync(root, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  console.log('0 passed, 1 failed');
  process.exit(1);
});
