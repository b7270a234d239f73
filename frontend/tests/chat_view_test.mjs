#!/usr/bin/env node
// The chat view through the real korvane in serve mode, driven from Chromium: the boot guard's
// fallback when the page's entry module fails; then a session whose answer streams in with a tool
// call, an approval answered from the keyboard, a question card of two pages, turns stopped with
// Escape and with Mod+Shift+X, a message sent with Mod+Enter, the focus key, the zoom keys and
// Ctrl with the wheel, edit and resend of an earlier message while a turn runs, the transcript
// window of a long stored conversation, the deletion of one of its rounds, a fork from one of its
// answers, a search in the fork, a plan-mode session carried out from its plan bar, and a turn cut
// short by a kill of the program, offered again after the restart and resent. The model
// is the scripted endpoint of scripted_app.mjs. A screenshot of each state goes to the artefact
// folder. Usage: chat_view_test.mjs <korvane>
// <artefact folder>. Exits 77 (skipped) only when there is no Chromium or no sqlite3 to drive.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { chromium } from 'playwright-core';
import { addProviderAndOpen, check, closeRun, inflateSession, isolatedEnv, openFolder, scriptedEndpoint, sqlite, startServe, textRound, toolRound, waitUntil } from './scripted_app.mjs';

const korvane = resolve(process.argv[2] ?? '');
const artefacts = resolve(process.argv[3] ?? 'test-artifacts');
const CHROMIUM = process.env.KORVANE_CHROMIUM ?? '/usr/bin/chromium';
const DEADLINE = 60_000;

// An answer with highlighted code, a diagram and a formula.
const RICH_ANSWER = '示例代码：\n\n```ts\nconst answer: number = 42;\n```\n\n```mermaid\ngraph TD\n  A[开始] --> B[结束]\n```\n\n公式 $e^{i\\pi}+1=0$ 成立。';

// A 1×1 PNG.
const PNG_1PX = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';

const asksWith = (chat, text) => chat.body.messages.some((m) => m.role === 'user' && JSON.stringify(m.content).includes(text));

