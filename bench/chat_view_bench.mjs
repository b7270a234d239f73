#!/usr/bin/env node
// The chat view with a long conversation, in headless Chromium against korvane in serve mode: a
// stored session grown to 5,000 messages (2,500 question and answer turns, every fifth answer with
// a list and a code block) is opened from its folder's list.
//
// Prints:
// - the time from the click on the session to the first paint of its tail (the last answer drawn);
// - scrolling frame times (requestAnimationFrame deltas while the transcript scrolls from its end
//   to its start, 40 px a frame) with the default window of the last 60 messages, and again with
//   every message revealed (the worst case);
// - the page's JavaScript heap after a collection, with the window and with all revealed, and the
//   number of DOM nodes;
// - a streamed answer at about 2,000 tokens a second for 10 s into the open view: the share of
//   the main thread busy with tasks (CDP Performance.TaskDuration over wall time), the long tasks
//   (over 50 ms) seen by a PerformanceObserver, and the rate that reached the page.
// With KORVANE_BENCH_PROFILE set, the functions with the most self time while streaming and while
// scrolling with every message revealed are listed.
// Usage: node bench/chat_view_bench.mjs <korvane> [messages]
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createRequire } from 'node:module';
import {
  addProviderAndOpen,
  chunk,
  closeRun,
  inflateSession,
  isolatedEnv,
  openFolder,
  scriptedEndpoint,
  startServe,
  textRound,
} from '../frontend/tests/scripted_app.mjs';

// Playwright is the front end's development dependency.
const { chromium } = createRequire(new URL('../frontend/package.json', import.meta.url))('playwright-core');

const korvane = resolve(process.argv[2] ?? 'build/release/desktop/korvane');
const MESSAGES = Number(process.argv[3] ?? 5000);
const CHROMIUM = process.env.KORVANE_CHROMIUM ?? '/usr/bin/chromium';
const DEADLINE = 120_000;
const PIECE_MS = 10; // the endpoint's pause between stream pieces
const TOKENS_PER_PIECE = 20; // 20 tokens every 10 ms: 2,000 tokens a second
const STREAM_SECONDS = 10;

function answerText(i) {
  if (i % 5 !== 4) return `回答 ${i + 1}：这是第 ${i + 1} 轮的回答，说明了改动的原因和结果，并给出下一步的建议。`;
  return [
    `回答 ${i + 1}：这一轮改了三处。`,
    '',
    '- 读取配置时先校验字段',
    '- 写入改为先写临时文件再改名',
    '- 补上了失败路径的测试',
    '',
    '```ts',
    `export function step${i}(input: string): string {`,
    '  return input.trim().toLowerCase();',
    '}',
    '```',
  ].join('\n');
}

/** Stream pieces of about 2,000 tokens a second for the given time (a token is a short word). */
function streamRound(seconds) {
  const pieces = [chunk({ role: 'assistant', content: '' })];
  const count = Math.round((seconds * 1000) / PIECE_MS);
  for (let p = 0; p < count; p++) {
    const words = [];
    for (let t = 0; t < TOKENS_PER_PIECE; t++) words.push(['数据', 'value', '的', 'stream', '，', 'token'][(p + t) % 6]);
    // A paragraph break now and then, as real answers have.
    pieces.push(chunk({ content: words.join(' ') + (p % 25 === 24 ? '\n\n' : ' ') }));
  }
  pieces.push(chunk({ content: '\n\n流式结束。' }), chunk({}, 'stop'));
  return pieces;
}

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  const mean = s.reduce((a, b) => a + b, 0) / s.length;
  return { frames: s.length, mean_ms: +mean.toFixed(2), p95_ms: +at(0.95).toFixed(2), max_ms: +s[s.length - 1].toFixed(2), fps: +(1000 / mean).toFixed(1) };
};

async function heap(cdp) {
  await cdp.send('HeapProfiler.collectGarbage');
  const { metrics } = await cdp.send('Performance.getMetrics');
  const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
  return { js_heap_used_mb: +(m.JSHeapUsedSize / 1048576).toFixed(1), js_heap_total_mb: +(m.JSHeapTotalSize / 1048576).toFixed(1), dom_nodes: m.Nodes };
}

