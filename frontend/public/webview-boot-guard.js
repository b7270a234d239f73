/*
 * Boot guard: a classic script in old-engine syntax (no modules, no let/const, no arrow functions)
 * so that it still runs when the page's module graph cannot even be parsed. It supplies missing
 * built-ins, remembers the first error, and replaces a blank window with a readable message.
 */
(function () {
  var polyfills = [];
  try {
    window.__korvaneBootPolyfills = polyfills;
  } catch (e) {
    // A window that refuses the property still gets the guard's other services.
  }

  if (typeof URL !== 'undefined' && typeof URL.canParse !== 'function') {
    URL.canParse = function (url, base) {
      try {
        if (base === undefined) {
          new URL(url);
        } else {
          new URL(url, base);
        }
        return true;
      } catch (e) {
        return false;
      }
    };
    polyfills.push('URL.canParse');
  }

  var firstError = null;
  function remember(text) {
    if (firstError === null) firstError = text;
  }
  window.addEventListener('error', function (ev) {
    remember(ev && ev.message ? String(ev.message) : 'script error');
  });
  window.addEventListener('unhandledrejection', function (ev) {
    var reason = ev ? ev.reason : undefined;
    if (reason && reason.message) {
      remember(String(reason.message));
    } else if (reason !== undefined && reason !== null) {
      remember(String(reason));
    } else {
      remember('unhandled rejection');
    }
  });

  var shown = false;
  function line(text, css) {
    var el = document.createElement('div');
    el.setAttribute('style', css);
    el.appendChild(document.createTextNode(text));
    return el;
  }
  function show(reason) {
    if (shown) return;
    shown = true;
    var target = document.getElementById('app') || document.body;
    if (!target) return;
    while (target.firstChild) target.removeChild(target.firstChild);
    var box = document.createElement('div');
    box.setAttribute(
      'style',
      'position:fixed;top:0;right:0;bottom:0;left:0;display:flex;flex-direction:column;' +
        'align-items:center;justify-content:center;padding:32px;text-align:center;' +
        'font:14px/1.6 -apple-system,BlinkMacSystemFont,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif;' +
        'color:#1f2328;background:#ffffff;'
    );
    box.setAttribute('data-boot-fallback', '1');
    box.appendChild(line('界面没有加载出来', 'font-size:16px;font-weight:600;margin-bottom:12px;'));
    box.appendChild(
      line(
        '请退出后重新打开。如果仍然是这样,把下面这行信息发给我们。',
        'color:#59636e;max-width:520px;margin-bottom:12px;'
      )
    );
    var detail = (reason ? String(reason) : firstError || 'unknown') + ' · ' + navigator.userAgent;
    box.appendChild(
      line(
        detail,
        'font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;font-size:12px;color:#59636e;' +
          'background:#f6f8fa;border-radius:6px;padding:8px 10px;max-width:520px;word-break:break-all;' +
          '-webkit-user-select:text;user-select:text;'
      )
    );
    target.appendChild(box);
  }

  setTimeout(function () {
    var app = document.getElementById('app');
    // A mounted page has element children in "app"; the guard then stays silent for good.
    if (app && app.children.length === 0) show('');
  }, 12000);

  window.__korvaneBootFailed = show;
})();
