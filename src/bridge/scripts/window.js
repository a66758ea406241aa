// Drag regions: elements marked data-bridge-drag-region move or maximize the
// window on mousedown.
const CLICKABLE_TAGS = ['A', 'BUTTON', 'INPUT', 'SELECT', 'TEXTAREA', 'LABEL', 'SUMMARY']
const CLICKABLE_ROLES = ['button', 'link', 'menuitem', 'tab', 'checkbox', 'radio', 'switch', 'option']
const ATTRIBUTE = 'data-bridge-drag-region'

function isClickable(element) {
  if (CLICKABLE_TAGS.includes(element.tagName)) return true
  const editable = element.getAttribute('contenteditable')
  if (editable !== null && editable !== 'false') return true
  const tabindex = element.getAttribute('tabindex')
  if (tabindex !== null && tabindex !== '-1') return true
  const role = element.getAttribute('role')
  return role !== null && CLICKABLE_ROLES.includes(role)
}

function decidesDrag(event) {
  for (const element of event.composedPath()) {
    if (!(element instanceof HTMLElement)) continue
    if (!element.hasAttribute(ATTRIBUTE)) {
      if (isClickable(element)) return false
      continue
    }
    const value = element.getAttribute(ATTRIBUTE)
    if (value === 'false') return false
    if (value === 'deep') return true
    if (value === '' || value === 'true') return element === event.target
  }
  return false
}

document.addEventListener('mousedown', (event) => {
  if (event.button !== 0 || (event.detail !== 1 && event.detail !== 2)) return
  if (!decidesDrag(event)) return
  event.preventDefault()
  event.stopImmediatePropagation()
  const command =
    event.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging'
  window.__BRIDGE_INTERNALS__.invoke(command)
})