async function taskDuration(cdp) {
  const { metrics } = await cdp.send('Performance.getMetrics');
  return metrics.find((x) => x.name === 'TaskDuration').value;
}

/** Scrolls the transcript from its end to its start, 40 px a frame; the frame deltas in ms. */
function scrollFrames(page) {
  return page.evaluate(
    () =>
      new Promise((done) => {
        const el = document.querySelector('.transcript');
        el.scrollTop = el.scrollHeight;
        const deltas = [];
        let last = 0;
        const step = (t) => {
          if (last) deltas.push(t - last);
          last = t;
          if (el.scrollTop <= 0 || deltas.length >= 1500) return done(deltas);
          el.scrollTop -= 40;
          requestAnimationFrame(step);
        };
        requestAnimationFrame(() => requestAnimationFrame(step));
      }),
  );
}

/** The functions with the most self time in a CPU profile, in ms. */
function topFunctions(profile, count = 15) {
  const dt = new Map();
  profile.samples.forEach((id, i) => dt.set(id, (dt.get(id) ?? 0) + (profile.timeDeltas[i] ?? 0) / 1000));
  const self = new Map();
  for (const n of profile.nodes) {
    const f = n.callFrame;
    const name = `${f.functionName || '(anonymous)'} ${f.url.split('/').pop()}:${f.lineNumber}`;
    self.set(name, (self.get(name) ?? 0) + (dt.get(n.id) ?? 0));
  }
  return [...self].sort((a, b) => b[1] - a[1]).slice(0, count).map(([name, ms]) => `${ms.toFixed(0)} ms ${name}`);
}