async function main() {
  if (!existsSync(CHROMIUM) || spawnSync('sqlite3', ['-version']).status !== 0) {
    console.log('[chat-view] no Chromium or no sqlite3: skipped');
    process.exit(77);
  }
  mkdirSync(artefacts, { recursive: true });
  rmSync(join(artefacts, 'failure.png'), { force: true });
  // Not under a temporary folder: writes there need no approval, and this run must ask for one.
  const root = mkdtempSync(join(artefacts, 'run-'));
  const { env, home } = isolatedEnv(root);
  const db = join(home, '.config', 'korvane', 'korvane.db');
  const project = join(root, 'project 项目');
  mkdirSync(project, { recursive: true });
  const written = join(project, 'hello.txt');
  const endpoint = await scriptedEndpoint([
    { pieces: toolRound('我先写一个文件。', 'call_write_1', 'write_file', { file_path: written, content: '你好\n' }) },
    { pieces: textRound('文件 hello.txt 已写好。') },
    {
      pieces: toolRound('', 'call_ask_1', 'request_user_input', {
        questions: [
          { header: '方案', question: '选哪个方案？', options: [{ label: '方案甲' }, { label: '方案乙' }] },
          { header: '理由', question: '为什么？' },
        ],
      }),
    },
    { pieces: textRound('收到你的回答。') },
    { pieces: toolRound('先列一下目录。', 'call_bash_1', 'bash', { command: 'ls -la > listing.txt' }) },
    { pieces: textRound(RICH_ANSWER) },
    { pieces: textRound('看到图片了。') },
    { pieces: textRound('这一轮要做很久，').slice(0, -1), stall: true },
    { pieces: textRound('第二轮也很久，').slice(0, -1), stall: true },
    { pieces: textRound('第三轮还在想，').slice(0, -1), stall: true },
    { pieces: textRound('改过的问题收到了。') },
    { pieces: textRound('计划：先读 hello.txt，再补一行说明。') },
    { pieces: textRound('按计划开始实现。') },
    { pieces: textRound('这一轮会被打断，').slice(0, -1), stall: true },
    { pieces: textRound('重新发送后做完了。') },
  ]);
  let serve = startServe(korvane, env, DEADLINE);
  let browser;
  let current = null;
  const replies = []; // [command, request body, reply body] of every command the page called
  const shot = (page, name) => page.screenshot({ path: join(artefacts, `${name}.png`), fullPage: true });
  const called = (cmd) => replies.filter(([c]) => c === cmd);
  try {
    browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox'] });

    // 1. The entry module throws while it is evaluated: the boot guard replaces the empty window
    // with its notice and the module's error.
    {
      const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
      const page = await context.newPage();
      current = page;
      await page.route(/\/assets\/index-[^/]+\.js$/, (route) =>
        route.fulfill({ status: 200, contentType: 'text/javascript', body: "throw new Error('entry module broken on purpose');" }),
      );
      await page.goto(await serve.ready);
      const fallback = page.locator('[data-boot-fallback]');
      await fallback.waitFor({ timeout: DEADLINE });
      const text = await fallback.innerText();
      check(text.includes('界面没有加载出来') && text.includes('entry module broken on purpose'), text);
      await shot(page, '01-boot-fallback');
      await context.close();
    }

    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    const watch = (p) => {
      p.on('pageerror', (e) => pageErrors.push(e.message));
      p.on('response', async (r) => {
        const m = /\/ipc\/([^/?]+)$/.exec(r.url());
        if (!m) return;
        const request = r.request().postData() ?? '';
        replies.push([m[1], request, await r.text().catch(() => '')]);
      });
    };
    const pageErrors = [];
    let page = await context.newPage();
    current = page;
    watch(page);
    // A new page on the running korvane (after a restart) that opens a stored session from its
    // folder's list.
    const openStored = async (id) => {
      page = await context.newPage();
      current = page;
      watch(page);
      await page.goto(await serve.ready);
      await page.waitForFunction(() => location.hash.startsWith('#/new'), null, { timeout: DEADLINE });
      await openFolder(page, project, DEADLINE);
      await page.locator(`.folder-sessions li[data-session="${id}"] a`).click();
    };
    await page.goto(await serve.ready);
    await addProviderAndOpen(page, endpoint, project, DEADLINE);
    const composer = page.locator('textarea[aria-label=composer]');

    // 2. The first prompt: the answer streams in with a write that waits for the user.
    await page.selectOption('select[name=permissionMode]', 'manual');
    await composer.fill('写一个 hello.txt');
    await page.getByRole('button', { name: '发送' }).click();
    await page.waitForFunction(() => location.hash.startsWith('#/chat'), null, { timeout: DEADLINE });
    await page.getByText('我先写一个文件。').waitFor({ timeout: DEADLINE });
    await page.locator('.approval-card').waitFor({ timeout: DEADLINE });
    check((await page.locator('.tool-row[data-call=call_write_1]').count()) === 1, 'the tool call is shown');
    const badges = await page.locator('.chat-header .badge').allInnerTexts();
    check(JSON.stringify(badges) === '["运行中","待确认"]', JSON.stringify(badges));
    await shot(page, '02-approval');

    // 3. Y in the composer answers the card (the letter is not typed) and the write happens.
    await composer.focus();
    await page.keyboard.press('y');
    await page.getByText('文件 hello.txt 已写好。').waitFor({ timeout: DEADLINE });
    check((await composer.inputValue()) === '', 'Y went to the approval, not into the composer');
    check(called('agent_approve_tool').length === 1, 'approved once');
    check(readFileSync(written, 'utf8') === '你好\n', 'the approved write');
    await page.getByRole('button', { name: '发送' }).waitFor({ timeout: DEADLINE });
    await shot(page, '03-answer');

    // 3b. Two questions, one a page: choosing on the first moves to the second, whose text Enter
    // submits; the model gets both answers.
    await composer.fill('问我两个问题');
    await composer.press('Enter');
    const card = page.locator('.question-card');
    await card.waitFor({ timeout: DEADLINE });
    const title = () => card.locator('.title').innerText();
    check((await title()).includes('(1/2)') && (await title()).includes('已答 0/2'), await title());
    await card.getByRole('button', { name: '方案甲' }).click();
    await page.waitForFunction(() => document.querySelector('.question-card .title')?.textContent?.includes('(2/2)'), null, { timeout: DEADLINE });
    check((await title()).includes('已答 1/2'), await title());
    const reason = card.getByPlaceholder('输入你的回答');
    await reason.fill('   ');
    await reason.press('Enter');
    check(called('agent_respond_user_input').length === 0, 'a blank text answer is not sent');
    await card.getByPlaceholder('输入你的回答').fill('因为快');
    await shot(page, '03b-question');
    await card.getByPlaceholder('输入你的回答').press('Enter');
    await page.getByText('收到你的回答。').waitFor({ timeout: DEADLINE });
    check((await card.count()) === 0, 'the card went with the answer');
    const [[, respondArgs]] = called('agent_respond_user_input');
    const answers = JSON.parse(respondArgs).answers;
    check(
      JSON.stringify(answers) === JSON.stringify([{ declined: false, selected: ['方案甲'], text: null }, { declined: false, selected: [], text: '因为快' }]),
      respondArgs,
    );
    const toolResult = JSON.stringify(endpoint.seen.chats.at(-1).body.messages.filter((m) => m.role === 'tool'));
    check(toolResult.includes('方案甲') && toolResult.includes('因为快'), toolResult.slice(0, 400));
    await page.getByRole('button', { name: '发送' }).waitFor({ timeout: DEADLINE });

    // The context gauge reads the last request's use of the model's window, and its panel what fills it.
    const percent = await page.locator('.context-gauge .gauge-percent').innerText();
    check(/^\d+%$/.test(percent), `gauge: ${percent}`);
    await page.getByRole('button', { name: '上下文', exact: true }).click();
    const shares = await page.locator('.gauge-shares .share-label').allInnerTexts();
    check(JSON.stringify(shares) === JSON.stringify(['消息', '系统工具', '外部工具', '系统提示词', '已添加工具', '其他']), shares.join(','));
    await shot(page, '03c-context');
    await page.getByRole('button', { name: '上下文', exact: true }).click();

    // 3d. A shell command to approve is coloured by the shell highlighter under its marks; the
    // answer after it shows its code highlighted, its diagram drawn and its formula typeset.
    await composer.fill('列一下目录，再给个示例');
    await composer.press('Enter');
    const subject = page.locator('.approval-card .subject[data-kind=command]');
    await subject.waitFor({ timeout: DEADLINE });
    await page.locator('.approval-card .subject[data-highlighted=true]').waitFor({ timeout: DEADLINE });
    check((await subject.innerText()) === 'ls -la > listing.txt', await subject.innerText());
    check((await subject.locator('.mark-redirect').innerText()) === '>', 'the redirection is marked');
    check((await subject.locator('span[style*=color]').count()) >= 2, 'the command is coloured');
    check((await page.locator('.approval-card .always').count()) === 0, 'no always-allow for a redirected command');
    await shot(page, '03d-shell-approval');
    await composer.focus();
    await page.keyboard.press('y');
    const rich = page.locator('.transcript-chunk > .msg-assistant').last();
    await rich.locator('.katex').first().waitFor({ timeout: DEADLINE });
    await page.getByRole('button', { name: '发送' }).waitFor({ timeout: DEADLINE });
    await rich.locator('.code-block[data-lang=ts] pre.shiki span[style*=color]').first().waitFor({ timeout: DEADLINE });
    check((await rich.locator('.code-block[data-lang=ts] pre').innerText()).trim() === 'const answer: number = 42;', 'the code reads as written');
    await rich.locator('.mermaid-block[data-drawn=ok] .mermaid-diagram svg').waitFor({ timeout: DEADLINE });
    check((await rich.locator('.mermaid-diagram').innerText()).includes('开始'), 'the diagram carries its labels');
    check((await rich.locator('.katex').count()) === 1, 'the formula is typeset');
    await shot(page, '03e-rich-answer');
    // Selecting text of the answer offers to add it to the chat, which puts it into the composer.
    await composer.fill('');
    const para = rich.locator('.answer p').first();
    const box = await para.boundingBox();
    await page.mouse.move(box.x + 1, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width - 1, box.y + box.height / 2, { steps: 5 });
    await page.mouse.up();
    const selected = (await page.evaluate(() => window.getSelection()?.toString() ?? '')).trim();
    check(selected.length > 0, 'text of the answer is selected');
    await page.locator('.selection-menu').getByRole('button', { name: '添加到聊天' }).click();
    check((await composer.inputValue()) === selected, `${await composer.inputValue()} / ${selected}`);
    check((await page.locator('.selection-menu').count()) === 0, 'the menu went with the choice');
    await composer.fill('');
    await page.getByRole('button', { name: '发送' }).waitFor({ timeout: DEADLINE });

    // 3f. The permission mode from the composer: Mod+Shift+M moves to the next mode at once and
    // stores it; the picker chooses one by name.
    const storedMode = () => {
      const sid = new URL(page.url().replace('#/', '')).searchParams.get('sessionId');
      return sqlite(db, `SELECT permission FROM sessions WHERE id = '${sid}'`)[0].permission;
    };
    const modeButton = page.locator('.composer .mode-current');
    check((await modeButton.innerText()) === '变更前确认', await modeButton.innerText());
    await composer.press('Control+Shift+M');
    check((await modeButton.innerText()) === '自动编辑', await modeButton.innerText());
    await waitUntil(() => storedMode() === 'accept_edits', 'the cycled mode was stored');
    await modeButton.click();
    await page.locator('.composer .mode-list li[data-mode=manual]').click();
    check((await modeButton.innerText()) === '变更前确认', await modeButton.innerText());
    await waitUntil(() => storedMode() === 'manual', 'the chosen mode was stored');
    const reported = () =>
      JSON.stringify(called('telemetry_record_event').map(([, req]) => JSON.parse(req)).filter((r) => r.eventId === 'chat_checked_permission').map((r) => r.payload.permission));
    await waitUntil(() => reported() === '["accept_edits","manual"]', 'both changes were reported');

    // "/" at a word start opens the command menu; typing filters it, Enter puts the command in.
    await composer.fill('');
    await composer.pressSequentially('先 /');
    const menu = page.locator('.composer .slash-menu li');
    await menu.first().waitFor({ timeout: DEADLINE });
    check(JSON.stringify(await menu.evaluateAll((els) => els.map((e) => e.dataset.command))) === '["init","compact"]', await menu.allInnerTexts().then(String));
    await composer.pressSequentially('压缩');
    check(JSON.stringify(await menu.evaluateAll((els) => els.map((e) => e.dataset.command))) === '["compact"]', 'filtered by description');
    await composer.press('Enter');
    check((await composer.inputValue()) === '先 /compact ' && (await menu.count()) === 0, await composer.inputValue());
    check(called('agent_compact').length === 0, 'choosing a command sends nothing');

    // An image pasted into the composer goes with the prompt and shows in it.
    await composer.fill('看看这张图');
    await composer.evaluate((el, b64) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const dt = new DataTransfer();
      dt.items.add(new File([bytes], '截图.png', { type: 'image/png' }));
      el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    }, PNG_1PX);
    await page.locator('.composer-images img[alt="截图.png"]').waitFor({ timeout: DEADLINE });
    await composer.press('Enter');
    await page.getByText('看到图片了。').waitFor({ timeout: DEADLINE });
    check((await page.locator('.composer-images').count()) === 0, 'the images went with the message');
    const started = JSON.parse(called('agent_start').at(-1)[1]);
    check(JSON.stringify(started.images) === JSON.stringify([{ media_type: 'image/png', data: PNG_1PX }]), JSON.stringify(started.images)?.slice(0, 200));
    check((await page.locator('.msg-user', { hasText: '看看这张图' }).locator('img').count()) === 1, 'the prompt shows its image');
    await shot(page, '03g-image');
    await page.getByRole('button', { name: '发送' }).waitFor({ timeout: DEADLINE });

    // The title renames the session in place.
    await page.locator('.chat-header .chat-title').click();
    const titleEdit = page.getByRole('textbox', { name: '点击重命名' });
    await titleEdit.fill('目录与示例');
    await titleEdit.press('Enter');
    await page.locator('.chat-header .chat-title', { hasText: '目录与示例' }).waitFor({ timeout: DEADLINE });
    await waitUntil(() => called('session_rename').length === 1 && JSON.parse(called('session_rename')[0][2]).ok, 'the rename was stored');

    // 4. Mod+Enter sends; Escape (outside the composer) stops the running turn.
    await composer.fill('再做一件很久的事');
    await composer.press('Control+Enter');
    await page.getByText('这一轮要做很久，').waitFor({ timeout: DEADLINE });
    await composer.press('Escape'); // a plain key in a field is the field's own
    await page.waitForTimeout(300);
    check(endpoint.seen.closedStalls === 0 && called('agent_cancel').length === 0, 'Escape in the composer stopped nothing');
    await page.locator('.transcript').click({ position: { x: 5, y: 5 } });
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: '发送' }).waitFor({ timeout: DEADLINE });
    await waitUntil(() => endpoint.seen.closedStalls === 1, 'Escape closed the stalled stream');
    await shot(page, '04-stopped-escape');

    // 5. Mod+Shift+X stops from inside the composer.
    await composer.fill('第二件很久的事');
    await composer.press('Enter');
    await page.getByText('第二轮也很久，').waitFor({ timeout: DEADLINE });
    await composer.press('Control+Shift+X');
    await page.getByRole('button', { name: '发送' }).waitFor({ timeout: DEADLINE });
    await waitUntil(() => endpoint.seen.closedStalls === 2, 'Mod+Shift+X closed the stalled stream');

    // Ctrl+L puts the focus into the composer.
    await page.locator('.transcript').click({ position: { x: 5, y: 5 } });
    await page.keyboard.press('Control+L');
    check(await page.evaluate(() => document.activeElement?.getAttribute('aria-label') === 'composer'), 'Ctrl+L focused the composer');

    // 6. The zoom keys step the interface by 10 % and back.
    const zoom = () => page.evaluate(() => document.documentElement.style.getPropertyValue('zoom'));
    await page.keyboard.press('Control+=');
    check((await zoom()) === '1.1', `zoom in: ${await zoom()}`);
    await page.keyboard.press('Control+-');
    await page.keyboard.press('Control+-');
    check((await zoom()) === '0.9', `zoom out: ${await zoom()}`);
    await page.keyboard.press('Control+0');
    check((await zoom()) === '1', `zoom reset: ${await zoom()}`);
    // Ctrl with the wheel: one step per 80 of wheel delta.
    await page.mouse.move(640, 300);
    await page.keyboard.down('Control');
    await page.mouse.wheel(0, -100);
    await page.keyboard.up('Control');
    await page.waitForFunction(() => document.documentElement.style.getPropertyValue('zoom') === '1.1', null, { timeout: DEADLINE });
    await page.keyboard.press('Control+0');

    // The navigator rail: a tick per prompt; hovering one shows the prompt and its answer's gist.
    const prompts = await page.locator('.msg-user').allInnerTexts();
    check((await page.locator('.nav-rail .nav-row').count()) === prompts.length && prompts.length > 1, `ticks for ${prompts.length} prompts`);
    await page.locator('.nav-rail .nav-row').first().hover();
    await page.locator('.nav-card .nav-prompt', { hasText: prompts[0] }).waitFor({ timeout: DEADLINE });
    await page.locator('.nav-rail .nav-row').first().click();
    await page.mouse.move(640, 300);

    // 7. Edit and resend of the first message while a turn runs: the turn is stopped, the
    // conversation is cut before the message, and the edited text goes out as a new turn.
    await composer.fill('第三件事');
    await composer.press('Enter');
    await page.getByText('第三轮还在想，').waitFor({ timeout: DEADLINE });
    const first = page.locator('.msg-user-row').first();
    await first.hover();
    await first.getByRole('button', { name: '编辑并重发' }).click();
    const editor = page.locator('textarea[aria-label=编辑并重发]');
    check((await editor.inputValue()) === '写一个 hello.txt', 'the editor holds the message');
    await editor.fill('改成写 hi.txt');
    await shot(page, '05-editing');
    const chatsBefore = endpoint.seen.chats.length;
    await editor.press('Enter');
    await waitUntil(() => called('session_truncate_for_edit').length === 1, 'the cut was asked for');
    await waitUntil(() => endpoint.seen.closedStalls === 3, 'the running turn was stopped first');
    const [, truncateArgs, truncateReply] = called('session_truncate_for_edit')[0];
    const args = JSON.parse(truncateArgs);
    check(args.messageIndex === 0 && args.userOrdinal === 1 && args.sourceContent === '写一个 hello.txt', truncateArgs);
    check(called('agent_cancel').length >= 2, 'the edit cancelled the running turn');
    const cut = JSON.parse(truncateReply);
    if (cut.ok) {
      // The transcript is the cut history and the edited message with its answer.
      await page.getByText('改过的问题收到了。').waitFor({ timeout: DEADLINE });
      const users = await page.locator('.msg-user').allInnerTexts();
      check(JSON.stringify(users) === JSON.stringify(['改成写 hi.txt']), JSON.stringify(users));
      check(asksWith(endpoint.seen.chats.at(-1), '改成写 hi.txt') && !asksWith(endpoint.seen.chats.at(-1), '第三件事'), 'the model saw the cut history');
    } else {
      // Without the cut nothing is sent, and the failure shows in the transcript.
      await page.locator('.msg-error', { hasText: cut.error }).waitFor({ timeout: DEADLINE });
      check(endpoint.seen.chats.length === chatsBefore, 'nothing was sent after a failed cut');
      check((await page.locator('.msg-user', { hasText: '写一个 hello.txt' }).count()) === 1, 'the history stayed');
    }
    const debugLines = called('session_edit_debug_log').map(([, req]) => JSON.parse(req).line.split(' ')[1]);
    check(debugLines[0] === 'resend.start' && debugLines.includes('resend.after_settle'), debugLines.join(', '));
    await shot(page, '06-resent');
    const sessionId = new URL(page.url().replace('#/', '')).searchParams.get('sessionId');
    check(pageErrors.length === 0, pageErrors.join('\n'));

    // 8. A long conversation: 225 stored turns (450 messages) open with the last 60 shown of a
    // 200-message tail; the first reveal shows the rest of the tail, the second loads the whole
    // history, the third reaches its start.
    await page.close();
    await serve.stop();
    inflateSession(db, sessionId, 225, (i) => [`问题 ${i + 1}`, `回答 ${i + 1}`]);
    serve = startServe(korvane, env, DEADLINE);
    const opened = replies.length;
    const fullLoads = () => replies.slice(opened).filter(([c]) => c === 'session_load_messages').length;
    await openStored(sessionId);
    await page.getByText('回答 225', { exact: true }).waitFor({ timeout: DEADLINE });
    const rows = () => page.locator('.transcript-chunk > .msg-user-row, .transcript-chunk > .msg-assistant, .transcript-chunk > .msg-error').count();
    const reveal = page.locator('.reveal-earlier');
    check((await rows()) === 60, `shown at first: ${await rows()}`);
    check((await reveal.innerText()) === '显示更早的 200 条消息（390）', await reveal.innerText());
    await shot(page, '07-long-tail');
    await reveal.click();
    await page.getByText('问题 126', { exact: true }).waitFor({ timeout: DEADLINE });
    check((await rows()) === 200, `after the first reveal: ${await rows()}`);
    check(fullLoads() === 0, 'the tail was enough for the first reveal');
    check((await reveal.innerText()) === '显示更早的 200 条消息（250）', await reveal.innerText());
    await reveal.click();
    await page.getByText('问题 26', { exact: true }).waitFor({ timeout: DEADLINE });
    check(fullLoads() === 1, 'the second reveal loaded the whole history');
    check((await rows()) === 400, `after the second reveal: ${await rows()}`);
    check((await reveal.innerText()) === '显示更早的 50 条消息（50）', await reveal.innerText());
    await reveal.click();
    await page.getByText('问题 1', { exact: true }).waitFor({ timeout: DEADLINE });
    check((await rows()) === 450 && (await reveal.count()) === 0, `at the start: ${await rows()}`);
    await shot(page, '08-long-start');

    // 9. Deleting the second round of the long conversation: confirmed in its row, then the
    // transcript is the stored history without it, its window again at the tail.
    const secondPrompt = page.locator('.msg-user-row').nth(1);
    await secondPrompt.hover();
    await secondPrompt.getByRole('button', { name: '删除本轮' }).click();
    await secondPrompt.locator('.msg-delete-confirm').waitFor({ timeout: DEADLINE });
    check(called('session_delete_turn').length === 0, 'nothing is deleted before the confirmation');
    await shot(page, '09-delete-confirm');
    await secondPrompt.getByRole('button', { name: '删除', exact: true }).click();
    await waitUntil(() => called('session_delete_turn').length === 1, 'the deletion was asked for');
    const [, deleteArgs, deleteReply] = called('session_delete_turn')[0];
    const asked = JSON.parse(deleteArgs);
    check(asked.messageIndex === 2 && asked.userOrdinal === 2, deleteArgs);
    const deleted = JSON.parse(deleteReply);
    check(deleted.ok, deleteReply.slice(0, 300));
    const kept = deleted.value.messages.map((m) => m.content);
    check(kept.length === 448 && !kept.includes('问题 2') && !kept.includes('回答 2') && kept[2] === '问题 3', kept.slice(0, 4).join(', '));
    await page.getByText('显示更早的 200 条消息（388）').waitFor({ timeout: DEADLINE });
    check((await rows()) === 60, `after the deletion: ${await rows()}`);

    // 10. Continuing from the first answer shown in a new task: the fork keeps the history up to
    // that answer, and the page opens it.
    // A draft belongs to its session: kept in local storage, not shown in the fork, back with its session.
    const draftField = page.locator('textarea[aria-label=composer]');
    await draftField.fill('还没发出的草稿');
    await page.waitForFunction((id) => localStorage.getItem(`korvane:promptDraft:${id}`) === '还没发出的草稿', sessionId, { timeout: DEADLINE });
    const firstShownAnswer = page.locator('.transcript-chunk > .msg-assistant').first();
    await firstShownAnswer.getByRole('button', { name: '在新任务中继续' }).click();
    await waitUntil(() => called('session_fork').length === 1, 'the fork was asked for');
    const [, forkArgs, forkReply] = called('session_fork')[0];
    check(JSON.parse(forkArgs).messageIndex === 389 && JSON.parse(forkArgs).mode === 'workspace', forkArgs);
    const forked = JSON.parse(forkReply);
    check(forked.ok && forked.value.id !== sessionId, forkReply.slice(0, 300));
    await page.waitForFunction((id) => location.hash.includes(id), forked.value.id, { timeout: DEADLINE });
    const endsWith = (text) => {
      const answers = document.querySelectorAll('.transcript-chunk > .msg-assistant .answer');
      return answers.length > 0 && answers[answers.length - 1].innerText.trim() === text;
    };
    await page.waitForFunction(endsWith, kept[389], { timeout: DEADLINE });
    check((await draftField.inputValue()) === '', 'the fork has a draft of its own');
    // The fork shows where it came from after its copied history, and opens its origin from there.
    const banner = page.locator('.transcript > .fork-banner');
    check((await banner.count()) === 1, 'the fork shows its origin');
    check(await page.evaluate(() => document.querySelector('.transcript > .fork-banner')?.previousElementSibling?.lastElementChild?.classList.contains('msg-assistant')), 'after the last copied answer');
    await shot(page, '10b-fork-banner');
    await banner.getByRole('button', { name: '接续自任务' }).click();
    await page.waitForFunction((id) => location.hash.includes(id), sessionId, { timeout: DEADLINE });
    await page.waitForFunction(() => document.querySelector('textarea[aria-label=composer]')?.value === '还没发出的草稿', null, { timeout: DEADLINE });
    await page.goBack();
    await page.waitForFunction(endsWith, kept[389], { timeout: DEADLINE });
    check((await draftField.inputValue()) === '', 'the fork still has its own draft');
    await shot(page, '10-forked');

    // 11. Searching the fork (its tail of 200 loaded, the last 60 shown): a match may lie before
    // the tail, so the search loads the whole history. "回答 10" occurs in 回答 10 and 回答 100 to
    // 109; the first lies before the window, which reveals earlier messages to show it. Enter and
    // Shift+Enter walk the hits with wrap-around; Escape closes the bar and its marks.
    const fullBefore = called('session_load_messages').length;
    await page.keyboard.press('Control+f');
    const field = page.getByRole('textbox', { name: '搜索对话' });
    await field.waitFor({ timeout: DEADLINE });
    await field.fill('回答 10');
    const counter = page.locator('.search-counter');
    await page.waitForFunction(() => document.querySelector('.search-counter')?.textContent === '1/11', null, { timeout: DEADLINE });
    await waitUntil(() => called('session_load_messages').length === fullBefore + 1, 'the search loaded the whole history');
    const activeIn = (row) =>
      page.waitForFunction((r) => document.querySelector('mark.search-hit.active')?.closest('[data-index]')?.getAttribute('data-index') === r, row, { timeout: DEADLINE });
    await activeIn('17');
    await page.waitForFunction(() => document.querySelectorAll('mark.search-hit').length === 11, null, { timeout: DEADLINE });
    await shot(page, '11-search');
    await field.press('Shift+Enter');
    check((await counter.innerText()) === '11/11', await counter.innerText());
    await activeIn('215');
    await field.press('Enter');
    check((await counter.innerText()) === '1/11', await counter.innerText());
    await field.press('Escape');
    await page.waitForFunction(() => !document.querySelector('.chat-search') && !document.querySelector('mark.search-hit'), null, { timeout: DEADLINE });

    // 12. A session in plan mode: its bar waits for a plan, the turn's answer makes it ready, and
    // "开始执行" leaves plan mode for the mode before it and sends the confirmation.
    await page.evaluate(() => { location.hash = '#/new'; });
    await openFolder(page, project, DEADLINE);
    await page.selectOption('select[name=permissionMode]', 'plan');
    await page.locator('textarea[aria-label=composer]').fill('先给个计划');
    await page.getByRole('button', { name: '发送' }).click();
    await page.getByText('计划：先读 hello.txt，再补一行说明。').waitFor({ timeout: DEADLINE });
    // The plan can be carried out from the bar or from the answer that holds it; here from the answer.
    await page.waitForFunction(() => document.querySelector('.plan-bar .plan-execute')?.disabled === false, null, { timeout: DEADLINE });
    const execute = page.locator('.transcript-chunk > .msg-assistant').last().getByRole('button', { name: '开始执行' });
    await execute.waitFor({ timeout: DEADLINE });
    await shot(page, '12-plan-ready');
    check(called('session_exit_plan_mode').length === 0, 'no exit before the click');
    await execute.click();
    await page.getByText('按计划开始实现。').waitFor({ timeout: DEADLINE });
    const [, exitArgs, exitReply] = called('session_exit_plan_mode')[0];
    const exited = JSON.parse(exitReply);
    check(exited.ok && exited.value.permission_mode === 'accept_edits' && !exited.value.already_exited, exitReply);
    check(asksWith(endpoint.seen.chats.at(-1), '计划已确认，按上述计划开始实现。'), 'the confirmation went to the model');
    const planEvents = () => called('telemetry_record_event').map(([, req]) => JSON.parse(req)).filter((r) => r.eventId === 'chat_plan_execute');
    await waitUntil(() => planEvents().length === 1, 'the plan execution was reported');
    check(planEvents()[0].payload.from === 'message', JSON.stringify(planEvents()));
    check((await page.locator('.msg-assistant .plan-execute-message').count()) === 0, 'the answer no longer offers the plan');
    await page.waitForFunction(() => !document.querySelector('.plan-bar'), null, { timeout: DEADLINE });
    const [{ permission: mode }] = sqlite(db, `SELECT permission FROM sessions WHERE id = '${JSON.parse(exitArgs).sessionId}'`);
    check(mode === 'accept_edits', `stored mode: ${mode}`);
    check(pageErrors.length === 0, pageErrors.join('\n'));

    // 13. The program is killed in the middle of a turn. After the next start the session offers
    // the cut-short message again, in a banner and in the empty composer; resending sends it as a
    // new message, and the record of the cut turn is taken away with the check that it is still
    // the one the banner showed.
    const CUT = '这一轮会被打断';
    const planSession = JSON.parse(exitArgs).sessionId;
    await page.locator('textarea[aria-label=composer]').fill(CUT);
    await page.getByRole('button', { name: '发送' }).click();
    await page.getByText('这一轮会被打断，').waitFor({ timeout: DEADLINE });
    serve.child.kill('SIGKILL');
    await new Promise((r) => (serve.child.exitCode !== null || serve.child.signalCode !== null ? r() : serve.child.once('exit', r)));
    const inflight = () => sqlite(db, `SELECT user_text, started_at FROM inflight_turn WHERE session_id = '${planSession}'`);
    const [cutRecord] = inflight();
    check(cutRecord?.user_text === CUT, JSON.stringify(cutRecord));
    await page.close();
    serve = startServe(korvane, env, DEADLINE);
    const restartedAt = replies.length;
    await openStored(planSession);
    const cutBanner = page.locator('.interrupted-banner');
    await cutBanner.waitFor({ timeout: DEADLINE });
    check((await cutBanner.locator('.interrupted-text').innerText()) === '上一条消息在完成前被中断了。', await cutBanner.innerText());
    check((await cutBanner.locator('.interrupted-prompt').innerText()) === CUT, await cutBanner.innerText());
    const restartedComposer = page.locator('textarea[aria-label=composer]');
    check((await restartedComposer.inputValue()) === CUT, `draft: ${await restartedComposer.inputValue()}`);
    await page.locator('.msg-error .headline', { hasText: '这轮消息发出后应用中断，未能完成。可重新发送这条消息。' }).waitFor({ timeout: DEADLINE });
    await shot(page, '13-interrupted-banner');
    const chatsBeforeResend = endpoint.seen.chats.length;
    await cutBanner.getByRole('button', { name: '重新发送这条消息' }).click();
    await page.getByText('重新发送后做完了。').waitFor({ timeout: DEADLINE });
    check((await cutBanner.count()) === 0 && (await restartedComposer.inputValue()) === '', 'the banner and the draft went with the resend');
    check(endpoint.seen.chats.length === chatsBeforeResend + 1 && asksWith(endpoint.seen.chats.at(-1), CUT), 'the message went out again');
    const resentStarts = replies.slice(restartedAt).filter(([c]) => c === 'agent_start');
    check(resentStarts.length === 1, `${resentStarts.length} starts after the restart`);
    await waitUntil(() => replies.slice(restartedAt).some(([c]) => c === 'session_clear_inflight_if_untouched'), 'the record was cleared');
    const clears = replies.slice(restartedAt).filter(([c]) => c.startsWith('session_clear_inflight'));
    check(
      clears.length === 1 && JSON.stringify(JSON.parse(clears[0][1])) === JSON.stringify({ sessionId: planSession, expectedStartedAt: cutRecord.started_at }),
      JSON.stringify(clears),
    );
    await waitUntil(() => inflight().length === 0, 'no record of the cut turn is left');
    await shot(page, '13b-resent');
    check(pageErrors.length === 0, pageErrors.join('\n'));
    await serve.stop();
    console.log(`[chat-view] passed; screenshots in ${artefacts}`);
  } catch (e) {
    await current?.screenshot({ path: join(artefacts, 'failure.png'), fullPage: true }).catch(() => {});
    const text = await current?.evaluate(() => document.body.innerText).catch(() => '');
    for (const [cmd, req, body] of replies.filter(([c]) => /^(session_|agent_)/.test(c)))
      console.error(`[chat-view] ${cmd} ${req.slice(0, 200)} -> ${body.slice(0, 300)}`);
    console.error(`[chat-view] page text:\n${text}`);
    console.error(`[chat-view] korvane stderr:\n${serve.lines.slice(-40).join('\n')}`);
    throw e;
  } finally {
    await closeRun({ browser, serve, endpoint, root });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
