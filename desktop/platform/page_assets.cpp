#include "desktop/platform/page_assets.hpp"

namespace korvane::page_assets {
namespace {

constexpr std::string_view kIndex = R"html(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>Korvane</title>
<script type="module" src="bridge.js"></script>
</head>
<body>
<h1>Korvane</h1>
<pre id="status" data-state="waiting">…</pre>
</body>
</html>
)html";

// The page's side of the bridge. In the window, calls go through the script-message handler
// "korvane" whose reply resolves postMessage's promise; in serve mode they are POSTs to "ipc/<name>"
// below the page's own (token-bearing) folder. Both answer {"ok":true,"value":...} or
// {"ok":false,"error":...}.
constexpr std::string_view kBridge = R"js(const handler = window.webkit?.messageHandlers?.korvane;
export async function invoke(command, args = {}) {
  let envelope;
  if (handler) {
    envelope = await handler.postMessage(JSON.stringify({ command, args }));
  } else {
    const response = await fetch(`ipc/${encodeURIComponent(command)}`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(args),
    });
    envelope = await response.text();
  }
  const answer = JSON.parse(envelope);
  if (answer.ok) return answer.value;
  throw answer.error;
}
window.__KORVANE__ = { invoke };
const status = document.getElementById('status');
invoke('app_status').then(
  (value) => { status.textContent = JSON.stringify(value); status.dataset.state = 'ready'; },
  (error) => { status.textContent = String(error); status.dataset.state = 'error'; });
)js";

} // namespace

std::optional<Asset> find(std::string_view path) {
    if (path.empty() || path == "index.html") return Asset{"text/html; charset=utf-8", kIndex};
    if (path == "bridge.js") return Asset{"text/javascript; charset=utf-8", kBridge};
    return std::nullopt;
}

} // namespace korvane::page_assets
