import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installLinkRouting } from './linkRouting';

describe('link routing', () => {
  let uninstall: () => void;
  let scrolled: string[];

  beforeEach(() => {
    document.body.innerHTML = `
      <section id="intro">intro</section>
      <a name="legacy"></a>
      <h2 id="中文">中文</h2>
      <div id="links"></div>`;
    scrolled = [];
    Element.prototype.scrollIntoView = function (this: Element, opts?: boolean | ScrollIntoViewOptions) {
      expect(opts).toEqual({ behavior: 'smooth', block: 'start' });
      scrolled.push(this.id || this.getAttribute('name') || '');
    };
    uninstall = installLinkRouting(document);
  });
  afterEach(() => uninstall());

  /** Clicks a link built from `markup` (at its innermost element); whether the default went through, and what scrolled. */
  function click(markup: string, init: MouseEventInit = {}) {
    const holder = document.getElementById('links')!;
    holder.innerHTML = markup;
    let target: Element = holder.firstElementChild!;
    while (target.firstElementChild) target = target.firstElementChild;
    const ev = new MouseEvent('click', { bubbles: true, cancelable: true, ...init });
    target.dispatchEvent(ev);
    return { followed: !ev.defaultPrevented, scrolled };
  }

  it.each([
    ['an external address', '<a href="https://example.com/">x</a>', []],
    ['a local server', '<a href="http://127.0.0.1:5173/">x</a>', []],
    ['mail', '<a href="mailto:a@b.c">x</a>', []],
    ['a script address', '<a href="javascript:alert(1)">x</a>', []],
    ['a relative path', '<a href="other.html">x</a>', []],
    ['a route of the page', '<a href="#/login">x</a>', []],
    ['a bare "#"', '<a href="#">x</a>', []],
    ['an anchor by id', '<a href="#intro">x</a>', ['intro']],
    ['an anchor by name', '<a href="#legacy">x</a>', ['legacy']],
    ['an encoded anchor', '<a href="#%E4%B8%AD%E6%96%87">x</a>', ['中文']],
    ['an anchor that is not there', '<a href="#missing">x</a>', []],
    ['an element inside a link', '<a href="https://example.com/"><span><b>x</b></span></a>', []],
    ['an SVG link', '<svg><a href="https://example.com/"><text>x</text></a></svg>', []],
  ])('never follows %s, scrolling only to anchors', (_name, markup, want) => {
    expect(click(markup)).toEqual({ followed: false, scrolled: want });
  });

  it('blocks a link even when a handler inside stops the click, and lets that handler run', () => {
    const holder = document.getElementById('links')!;
    holder.innerHTML = '<a href="https://example.com/"><span>x</span></a>';
    const own = vi.fn((ev: Event) => ev.stopPropagation());
    holder.querySelector('span')!.addEventListener('click', own);
    const ev = new MouseEvent('click', { bubbles: true, cancelable: true });
    holder.querySelector('span')!.dispatchEvent(ev);
    expect(own).toHaveBeenCalledOnce();
    expect(ev.defaultPrevented).toBe(true);
  });

  it('blocks a middle click on a link and leaves other clicks alone', () => {
    const holder = document.getElementById('links')!;
    holder.innerHTML = '<a href="https://example.com/">x</a><button>b</button>';
    const aux = new MouseEvent('auxclick', { bubbles: true, cancelable: true, button: 1 });
    holder.querySelector('a')!.dispatchEvent(aux);
    expect(aux.defaultPrevented).toBe(true);
    const plain = new MouseEvent('click', { bubbles: true, cancelable: true });
    holder.querySelector('button')!.dispatchEvent(plain);
    expect(plain.defaultPrevented).toBe(false);
  });
});
