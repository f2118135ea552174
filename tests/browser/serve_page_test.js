// The commissioning page in a real browser: Debian's Chromium, headless, driven through
// playwright-core (no browser of its own is ever downloaded). It opens the page of
// "velkctl --sim 4 serve", switches axis 0's servo on and moves it, holds jog and lets go,
// presses Escape while a jog starts and another client reads a table, waits for a place among
// the event streams, and closes the page in the middle of a jog; the server must stop the
// axis each time.
//
// node serve_page_test.js VELKCTL OUTPUT_DIR   (exit 77: Chromium or playwright-core missing)
'use strict';

const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const [velkctl, outputDir] = process.argv.slice(2);
const SKIP = 77;

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', 'command -v ' + name], { encoding: 'utf8' }).trim();
    } catch (e) { /* next */ }
  }
  return null;
}

let chromium;
try {
  ({ chromium } = require('playwright-core'));
} catch (e) {
  console.log('skipped: playwright-core is not installed (npm ci in tests/browser)');
  process.exit(SKIP);
}
const executablePath = findChromium();
if (!executablePath) {
  console.log('skipped: no chromium on PATH');
  process.exit(SKIP);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, probe, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    last = await probe();
    if (last) return last;
    await sleep(50);
  }
  throw new Error('timed out waiting for ' + what);
}

function startServer() {
  return new Promise((resolve, reject) => {
    const child = spawn(velkctl, ['--sim', '4', 'serve', '--listen', '127.0.0.1:0'],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    const timer = setTimeout(() => reject(new Error('velkctl serve printed no URL: ' + out)), 20000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/http:\/\/\S+#token=[0-9a-f]+/);
      if (m) { clearTimeout(timer); resolve({ child, url: m[0], exited: new Promise((r) => child.on('exit', r)) }); }
    });
    child.on('exit', (code) => reject(new Error('velkctl serve ended with ' + code + ': ' + out)));
  });
}

