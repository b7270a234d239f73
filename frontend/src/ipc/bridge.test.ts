import { afterEach, describe, expect, it, vi } from 'vitest';
import { CommandError, decodeEnvelope, serveBase, serveTransport, webkitTransport } from './bridge';

const TOKEN = 'ab'.repeat(32);

function fakeWindow(href: string, extra: Record<string, unknown> = {}): Window {
  const url = new URL(href);
  return { location: { href, protocol: url.protocol, origin: url.origin, pathname: url.pathname }, ...extra } as unknown as Window;
}

describe('reply envelope', () => {
  it.each([
    ['{"ok":true,"value":{"version":"0.1.0"}}', { version: '0.1.0' }],
    ['{"ok":true,"value":null}', null],
  ])('%s is the value', (raw, value) => {
    expect(decodeEnvelope('app_status', raw)).toEqual(value);
  });

  it.each([
    ['{"ok":false,"error":"Command agent_start  not found"}', 'Command agent_start  not found'],
    ['{"ok":false,"error":{"code":1}}', '{"code":1}'],
    ['not json', 'malformed reply to app_status'],
  ])('%s rejects with the error text', (raw, text) => {
    expect(() => decodeEnvelope('app_status', raw)).toThrow(new CommandError('app_status', text));
  });
});

describe('window transport', () => {
  it('posts the JSON text of {cmd, args} and reads the envelope it resolves with', async () => {
    const postMessage = vi.fn(async (_text: unknown) => '{"ok":false,"error":"坏了"}');
    postMessage.mockResolvedValueOnce('{"ok":true,"value":"林一"}');
    const win = fakeWindow('korvane-app://app/index.html', { webkit: { messageHandlers: { korvane: { postMessage } } } });
    const t = webkitTransport(win)!;
    await expect(t.invoke('revision_author_set', { author: '林一' })).resolves.toBe('林一');
    expect(JSON.parse(postMessage.mock.calls[0][0] as string)).toEqual({ cmd: 'revision_author_set', args: { author: '林一' } });
    await expect(t.invoke('revision_author_get', {})).rejects.toThrow('坏了');
  });

  it('hands the events the shell evaluates to the subscriber', () => {
    const win = fakeWindow('korvane-app://app/index.html', { webkit: { messageHandlers: { korvane: { postMessage: vi.fn() } } } });
    const seen: unknown[] = [];
    webkitTransport(win)!.subscribe((name, payload) => seen.push([name, payload]));
    win.__korvaneDispatch!('open-workspace', '/tmp/a');
    expect(seen).toEqual([['open-workspace', '/tmp/a']]);
  });
});

describe('serve transport', () => {
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    [`http://127.0.0.1:4000/${TOKEN}/index.html#/chat?sessionId=1`, `http://127.0.0.1:4000/${TOKEN}/`],
    [`http://127.0.0.1:4000/${TOKEN}/`, `http://127.0.0.1:4000/${TOKEN}/`],
    [`http://127.0.0.1:4000/index.html?token=${TOKEN}`, null],
    [`http://127.0.0.1:4000/${TOKEN.slice(1)}/index.html`, null],
    [`korvane-app://app/${TOKEN}/index.html`, null],
  ])('the page at %s calls below %s', (href, base) => {
    expect(serveBase(fakeWindow(href))).toBe(base);
  });

  it('posts below the token folder and reads the envelope; a refused request is an error', async () => {
    const fetchMock = vi.fn(async (_url: string, _init: RequestInit) => new Response('{"ok":true,"value":"x"}', { status: 200 }));
    fetchMock.mockResolvedValueOnce(new Response('{"ok":true,"value":{"mock_mode":false}}', { status: 200 }));
    fetchMock.mockResolvedValueOnce(new Response('forbidden', { status: 403 }));
    vi.stubGlobal('fetch', fetchMock);
    const t = serveTransport(fakeWindow(`http://127.0.0.1:4000/${TOKEN}/index.html`))!;
    await expect(t.invoke('app_status', {})).resolves.toEqual({ mock_mode: false });
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe(`http://127.0.0.1:4000/${TOKEN}/ipc/app_status`);
    expect(init.method).toBe('POST');
    expect(init.body).toBe('{}');
    await expect(t.invoke('app_status', {})).rejects.toThrow('app_status: HTTP 403 forbidden');
  });

  it('reads events from the stream below the token folder', () => {
    const sources: { url: string; onmessage?: (m: { data: string }) => void }[] = [];
    vi.stubGlobal(
      'EventSource',
      class {
        onmessage?: (m: { data: string }) => void;
        constructor(readonly url: string) {
          sources.push(this);
        }
      },
    );
    const seen: unknown[] = [];
    serveTransport(fakeWindow(`http://127.0.0.1:4000/${TOKEN}/index.html`))!.subscribe((n, p) => seen.push([n, p]));
    expect(sources[0].url).toBe(`http://127.0.0.1:4000/${TOKEN}/events`);
    sources[0].onmessage!({ data: '{"event":"agent-text-delta","payload":{"text":"你好"}}' });
    sources[0].onmessage!({ data: 'garbage' });
    expect(seen).toEqual([['agent-text-delta', { text: '你好' }]]);
  });
});
