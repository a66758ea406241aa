/*
 * Builds the JavaScript that takes drags from outside the page and posts their steps to the host.
 * The token is joined into the prefix that starts every post, and the functions used are bound up
 * front. The listeners share three variables: whether the page started the drag, how deep an
 * outside drag is, and the last position posted.
 */
#include "platform/page_drops.h"

namespace solvane::platform {

// The depth is counted because entering a child element fires its dragenter before the parent's
// dragleave: the count goes 1, 2, 1, and only a fall to 0 posts a leave. A drop is not followed by
// a dragleave, so it resets the count itself. An unchanged position posts no further "over".
std::string pageDropScript(std::string_view token) {
    // Everything it uses is taken before the page's own scripts run, and the
    // token only ever meets the strings it is joined with.
    return R"JS(const view = window.chrome && window.chrome.webview
if (!view || typeof view.postMessageWithAdditionalObjects !== 'function') return
const post = view.postMessage.bind(view)
const postWith = view.postMessageWithAdditionalObjects.bind(view)
const listen = window.addEventListener.bind(window)
const round = Math.round
const prefix = '\u0001solvane-drop )JS" +
           std::string(token) + R"JS( '
let inside = false  // a drag the page started
let depth = 0       // of an outside drag: how many elements it is in
let lastAt = ''
const withFiles = (e) => {
  const types = e.dataTransfer ? e.dataTransfer.types : null
  if (!types) return false
  for (let i = 0; i < types.length; i++) if (types[i] === 'Files') return true
  return false
}
const at = (e) => {
  const ratio = window.devicePixelRatio || 1
  return ' ' + round(e.clientX * ratio) + ' ' + round(e.clientY * ratio)
}
const take = (e) => { e.preventDefault(); e.stopImmediatePropagation() }
const capture = { capture: true }
listen('dragstart', () => { inside = true }, capture)
listen('dragend', () => { inside = false }, capture)
listen('dragenter', (e) => {
  if (inside) return
  take(e)
  if (depth++ === 0 && withFiles(e)) { lastAt = at(e); post(prefix + 'enter' + lastAt) }
}, capture)
listen('dragover', (e) => {
  if (inside) return
  take(e)
  const files = withFiles(e)
  if (e.dataTransfer) e.dataTransfer.dropEffect = files ? 'copy' : 'none'
  const now = at(e)
  if (files && now !== lastAt) { lastAt = now; post(prefix + 'over' + now) }
}, capture)
listen('dragleave', (e) => {
  if (inside) return
  take(e)
  if (--depth > 0) return
  depth = 0
  lastAt = ''
  if (withFiles(e)) post(prefix + 'leave')
}, capture)
listen('drop', (e) => {
  if (inside) return
  take(e)
  depth = 0
  lastAt = ''
  if (withFiles(e)) postWith(prefix + 'drop' + at(e), e.dataTransfer.files)
}, capture)
)JS";
}

}  // namespace solvane::platform