async function main() {
  const server = await startServer();
  const base = server.url.replace(/\/#.*/, '');
  const token = server.url.replace(/.*#token=/, '');
  const withToken = { headers: { 'X-Velkctl-Token': token } };
  const axisNow = async (n) => (await (await fetch(base + '/api/status?axis=' + n, withToken)).json()).axes[0];
  const axis0 = () => axisNow(0);
  // Standing: not running, and the same position twice a while apart.
  const standing = async () => {
    const a = await axis0();
    await sleep(300);
    const b = await axis0();
    return !a.run && !b.run && a.position === b.position ? b : null;
  };

  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'velkctl-chromium-'));
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync',
    // A container's /dev/shm may be too small for the renderer.
    '--disable-dev-shm-usage'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath, headless: true, args, viewport: { width: 1400, height: 1000 },
  });
  try {
    const page = await context.newPage();
    page.on('pageerror', (e) => { throw e; });
    await page.goto(server.url);

    await until('four axes', async () => (await page.locator('#axes-body tr').count()) === 4);
    await until('the stream', async () => (await page.textContent('#connection')) === 'live');
    console.log('ok: four axes, stream live');

    await page.click('#servo-off-0');
    await until('servo off', async () => !(await axis0()).servo);
    await page.click('#servo-on-0');
    await until('servo on shown', async () => (await page.getAttribute('#servo-0', 'class')).includes('set'));
    console.log('ok: servo on');

    const target = 25000;
    await page.fill('#move-to-0', String(target));
    await page.click('#move-go-0');
    await until('the target on the page', async () => (await page.textContent('#pos-0')) === String(target));
    const there = await axis0();
    if (there.position !== target || !there.in_position) throw new Error('axis 0 not at its target: ' + JSON.stringify(there));
    const samples = await page.evaluate(() => window.velkPage.samples(0));
    const inked = await page.evaluate(() => {
      const c = document.getElementById('plot');
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let n = 0;
      for (let i = 0; i < d.length; i += 4) if (d[i] === 0x24 && d[i + 1] === 0x56 && d[i + 2] === 0xa6) ++n;
      return n;
    });
    if (samples < 5 || inked < 50) throw new Error('the plot shows nothing: ' + samples + ' samples, ' + inked + ' pixels');
    console.log('ok: moved to ' + target + '; plot of ' + samples + ' samples');
    await page.click('#table-read');
    await until('the parameter table', async () => (await page.locator('#table-entries tbody tr').count()) === 32);
    await page.fill('#table-entries input[data-address="5"]', '4321');
    await page.click('#table-write');
    await until('the parameter written', async () => {
      const t = await (await fetch(base + '/api/params?axis=0&addr=5', { headers: { 'X-Velkctl-Token': token } })).json();
      return t.entries[0].value === 4321;
    }, 10000);
    console.log('ok: parameter table read, an entry edited and written back');
    await page.screenshot({ path: path.join(outputDir, 'serve-page.png'), fullPage: true });

    // Hold jog, let go: the axis runs, then stands.
    const jog = page.locator('#jog-plus-0');
    await jog.hover();
    await page.mouse.down();
    await until('jog running', async () => (await axis0()).run, 5000);
    await sleep(600);
    const running = await axis0();
    if (running.position <= target) throw new Error('jog did not move: ' + JSON.stringify(running));
    await page.mouse.up();
    const stood = await until('jog ended by letting go', standing, 5000);
    console.log('ok: jog held to ' + running.position + ', let go at ' + stood.position);

    // A jog ends when the page loses focus, the button still held.
    await jog.hover();
    await page.mouse.down();
    await until('jog running for the focus test', async () => (await axis0()).run, 5000);
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    await until('jog ended by the lost focus', standing, 5000);
    await page.mouse.up();
    console.log('ok: jog ended when the page lost focus');

    // STOP ALL from the keyboard: Escape stops a long move.
    await page.fill('#move-by-0', '5000000');
    await page.click('#inc-go-0');
    await until('the long move', async () => (await axis0()).run, 5000);
    await page.keyboard.press('Escape');
    await until('STOP ALL by Escape', standing, 5000);
    console.log('ok: Escape stopped the move');

    // Jog pressed, then Escape at once, many times, while another client reads a table: the
    // stop may reach the server while the jog is on its way. No jog may run on.
    let reading = true;
    const reader = (async () => {
      while (reading) await fetch(base + '/api/params?axis=3&addr=0-15', withToken).catch(() => {});
    })();
    let runaways = 0;
    const rounds = 10;
    const jog1 = page.locator('#jog-plus-1');
    for (let round = 0; round < rounds; ++round) {
      await jog1.hover();
      await page.mouse.down();
      await sleep(round * 4);
      await page.keyboard.press('Escape');
      await page.mouse.up();
      await sleep(700);
      const a = await axisNow(1);
      await sleep(300);
      const b = await axisNow(1);
      if (a.run || b.run || a.position !== b.position) {
        ++runaways;
        await fetch(base + '/api/stop?axis=1', { method: 'POST', ...withToken });
      }
    }
    reading = false;
    await reader;
    console.log('jog and Escape raced: ' + runaways + ' runaways in ' + rounds + ' rounds');
    if (runaways) throw new Error(runaways + ' jogs ran on after Escape');

    // All eight stream places taken (this page has one): a new page waits, says so, and
    // connects once one frees.
    const takers = [];
    for (let i = 0; i < 7; ++i) {
      const abort = new AbortController();
      const res = await fetch(base + '/api/events?page=taker' + i + '&token=' + token, { signal: abort.signal });
      if (res.status !== 200) throw new Error('stream place ' + i + ': ' + res.status);
      takers.push({ abort, body: res.body.getReader() });
    }
    const late = await context.newPage();
    late.on('pageerror', (e) => { throw e; });
    await late.goto(server.url);
    await until('the late page saying that it tries again',
      async () => (await late.textContent('#connection')).includes('trying again'), 10000);
    const taken = takers.pop();
    taken.abort.abort();
    await until('the late page connected', async () => (await late.textContent('#connection')) === 'live', 15000);
    for (const t of takers) t.abort.abort();
    await late.close();
    console.log('ok: a page refused a stream place tried again and connected once one was free');

    // Close the page while jog is held: the server stops the axis. The page's own requests to
    // end the jog are cut off first, so that only the server can have stopped it.
    await jog.hover();
    await page.mouse.down();
    await until('jog running again', async () => (await axis0()).run, 5000);
    await page.route('**/api/jog*', (route) => route.abort());
    await page.close({ runBeforeUnload: false });
    const left = await until('axis stopped after the page closed', standing, 5000);
    console.log('ok: page closed during a jog; the axis stood at ' + left.position);
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
    server.child.kill('SIGINT');
    const code = await server.exited;
    if (code !== 0) throw new Error('velkctl serve ended with ' + code);
  }
}

main().then(() => console.log('passed'), (e) => { console.error('FAILED: ' + (e.stack || e)); process.exit(1); });