async function main() {
  if (spawnSync('sqlite3', ['-version']).status !== 0) throw new Error('the bench needs the sqlite3 program');
  const root = mkdtempSync(join(tmpdir(), 'korvane-chat-bench-'));
  const { env, home } = isolatedEnv(root);
  const db = join(home, '.config', 'korvane', 'korvane.db');
  const project = join(root, 'project');
  mkdirSync(project);
  const endpoint = await scriptedEndpoint([{ pieces: textRound('好的。') }, { pieces: streamRound(STREAM_SECONDS) }], PIECE_MS);
  let serve = startServe(korvane, env, DEADLINE);
  let browser;
  const out = { messages: MESSAGES };
  try {
    browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--enable-precise-memory-info'] });
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    let page = await context.newPage();
    await page.goto(await serve.ready);
    await addProviderAndOpen(page, endpoint, project, DEADLINE);
    await page.fill('textarea[aria-label=composer]', '你好');
    await page.getByRole('button', { name: '发送' }).click();
    await page.getByText('好的。').waitFor({ timeout: DEADLINE });
    await page.getByRole('button', { name: '发送' }).waitFor({ timeout: DEADLINE });
    const sessionId = new URL(page.url().replace('#/', '')).searchParams.get('sessionId');
    await page.close();
    await serve.stop();

    const turns = Math.floor(MESSAGES / 2);
    inflateSession(db, sessionId, turns, (i) => [`问题 ${i + 1}：请看一下第 ${i + 1} 处改动是否合理。`, answerText(i)]);
    serve = startServe(korvane, env, DEADLINE);
    page = await context.newPage();
    await page.addInitScript(() => {
      window.__longTasks = [];
      new PerformanceObserver((list) => window.__longTasks.push(...list.getEntries().map((e) => e.duration))).observe({ type: 'longtask', buffered: true });
    });
    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable');
    await page.goto(await serve.ready);
    await page.waitForFunction(() => location.hash.startsWith('#/new'), null, { timeout: DEADLINE });
    await openFolder(page, project, DEADLINE);

    // First paint of the tail: from the click to two frames after the last answer is in the page.
    const last = `回答 ${turns}：`;
    out.first_paint_ms = await page.evaluate(
      ({ id, text }) =>
        new Promise((done) => {
          const t0 = performance.now();
          const seen = () => [...document.querySelectorAll('.msg-assistant .answer')].some((e) => e.textContent.includes(text));
          const observer = new MutationObserver(() => {
            if (!seen()) return;
            observer.disconnect();
            requestAnimationFrame(() => requestAnimationFrame(() => done(+(performance.now() - t0).toFixed(1))));
          });
          observer.observe(document.body, { childList: true, subtree: true, characterData: true });
          document.querySelector(`.folder-sessions li[data-session="${id}"] a`).click();
        }),
      { id: sessionId, text: last },
    );
    await page.waitForTimeout(500);
    out.window = { ...(await heap(cdp)), scroll: stats(await scrollFrames(page)) };

    // Everything revealed: the worst case of the window.
    const t0 = Date.now();
    while ((await page.locator('.reveal-earlier').count()) > 0) {
      await page.locator('.reveal-earlier').click();
      await page.waitForFunction(() => !document.querySelector('.reveal-earlier')?.disabled, null, { timeout: DEADLINE });
    }
    const revealMs = Date.now() - t0;
    const profiling = !!process.env.KORVANE_BENCH_PROFILE;
    if (profiling) {
      await cdp.send('Profiler.enable');
      await cdp.send('Profiler.start');
    }
    out.all_revealed = { reveal_all_ms: revealMs, ...(await heap(cdp)), scroll: stats(await scrollFrames(page)) };
    if (profiling) out.all_revealed_scroll_profile = topFunctions((await cdp.send('Profiler.stop')).profile);

    // Back to the tail: a fresh open of the session shows the last 60 again.
    await page.reload();
    await page.waitForFunction(() => location.hash.startsWith('#/chat'), null, { timeout: DEADLINE });
    await page.locator('.msg-assistant .answer', { hasText: last }).waitFor({ timeout: DEADLINE });

    // Streaming into the open view.
    await page.evaluate(() => (window.__longTasks.length = 0));
      await page.fill('textarea[aria-label=composer]', '请连续输出很长的内容');
    await page.press('textarea[aria-label=composer]', 'Enter');
    await page.getByText('数据 value').first().waitFor({ timeout: DEADLINE });
    if (profiling) await cdp.send('Profiler.start');
    const busy0 = await taskDuration(cdp);
    const wall0 = Date.now();
    const chars0 = await page.evaluate(() => document.querySelector('.msg-assistant[data-status=running] .answer')?.textContent.length ?? 0);
    // A cheap check a few times a second: the wait itself must not load the page's thread.
    await page.waitForFunction(() => !document.querySelector('.msg-assistant[data-status=running]'), null, { polling: 250, timeout: DEADLINE });
    const wall = (Date.now() - wall0) / 1000;
    const busy = (await taskDuration(cdp)) - busy0;
    const chars1 = await page.evaluate(() => [...document.querySelectorAll('.msg-assistant .answer')].at(-1).textContent.length);
    const longTasks = await page.evaluate(() => window.__longTasks);
    if (profiling) out.streaming_profile = topFunctions((await cdp.send('Profiler.stop')).profile);
    out.streaming = {
      seconds: +wall.toFixed(2),
      main_thread_busy_pct: +((100 * busy) / wall).toFixed(1),
      long_tasks: longTasks.length,
      long_task_ms_total: Math.round(longTasks.reduce((a, b) => a + b, 0)),
      tokens_per_s_offered: Math.round(1000 / PIECE_MS) * TOKENS_PER_PIECE,
      chars_per_s_reached: Math.round((chars1 - chars0) / wall),
      ...(await heap(cdp)),
    };
    console.log(JSON.stringify(out, null, 2));
    await serve.stop();
  } catch (e) {
    const pages = browser?.contexts().flatMap((c) => c.pages()) ?? [];
    const text = await pages.at(-1)?.evaluate(() => document.body.innerText).catch(() => '');
    console.error(`[chat-view-bench] page text:\n${text}\n[chat-view-bench] korvane stderr:\n${serve.lines.slice(-30).join('\n')}`);
    throw e;
  } finally {
    await closeRun({ browser, serve, endpoint, root });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
