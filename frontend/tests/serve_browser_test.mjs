#!/usr/bin/env node
// Drives the real korvane in serve mode from Chromium (playwright-core, Debian's browser): the page
// boots from the embedded files, its calls go through the bridge below the per-launch token, an
// event reaches the page's event stream, and requests without the token or with another one are
// refused. Usage: serve_browser_test.mjs <korvane> <artefact folder>. Exits 77 (skipped) only when
// there is no Chromium to drive.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, realpathSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const korvane = resolve(process.argv[2] ?? '');
const artefacts = resolve(process.argv[3] ?? 'test-artifacts');
const CHROMIUM = process.env.KORVANE_CHROMIUM ?? '/usr/bin/chromium';
const DEADLINE = 60_000;

function check(condition, what) {
  if (!condition) throw new Error(`check failed: ${what}`);
}

/** Starts korvane; resolves its page address and token from the lines it prints. */
function startServe(env) {
  const child = spawn(korvane, ['--serve'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const lines = [];
  createInterface({ input: child.stderr }).on('line', (l) => lines.push(l));
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no serve address; stderr: ${lines.join('\n')}`)), DEADLINE);
    let page = null;
    createInterface({ input: child.stdout }).on('line', (line) => {
      if (line.startsWith('korvane serve: ')) page = line.slice('korvane serve: '.length);
      if (line.startsWith('token: ') && page) {
        clearTimeout(timer);
        resolve({ page, token: line.slice('token: '.length) });
      }
    });
    child.on('exit', (code) => reject(new Error(`korvane ended early (${code}); stderr: ${lines.join('\n')}`)));
  });
  return { child, ready, lines };
}

async function main() {
  if (!existsSync(CHROMIUM)) {
    console.log(`[browser] no Chromium at ${CHROMIUM}: skipped`);
    process.exit(77);
  }
  mkdirSync(artefacts, { recursive: true });
  const root = mkdtempSync(join(tmpdir(), 'korvane-browser-'));
  const env = { ...process.env, HOME: join(root, 'home'), XDG_RUNTIME_DIR: join(root, 'run') };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  mkdirSync(env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
  const supp = new URL('../../desktop/app/testdata/lsan.supp', import.meta.url).pathname;
  env.LSAN_OPTIONS = [env.LSAN_OPTIONS, `suppressions=${supp}`].filter(Boolean).join(':');
  const serve = startServe(env);
  let browser;
  try {
    const { page: pageUrl, token } = await serve.ready;
    const origin = new URL(pageUrl).origin;
    const base = `${origin}/${token}/`;
    check(pageUrl === `${base}index.html`, pageUrl);

    // Without the token, or with another one of the same length, nothing is answered.
    const wrong = token.replace(/^./, (c) => (c === '0' ? '1' : '0'));
    for (const [method, path] of [
      ['GET', '/index.html'],
      ['GET', `/index.html?token=${token}`],
      ['GET', `/${wrong}/index.html`],
      ['POST', `/${wrong}/ipc/app_status`],
      ['GET', `/${wrong}/events`],
      ['GET', `/events?token=${token}`],
    ]) {
      const res = await fetch(origin + path, { method, body: method === 'POST' ? '{}' : undefined });
      check(res.status === 403, `${method} ${path}: ${res.status}`);
    }

    browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox'] });
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    // Every message of the page's own event stream is recorded for the test.
    await page.addInitScript(() => {
      const Native = window.EventSource;
      window.__streamSeen = [];
      window.__streamOpen = false;
      window.EventSource = class extends Native {
        constructor(...args) {
          super(...args);
          this.addEventListener('open', () => (window.__streamOpen = true));
          this.addEventListener('message', (m) => window.__streamSeen.push(JSON.parse(m.data)));
        }
      };
    });
    const requests = [];
    page.on('request', (r) => requests.push(r.url()));
    const prefsReply = page.waitForResponse((r) => r.url() === `${base}ipc/ui_preferences_load`, { timeout: DEADLINE });
    const consoleLines = [];
    page.on('console', (m) => consoleLines.push(`${m.type()}: ${m.text()}`));
    page.on('pageerror', (e) => consoleLines.push(`pageerror: ${e.message}`));

    await page.goto(pageUrl);
    // The page mounted: the application frame is in #app and the boot guard's fallback is not.
    await page.waitForFunction(() => document.querySelector('#app')?.children.length > 0, null, { timeout: DEADLINE });
    await page.waitForFunction(() => window.__streamOpen === true, null, { timeout: DEADLINE });
    check((await page.locator('text=界面没有加载出来').count()) === 0, 'boot fallback shown');
    // The frame's start-up view asked for the sign-in state through the bridge and, signed out,
    // moved on to the sign-in route.
    await page.waitForFunction(() => location.hash.startsWith('#/login'), null, { timeout: DEADLINE });
    check((await page.evaluate(() => document.documentElement.lang)) === 'zh-CN', 'lang');
    const csp = (await (await fetch(pageUrl)).headers.get('content-security-policy')) ?? '';
    check(csp.includes("script-src 'self' 'wasm-unsafe-eval'"), csp);

    // The page's boot calls went through the bridge and were answered with the reply envelope.
    const prefs = await prefsReply;
    const prefsBody = await prefs.text();
    check(prefs.status() === 200, `ui_preferences_load: ${prefs.status()}`);
    // A new home answers the default preferences.
    const prefsEnvelope = JSON.parse(prefsBody);
    check(prefsEnvelope.ok === true && prefsEnvelope.value?.theme === 'light', prefsBody);
    // Everything the page asked for carried the token, assets and scripts included.
    const stray = requests.filter((u) => u.startsWith(origin) && !u.startsWith(base));
    check(stray.length === 0, `requests without the token: ${stray.join(', ')}`);
    check(requests.some((u) => /\/assets\/index-[^/]+\.js$/.test(u)), 'entry chunk not loaded');

    // A command from the page's own address answers its value.
    const status = await page.evaluate(() => fetch('ipc/app_status', { method: 'POST', body: '{}' }).then((r) => r.json()));
    check(status.ok === true && status.value.version === '0.1.0' && status.value.mock_mode === false, JSON.stringify(status));

    // A second start asks for a folder: the running one announces it to the page as an event.
    const folder = join(root, 'project 项目');
    mkdirSync(folder);
    const second = spawnSync(korvane, ['--open', folder], { env, cwd: root, encoding: 'utf8', timeout: DEADLINE });
    check(second.status === 0, `second start: ${second.status} ${second.error ?? ''} ${second.stderr}`);
    const event = await page.waitForFunction(
      () => window.__streamSeen.find((e) => e.event === 'open-workspace'),
      null,
      { timeout: DEADLINE },
    );
    const seen = await event.jsonValue();
    check(JSON.stringify(seen.payload) === JSON.stringify({ path: realpathSync(folder) }), JSON.stringify(seen));
    const taken = await page.evaluate(async () => {
      const take = () => fetch('ipc/take_pending_open_workspace', { method: 'POST', body: '{}' }).then((r) => r.json());
      return [await take(), await take()];
    });
    check(JSON.stringify(taken) === JSON.stringify([{ ok: true, value: realpathSync(folder) }, { ok: true, value: null }]),
      JSON.stringify(taken));

    // Mod+K opens the command palette; its dark-theme entry applies the theme and stores it.
    await page.keyboard.press('Control+K');
    const palette = page.locator('[role="dialog"][aria-label="命令面板"]');
    await palette.waitFor({ timeout: DEADLINE });
    const patched = page.waitForResponse((r) => r.url() === `${base}ipc/ui_preferences_patch`, { timeout: DEADLINE });
    await palette.locator('li[data-action="theme.dark"]').click();
    const patchEnvelope = JSON.parse(await (await patched).text());
    check(patchEnvelope.ok === true && patchEnvelope.value?.theme === 'dark', JSON.stringify(patchEnvelope));
    check((await page.evaluate(() => document.documentElement.dataset.theme)) === 'dark', 'theme not applied');
    check((await palette.count()) === 0, 'palette still open after running an entry');

    // A clicked link never takes the page away: an outside address is blocked, "#name" only scrolls.
    const before = page.url();
    await page.evaluate(() => {
      const add = (html) => document.body.insertAdjacentHTML('beforeend', html);
      add('<a id="outside-link" href="https://example.com/">example</a>');
      add('<a id="anchor-link" href="#anchor-target">anchor</a><div id="anchor-target">target</div>');
    });
    await page.click('#outside-link');
    await page.click('#anchor-link');
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    check(page.url() === before, `page moved to ${page.url()}`);
    check(context.pages().length === 1, 'a link opened another page');
    check((await page.locator('#app .login').count()) === 1, 'the sign-in view is gone');

    await page.screenshot({ path: join(artefacts, 'serve-boot.png'), fullPage: true });
    const errors = consoleLines.filter((l) => l.startsWith('pageerror'));
    check(errors.length === 0, errors.join('\n'));
    console.log(`[browser] passed; screenshot in ${join(artefacts, 'serve-boot.png')}`);
  } finally {
    await browser?.close();
    // A program that died of a signal has already reported its exit: do not wait for another.
    const ended = () => serve.child.exitCode !== null || serve.child.signalCode !== null;
    if (!ended()) serve.child.kill('SIGTERM');
    await new Promise((resolve) => (ended() ? resolve() : serve.child.once('exit', () => resolve())));
    rmSync(root, { recursive: true, force: true });
    const code = serve.child.exitCode ?? serve.child.signalCode;
    check(code === 0, `korvane exit code ${code}; stderr: ${serve.lines.join('\n')}`);
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
