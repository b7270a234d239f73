// Clicks on links anywhere in the page. The web view never follows a link itself: that would
// replace the application with the linked page. A link to "#name" scrolls smoothly to the element
// with that id (or the anchor of that name); this build has no system-browser or built-in-browser
// opener, so every other link is blocked.

/** The link element a click landed in, with the address it names; null when none. */
function linkOf(target: EventTarget | null): { el: Element; href: string } | null {
  const node = target as Node | null;
  const start = node && node.nodeType === 1 ? (node as Element) : node?.parentElement;
  const el = start?.closest('a, area');
  if (!el) return null;
  const href = el.getAttribute('href') ?? el.getAttributeNS('http://www.w3.org/1999/xlink', 'href');
  return href === null ? null : { el, href: href.trim() };
}

/** The element a "#name" link points at: the one with that id, else an anchor of that name. */
export function anchorTarget(doc: Document, href: string): Element | null {
  if (!href.startsWith('#') || href.length < 2) return null;
  let name = href.slice(1);
  try {
    name = decodeURIComponent(name);
  } catch {
    // kept as written
  }
  return doc.getElementById(name) ?? Array.from(doc.getElementsByName(name)).find((e) => e.localName === 'a') ?? null;
}

export function routeLinkClick(ev: MouseEvent): void {
  const link = linkOf(ev.target);
  if (!link) return;
  ev.preventDefault();
  anchorTarget(link.el.ownerDocument, link.href)?.scrollIntoView?.({ behavior: 'smooth', block: 'start' });
}

/** Routes every link click of the document (a middle click too); the returned function stops it. */
export function installLinkRouting(doc: Document): () => void {
  // The capture phase: a handler inside the page that stops the event cannot let a link through.
  const onAux = (ev: MouseEvent) => {
    if (linkOf(ev.target)) ev.preventDefault();
  };
  doc.addEventListener('click', routeLinkClick, true);
  doc.addEventListener('auxclick', onAux, true);
  return () => {
    doc.removeEventListener('click', routeLinkClick, true);
    doc.removeEventListener('auxclick', onAux, true);
  };
}
